"""The data summary panel on a registered data set: tables, row charts, type changes and
registration, driven through its widgets."""

import pytest

from data_panel_data import frame_a, make_hub
from panel_store import choose_feature_type
from vantor.dashboard.panels.data_summary_panel import DataSummaryPanel

OVERVIEW = ["samples", "features", "numerical", "categorical", "mixed", "date", "duplicated", "missing cells",
            "missing cells (%)", "infinite cells", "infinite cells (%)"]


@pytest.fixture(scope="module")
def hub(store):
    return make_hub("summary")


@pytest.fixture
def panel(hub):
    panel = DataSummaryPanel(experiment=hub)
    panel.show_panel()
    return panel


def _slot(panel):
    return panel.whole_panel.children[1].children[0].children


def test_first_view_shows_the_summary_tables(panel):
    frame = frame_a()
    assert _slot(panel) == panel.switch_dict["overall"]["output_area"]
    assert panel.overall_table.headers == ["Attribute", "Count"]
    assert [row[0] for row in panel.overall_table.desserts] == OVERVIEW
    assert panel.overall_table.desserts[0] == ["samples", 1000]

    assert panel.numerical_table.headers == ["Feature", "Missing", "Min", "Q1", "Q2", "Mean", "Q3", "Max"]
    rows = {row[0]: row for row in panel.numerical_table.desserts}
    assert list(rows) == ["x1", "x2", "x3", "y"]
    for name, row in rows.items():
        assert row[5] == round(frame[name].mean(), 4) and row[7] == round(frame[name].max(), 4)
        assert row[1] == 0

    assert panel.categorical_table.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
    counts = frame["c"].value_counts()
    assert panel.categorical_table.desserts == [
        ["c", 0, 3] + [f"{value}: {count}" for value, count in counts.items()]]
    assert panel.categorical_table.desserts[0][3].startswith("3.0: ")

    overall = panel.switch_dict["overall"]["latest_result"]
    assert overall.key == "data_summary" and overall.table.iloc[:, 0].tolist() == OVERVIEW
    assert panel.switch_dict["numerical"]["latest_result"].table["name"].tolist() == ["x1", "x2", "x3", "y"]


def test_row_clicks_draw_the_feature_chart(panel, change, record, drawn):
    change(panel.selected_item, 1)
    assert _slot(panel) == panel.switch_dict["numerical"]["output_area"]
    settings = panel.param_widgets_dict["numerical"]
    change(settings["bins"], "25")
    run = record(panel.eda_obj, "run")
    drawn.clear()
    before = panel.switch_dict["numerical"]["latest_result"]  # the chart of row 0, drawn by the tab
    assert before.inputs["feature"] == "x1"
    before_options = before.options

    panel.numerical_table.vue_click_row(2)
    assert panel.numerical_table.selected_idx == 2
    assert [(args, kwargs) for args, kwargs, _ in run.calls] == [
        (("x3",), {"dataset": "main", "plot_type": "histogram", "bins": 25})]
    latest = panel.switch_dict["numerical"]["latest_result"]
    assert drawn == [latest.options] and latest is not before
    assert latest.options["figsize"] == {"width": panel.flex_width(), "height": panel.flex_height(cols=2, rows=2)}
    assert latest.options["style"]["overflow"] == "hidden"
    assert latest.inputs["feature"] == "x3"
    assert before.inputs["feature"] == "x1" and before.options is before_options  # the old result untouched

    run.reset()
    change(settings["plot_type"], "Density")
    assert settings["bins"].disabled
    assert [(args, kwargs) for args, kwargs, _ in run.calls] == [(("x3",), {"dataset": "main", "plot_type": "density"})]
    assert drawn[-1]["figsize"]["height"] == panel.flex_height(cols=2, rows=2)

    run.reset()
    change(panel.selected_item, 2)
    assert [args for args, _, _ in run.calls] == [("c",)] and run.calls[0][1] == {"dataset": "main"}
    assert panel.switch_dict["categorical"]["latest_result"].inputs["feature"] == "c"


def test_failed_chart_keeps_the_tab_result(panel, monkeypatch):
    def fails(*args, **kwargs):
        raise ValueError("x1 is of type mixed, which cannot be visualized using eda_1d.")

    before = panel.switch_dict["numerical"]["latest_result"]
    monkeypatch.setattr(panel.eda_obj, "run", fails)
    panel.numerical_table.vue_click_row(1)
    assert panel.numerical_table.selected_idx == 1
    assert panel.switch_dict["numerical"]["latest_result"] is before
    assert "cannot be visualized" in panel.plot_out.outputs[-1]["text"]


def test_type_change_moves_the_feature_and_empties_the_categorical_table(panel, change, drawn):
    change(panel.selected_item, 2)
    assert panel.categorical_table_pd["new_top1"].tolist() == [panel.categorical_table.desserts[0][3]]
    assert panel.plot_numerical_pd["Feature"].tolist() == ["x1", "x2", "x3", "y"]
    choose_feature_type(panel, "c", "numerical")
    try:
        assert panel.ds.all_feature_types[3] == "numerical"
        assert [row[0] for row in panel.numerical_table.desserts] == ["x1", "x2", "x3", "c", "y"]
        # The frames behind the tables follow the new summary, however often they were read before.
        assert panel.plot_numerical_pd["Feature"].tolist() == ["x1", "x2", "x3", "c", "y"]
        assert len(panel.categorical_table_pd) == 0 and len(panel.plot_categorical_pd) == 0
        assert panel.categorical_table.headers == ["Feature", "Missing", "Unique", "Top1", "Top2", "Top3"]
        assert panel.categorical_table.desserts == []
        assert panel.switch_dict["categorical"]["latest_result"].table is None
        drawn.clear()
        panel._update_categorical()  # an empty table draws nothing
        assert drawn == []
    finally:
        panel.ds.set_feature_type("c", "categorical")


