"""What the 2-D and 3-D exploration panels share: one tab charting chosen features, its
sampling rule, the chart's sizing, and the drawer's type dialog, register button and selects.
"""

import ipyvuetify as v
import ipywidgets as widgets
from lumeplot.plot.utils import get_itemheight
from lumeplot.render.utils import lumeplot_plot

from vantor.dashboard.panels._common import set_extra_widgets, switch_dataset
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import custom_widgets_container, register_btn_popup, type_change_radio
from vantor.dashboard.panels.utils import captured
from vantor.dashboard.utils import hide_overflow


def sampling_settings(specs, ds):
    """(sample_method, sample_size) of the sampling settings: a share of the whole table's rows
    whatever split is chosen, or every row for the method "None". A share that takes no row is
    refused with a ValueError naming the setting."""
    method = specs["sample_method"]["output"]
    if method is None:
        return "random", None
    rows = ds.data.shape[0]
    share = specs["sample_size"]["output"]
    size = int(rows * share)
    if size < 1:
        raise ValueError(f"{specs['sample_size']['label']} {share:g} takes none of the {rows} rows: "
                         "choose a larger share (up to 1)")
    return method.lower(), size


def sampling_specs():
    return {
        "sample_method": {"default": "Random", "type": str, "info": ["Random", "None"], "label": "Sampling Method",
                          "control": {"sample_size": ["Random"]}},
        "sample_size": {"default": "0.01", "type": float, "info": {"step": 0.01, "min": 0, "max": 1},
                        "label": "Sampling Proportion"},
    }


def colour_spec(names):
    return {"default": "None", "type": str, "info": ["None"] + list(names), "label": "Color"}


class FeatureChartPanel(BasePanel):
    """A one-tab panel that charts features of the data set with an exploration step.

    Subclasses set `tab_key`, `display_name`, `title`, `step_class` and `margin_key` (the option
    tree's plot-area entry whose "top" margin sizes a visual map) and provide `_feature_specs`
    and `_step_arguments`.
    """

    tab_key = None
    display_name = None
    title = None
    step_class = None
    margin_key = "grid"

    def __init__(self, experiment, data_select_disable=False, param_dict=None):
        super().__init__(experiment=experiment, data_select_disable=data_select_disable, param_dict=param_dict)
        self.get_dataset_select()
        self.own_data()  # its feature types are changed on the panel's data set alone
        self.data_select = self.get_data_select()
        if param_dict is None:
            specs = self._feature_specs(self.dataset_info()["all_feature_names"])
            specs.update(self._other_specs())
            self.param_dict = {self.tab_key: specs}
            self.sort_out_param()
        self.eda_api = self.step_class(self.ds)
        self.switch_dict = {self.tab_key: {"panel_func": self._eda_panel, "update_func": self._update_eda,
                                           "output_area": [], "latest_result": None,
                                           "display_name": self.display_name}}
        self.chart_out = widgets.Output()

    # -- hooks ----------------------------------------------------------------------------------
    def _feature_specs(self, names):
        raise NotImplementedError

    def _other_specs(self):
        return sampling_specs()

    def _step_arguments(self, specs):
        raise NotImplementedError

    def _before_redraw(self):
        """Run before the chart area is entered."""

    # -- the tab --------------------------------------------------------------------------------
    def _eda_panel(self):
        record = self.switch_dict[self.tab_key]
        if not record["output_area"]:
            row = v.Row(children=[self.display_card(self.chart_out, lg=12, padding_x=True)])
            self._update_eda()
            record["output_area"] = [row]

    def _update_eda(self):
        """Recompute the chart from the settings and draw it; the result becomes the tab's latest."""
        self._before_redraw()
        specs = self.param_dict[self.tab_key]
        sample_method, sample_size = sampling_settings(specs, self.ds)  # refused before the chart area
        with captured(self.chart_out):
            self.chart_out.clear_output()
            result = self.eda_api.run(dataset=self.data_select.v_model, sample_method=sample_method,
                                      sample_size=sample_size, **self._step_arguments(specs))
            self.switch_dict[self.tab_key]["latest_result"] = result
            options = result.options
            hide_overflow(options)
            options["figsize"] = {"width": self.flex_width(), "height": self.flex_height()}
            if options.get("visualMap") is not None:
                options["visualMap"]["itemHeight"] = get_itemheight(
                    top=options[self.margin_key]["top"], bottom="20%", height=self.flex_height(), with_title=True)
            lumeplot_plot(options)

    # -- the panel ------------------------------------------------------------------------------
    def _extra_widgets(self, change_type):
        button = register_btn_popup(experiment=self.experiment.name, register_func=self.register_test_general)
        dialog = type_change_radio(ds=self.ds, type_change_func=change_type)
        return [button, dialog]

    def _after_show(self):
        """Run after the panel was (re)initialised."""

    def show_panel(self):
        """Get whole EDA visualization panel"""

        def change_type(widget, event, data):
            self.ds.set_feature_type(str(widget.name), str(data))
            self._update_eda()

        def connect_data(widget, event, data):
            self._update_eda()

        def connect_dataset(widget, event, data):
            switch_dataset(self, data)
            set_extra_widgets(self, self._extra_widgets(change_type))
            specs = self.param_dict[self.tab_key]
            for key, spec in self._feature_specs(self.ds.all_feature_names).items():
                specs[key]["default"], specs[key]["info"] = spec["default"], spec["info"]
            self.sort_out_param()
            self.refresh_setting_widgets(self.tab_key)
            self.eda_api = self.step_class(self.ds)
            self.initialize_panel()
            self._after_show()

        container = custom_widgets_container(self._extra_widgets(change_type))
        navigator_list = self.navigator(title=self.title, select_list=[self.dataset_select, self.data_select],
                                        custom_widgets=[container])
        self.panel_template(navigator_list)
        self.initialize_panel()
        self._after_show()
        self.dataset_select.on_event("change", connect_dataset)
        self.data_select.on_event("change", connect_data)
        return self.whole_panel
