"""`DataSummaryPanel`: the data set's summary in three tabs, with a chart per feature row.

The numbers are those of `ds.summary()` and the charts those of `EDA1D.run`, so the panel and
a script that calls them agree.
"""

import copy
import functools
from typing import Optional

import ipyvuetify as v
import ipywidgets as widgets
import numpy as np
import pandas as pd
from IPython.display import display
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.custom_widgets import VantorRowSelectableTable, VantorSimpleTable
from vantor.dashboard.panels._common import frame_rows, plain, set_extra_widgets, switch_dataset
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup, type_change_radio
from vantor.dashboard.panels.utils import captured
from vantor.dashboard.utils import hide_overflow
from vantor.data.exploration.eda1d import EDA1D

_NUMERICAL_COLUMNS = {"name": "Feature", "missing": "Missing", "min": "Min", "25%": "Q1", "median": "Q2",
                      "mean": "Mean", "75%": "Q3", "max": "Max"}
_ROUNDED = ["Mean", "Min", "Q1", "Q2", "Q3", "Max"]
_CATEGORICAL_COLUMNS = {"name": "Feature", "missing": "Missing", "unique": "Unique", "new_top1": "Top1",
                        "new_top2": "Top2", "new_top3": "Top3"}


def _default_specs():
    return {
        "numerical": {
            "plot_type": {"default": "Histogram", "type": str, "info": ["Histogram", "Density"],
                          "label": "Plot Type", "control": {"bins": ["Histogram"]}},
            "bins": {"default": "10", "type": int, "info": {"step": 1, "min": 1, "max": 100}, "label": "n_bins"},
        },
        "categorical": {},
        "overall": {},
    }


def _top_cell(value, count):
    """"<category>: <count>" of one N-th most frequent category; NaN when there is none."""
    if pd.isna(value):
        return np.nan
    return str(value) + ": " + str(int(count))


def _selected(frame, columns, rounded=()):
    """A new frame (its own copy) of `frame`'s columns `columns` ({name: shown name}), the `rounded`
    shown ones as floats rounded to 4 places, on `frame`'s index: built from the columns' arrays
    (their dtypes kept), where a frame of series aligns every series on the index first."""
    return pd.DataFrame({shown: frame[name].to_numpy(dtype=float).round(4) if shown in rounded else frame[name].array
                         for name, shown in columns.items()}, index=frame.index)


def _numerical_shown(numerical):
    """The numerical table as shown: its columns renamed, the statistics rounded to 4 places."""
    return _selected(numerical, _NUMERICAL_COLUMNS, _ROUNDED)


def _top_cells(categories):
    """The columns "new_top1" to "new_top3" of `categories`' "<category>: <count>" cells, each a
    list of cells, or NaN where the summary has no such rank."""
    derived = {}
    for rank in ("1", "2", "3"):
        value, count = "top" + rank, "top" + rank + "-counts"
        if value in categories.columns:
            derived["new_top" + rank] = [_top_cell(*pair) for pair in zip(categories[value], categories[count])]
        else:
            derived["new_top" + rank] = np.nan
    return derived


def _with_top_cells(categories):
    """`categories` with the columns "new_top1" to "new_top3" of its "<category>: <count>" cells
    (NaN throughout where the summary has no such rank), added in one step."""
    return pd.concat([categories, pd.DataFrame(_top_cells(categories), index=categories.index)], axis=1)


def _shown_rows(frame, columns, rounded=(), derived=None):
    """The rows that `frame_rows` reads from `_selected(frame, columns, rounded)`, taken from the
    columns' arrays without building that frame; `derived` holds columns of cells not in `frame`
    (those of `_top_cells`). None where a column is of a kind a frame hands out otherwise
    (an extension type, dates): that table is read from its frame.

    A frame hands a NumPy column's cells out as their Python values (`tolist` gives the same)
    and an object column's as they are; a list of "<category>: <count>" texts and NaN is held
    as objects, and one of NaN alone as floats, whose cells read None alike.
    """
    derived = derived or {}
    cells = []
    for name in columns:
        if name in derived:
            values = derived[name]
            cells.append([np.nan] * len(frame) if np.ndim(values) == 0 else values)
            continue
        if columns[name] in rounded:
            values = frame[name].to_numpy(dtype=float).round(4)
        else:
            values = frame[name]
            if not isinstance(values.dtype, np.dtype) or values.dtype.kind not in "iufbO":
                return None
            values = values.to_numpy()
        cells.append(list(values) if values.dtype == object else values.tolist())
    return [[plain(cell) for cell in row] for row in zip(*cells)]


def _overview(summary_frame):
    """The one-row overview turned into (attribute, value) rows, each value of its own type:
    the columns "index" and 0 of a turned frame with its index reset, built from the row's
    objects (as `astype(object)` gives them) rather than by turning the frame round."""
    return pd.DataFrame({"index": summary_frame.columns.to_numpy(dtype=object),
                         0: summary_frame.to_numpy(dtype=object)[0]})