def test_drawer_holds_a_tabs_settings_once_the_tab_is_shown(panel, change):
    settings = panel.whole_panel.children[0].children[panel.param_loc]
    assert panel.param_widgets_dict["numerical"] == {} and settings.children == []  # Overall has none
    change(panel.selected_item, 1)
    shown = panel.param_widgets_dict["numerical"]
    assert settings.children == [shown["plot_type"], shown["bins"]] and shown["bins"].v_model == "10"


def test_panel_without_data_shows_the_error_and_the_first_settings(store):
    from vantor.dashboard.experiment import Experiment

    panel = DataSummaryPanel(experiment=Experiment("summary-without-data"))
    panel.show_panel()
    assert [alert.children for alert in _slot(panel)] == [["No data is registered"]]
    drawer = panel.whole_panel.children[0].children
    assert [widget.label for widget in drawer[panel.param_loc].children] == ["Plot Type", "n_bins"]


def test_register_stores_every_tab_result(panel, hub, change):
    change(panel.selected_item, 1)
    panel.numerical_table.vue_click_row(3)
    panel.register_test_general()
    listing = hub.fs.list_registered_tests()
    names = listing["Name"].tolist()
    assert {"Overall-Result", "Numeric-Result", "Categorical-Result"} <= set(names)
    numeric = listing[listing["Name"] == "Numeric-Result"]["Tags"].iloc[0]
    assert "'feature': 'y'" in numeric["inputs"]


def _shown_column_by_column(numerical, categories):
    """The shown tables as the panel built them before: a selection whose rounded columns are set
    anew, one derived column set after another, and the categorical selection renamed."""
    import numpy as np

    from vantor.dashboard.panels.data_summary_panel import _CATEGORICAL_COLUMNS, _NUMERICAL_COLUMNS, _ROUNDED, _top_cell

    shown = numerical[list(_NUMERICAL_COLUMNS)].rename(columns=_NUMERICAL_COLUMNS)
    shown[_ROUNDED] = shown[_ROUNDED].astype(float).round(4)
    categories = categories.copy()
    for rank in ("1", "2", "3"):
        value, count = "top" + rank, "top" + rank + "-counts"
        if value in categories.columns:
            categories["new_top" + rank] = [_top_cell(*pair) for pair in zip(categories[value], categories[count])]
        else:
            categories["new_top" + rank] = np.nan
    return shown, categories, categories[list(_CATEGORICAL_COLUMNS)].rename(columns=_CATEGORICAL_COLUMNS)


@pytest.mark.parametrize("levels", [("a", "b", "c", "d"), ("a", "b")], ids=["three ranks", "no third rank"])
def test_shown_tables_equal_those_built_column_by_column(levels):
    import numpy as np
    import pandas as pd

    from vantor.dashboard.panels._common import frame_rows
    from vantor.dashboard.panels.data_summary_panel import (_CATEGORICAL_COLUMNS, _NUMERICAL_COLUMNS, _ROUNDED,
                                                            _numerical_shown, _selected, _shown_rows, _top_cells,
                                                            _with_top_cells)
    from vantor.data.local_dataset import LocalDataSet

    rng = np.random.default_rng(5)
    frame = pd.DataFrame({"n": rng.normal(size=300) * 1e3, "i": rng.integers(0, 9, 300),
                          "c": rng.choice(levels, 300), "d": rng.choice(levels[:2], 300), "z": np.nan})
    frame.loc[::7, "n"] = np.nan
    frame.loc[::11, "c"] = None
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_feature_type("c", "categorical")
    ds.set_feature_type("d", "categorical")
    frames = ds.summary().table
    numerical, categories = frames["numerical"].reset_index(), frames["categorical"].reset_index()
    shown, derived, categorical_shown = _shown_column_by_column(numerical, categories)
    pd.testing.assert_frame_equal(_numerical_shown(numerical), shown)
    pd.testing.assert_frame_equal(_with_top_cells(categories), derived)
    selected = _selected(derived, _CATEGORICAL_COLUMNS)
    pd.testing.assert_frame_equal(selected, categorical_shown)
    # The shown tables are frames of their own: writing into one changes none it was taken from.
    selected.loc[0, "Missing"] = -1
    assert derived.loc[0, "missing"] != -1

    # The tables' rows, taken from the summary's columns, are those read from the shown frames,
    # cell types included (None for NaN, Python numbers); a column of an extension type (the
    # feature names' str columns of pandas 3, an Int64 column) is left to its frame.
    def typed(rows):
        return [[(type(cell), cell) for cell in row] for row in rows]

    def of_numpy(frame):
        return frame.astype({name: object for name in frame.columns if not isinstance(frame[name].dtype, np.dtype)})

    def numerical_rows(frame):
        return _shown_rows(frame, _NUMERICAL_COLUMNS, _ROUNDED), _numerical_shown(frame)

    def categorical_rows(frame):
        return (_shown_rows(frame, _CATEGORICAL_COLUMNS, derived=_top_cells(frame)),
                _selected(_with_top_cells(frame), _CATEGORICAL_COLUMNS))

    for summary, shown_rows in ((numerical, numerical_rows), (categories, categorical_rows)):
        rows, table = shown_rows(summary)
        assert rows is None or typed(rows) == typed(frame_rows(table))
        # Every column of a NumPy type: the rows come from the columns.
        rows, table = shown_rows(of_numpy(summary))
        assert rows is not None and typed(rows) == typed(frame_rows(table))
    assert _shown_rows(of_numpy(numerical).astype({"missing": "Int64"}), _NUMERICAL_COLUMNS, _ROUNDED) is None