class DataSummaryPanel(BasePanel):
    """Panel for data summary"""

    def __init__(self, experiment, data_select_disable: bool = False, param_dict: Optional[dict] = None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.own_data()  # its feature types are changed on the panel's data set alone
        self.data_select = self.get_data_select()
        if param_dict is None:
            self.param_dict = _default_specs()
            self.sort_out_param()
        self.switch_dict = {}
        for key, name, icon, panel_func, update_func in (
            ("overall", "Overall", "mdi-grid", self._overall_panel, self._update_overall),
            ("numerical", "Numeric", "mdi-alpha-n-box-outline", self._numerical_panel, self._update_numerical),
            ("categorical", "Categorical", "mdi-alpha-c-box-outline", self._categorical_panel,
             self._update_categorical),
        ):
            self.switch_dict[key] = {"panel_func": panel_func, "update_func": update_func, "icon": icon,
                                     "display_name": name, "output_area": [], "latest_result": None}
        self.table_out = widgets.Output()
        self.plot_out = widgets.Output()
        self.error_list = self.get_loading_error()
        self.eda_obj = None
        if not self.error_list:
            self.eda_obj = EDA1D(dataset=self.ds)
            self._refresh_table()

    # -- tables ---------------------------------------------------------------------------------
    def _refresh_table(self):
        """Rebuild the three tables and the three tabs' results from the chosen split's summary."""
        result = self.ds.summary(dataset=self.data_select.v_model)
        frames = result.table
        overview = _overview(frames["summary"])
        # The per-type frames with their feature names as the column "name", made once: each
        # tab's table is a copy of its own.
        by_type = {key: frames[key].reset_index() for key in ("numerical", "categorical")}
        for key, record in self.switch_dict.items():
            # Each tab's result has inputs and a table of its own; they share the summary's
            # numbers, which a result hands out only as copies.
            tab_result = copy.copy(result)
            tab_result.inputs = copy.deepcopy(result.inputs)
            if key == "overall":
                tab_result.table = overview.copy()
            else:
                tab_result.table = by_type[key].copy() if len(by_type[key]) else None
            record["latest_result"] = tab_result

        overview.columns = ["Attribute", "Count"]
        self.overall_table = VantorSimpleTable(desserts=frame_rows(overview), headers=list(overview.columns))

        self.plot_out.clear_output()
        if self.circular_progress is not None:
            with self.plot_out:
                display(self.circular_progress)
        self.numerical_table_pd = by_type["numerical"]
        # The shown tables' frames and the categorical one with its top cells are made when
        # read (a row click of the categorical tab reads that one); the tables' rows are taken
        # from the summary's columns at once.
        self._counted_categories = by_type["categorical"]
        for name in ("plot_numerical_pd", "categorical_table_pd", "plot_categorical_pd"):
            self.__dict__.pop(name, None)
        table_style = "max-height:" + str(self.flex_height(cols=2, rows=2, ratio=0.3)) + "px; overflow-y:auto"

        rows = _shown_rows(self.numerical_table_pd, _NUMERICAL_COLUMNS, _ROUNDED)
        if rows is None:
            rows = frame_rows(self.plot_numerical_pd)
        self.numerical_table = self._feature_table(rows, list(_NUMERICAL_COLUMNS.values()), table_style,
                                                   self._update_numerical_plot)

        categories = self._counted_categories
        rows = []
        if len(categories):
            rows = _shown_rows(categories, _CATEGORICAL_COLUMNS, derived=_top_cells(categories))
            if rows is None:
                rows = frame_rows(self.plot_categorical_pd)
        self.plot_out.clear_output()
        self.categorical_table = self._feature_table(rows, list(_CATEGORICAL_COLUMNS.values()), table_style,
                                                     self._update_categorical_plot)

    @functools.cached_property
    def plot_numerical_pd(self):
        """The numerical table as shown."""
        return _numerical_shown(self.numerical_table_pd)

    @functools.cached_property
    def categorical_table_pd(self):
        """The summary's categorical table with its top cells ("new_top1" to "new_top3")."""
        categories = self._counted_categories
        if len(categories) == 0:
            return categories.reindex(columns=list(_CATEGORICAL_COLUMNS))
        return _with_top_cells(categories)

    @functools.cached_property
    def plot_categorical_pd(self):
        """The categorical table as shown."""
        return _selected(self.categorical_table_pd, _CATEGORICAL_COLUMNS)

    @staticmethod
    def _feature_table(rows, headers, style, update_plot):
        """A feature table of `rows` whose row clicks mark the row and draw its chart."""
        table = VantorRowSelectableTable(desserts=rows, headers=headers, selected_idx=0, style_=style)

        def click_row(data):
            table.selected_idx = data
            update_plot(data)

        table.on_click(click_row)
        return table

    # -- tabs -----------------------------------------------------------------------------------
    def _build_area(self, key, with_chart):
        record = self.switch_dict[key]
        if not record["output_area"]:
            cards = [self.display_card(self.table_out, lg=12)]
            if with_chart:
                cards.append(self.display_card(self.plot_out, lg=12, padding_x=True, padding_y=False))
            record["output_area"] = [v.Row(children=cards)]

    def _overall_panel(self):
        self._build_area("overall", with_chart=False)
        self._update_overall()

    def _numerical_panel(self):
        self._build_area("numerical", with_chart=True)
        self._update_numerical()

    def _categorical_panel(self):
        self._build_area("categorical", with_chart=True)
        self._update_categorical()

    def _show_table(self, table):
        self.table_out.clear_output()
        with self.table_out:
            display(table)

    def _update_overall(self):
        self.plot_out.clear_output()
        self._show_table(self.overall_table)

    def _update_numerical(self):
        self._show_table(self.numerical_table)
        self._update_numerical_plot(self.numerical_table.selected_idx)

    def _update_categorical(self):
        self._show_table(self.categorical_table)
        self._update_categorical_plot(self.categorical_table.selected_idx)

    # -- feature charts -------------------------------------------------------------------------
    def _update_numerical_plot(self, feature_idx):
        """Draw the chart of numerical row `feature_idx` and keep it in the tab's result."""
        if len(self.numerical_table_pd) == 0:
            self.plot_out.clear_output()
            return
        feature = self.numerical_table_pd.loc[feature_idx, "name"]
        plot_type = self.param_dict["numerical"]["plot_type"]["output"]
        options = None
        if plot_type == "Histogram":
            options = self._plot_hist(feature)
        elif plot_type == "Density":
            options = self._plot_density(feature)
        self._keep_chart("numerical", feature, options)

    def _update_categorical_plot(self, feature_idx):
        """Draw the bar chart of categorical row `feature_idx` and keep it in the tab's result."""
        if len(self.categorical_table_pd) == 0:
            self.plot_out.clear_output()
            return
        feature = self.categorical_table_pd.loc[feature_idx, "name"]
        self._keep_chart("categorical", feature, self._plot_bar(feature))

    def _keep_chart(self, key, feature, options):
        if options is None:  # the chart was not computed: the tab keeps its last result
            return
        result = copy.deepcopy(self.switch_dict[key]["latest_result"])
        result.options = options
        result.inputs["feature"] = feature
        self.switch_dict[key]["latest_result"] = result

    def _plot(self, chosen_feature, **arguments):
        """Compute the feature's chart, size it and draw it in the chart area; the option tree,
        or None when the computation failed (its error is shown in the chart area)."""
        options = None
        with captured(self.plot_out):
            self.plot_out.clear_output(wait=True)
            options = self.eda_obj.run(chosen_feature, dataset=self.data_select.v_model, **arguments).options
            options["figsize"] = {"width": self.flex_width(), "height": self.flex_height(cols=2, rows=2)}
            hide_overflow(options)
            lumeplot_plot(options)
        return options

    def _plot_hist(self, chosen_feature):
        return self._plot(chosen_feature, plot_type="histogram",
                          bins=self.param_dict["numerical"]["bins"]["output"])

    def _plot_density(self, chosen_feature):
        return self._plot(chosen_feature, plot_type="density")

    def _plot_bar(self, chosen_feature):
        return self._plot(chosen_feature)

    # -- the panel ------------------------------------------------------------------------------
    def _drawer_settings_tab(self):
        # The first view is "Overall", whose settings (none) hide the drawer's: it is not built
        # with the numerical tab's, which that view would hide at once. A panel without data
        # shows no tab, and its drawer the first settings of `param_dict`.
        if not self.error_list and "overall" in self.param_dict:
            return "overall"
        return super()._drawer_settings_tab()

    def _extra_widgets(self, change_type):
        dialog = type_change_radio(ds=self.ds, type_change_func=change_type)
        button = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)
        return [button, dialog]

    def show_panel(self):
        """Get whole data summary panel"""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._refresh_table()
            current = self.selected_item.v_model
            if current == 2:
                self._update_categorical()
            elif current in (0, {}):
                self._update_overall()
            else:
                self._update_numerical()

        def switch_btn(widget, event, data):
            self.switch_tab_general(data)

        def connect_dataset(widget, event, data):
            switch_dataset(self, data)
            set_extra_widgets(self, self._extra_widgets(change_type))
            self.eda_obj = EDA1D(dataset=self.ds)
            self._refresh_table()
            self.initialize_panel()

        def connect_data(widget, event, data):
            self._refresh_table()
            self.initialize_panel()

        container = custom_widgets_container(self._extra_widgets(change_type))
        navigator_list = self.navigator(title="Data Summary", select_list=[self.dataset_select, self.data_select],
                                        tab_area=True, custom_widgets=[container])
        self.panel_template(navigator_list)
        if self.error_list:
            self.whole_panel.children[1].children[0].children = self.error_list
        else:
            # The first view is "Overall", shown here rather than awaited from the tab list.
            self.selected_item.v_model = 0
            self.switch_tab_general(0)
        self.selected_item.on_event("change", switch_btn)
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
