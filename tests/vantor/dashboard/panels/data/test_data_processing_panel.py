"""The data processing panel: its feature table and task fields, and "Run", which replays the
settings on the data set and registers the processed data set, on a real tracking store."""

import pytest

from data_panel_data import make_hub
from vantor.dashboard.panels.data_processing_panel import DataProcessingPanel


@pytest.fixture(scope="module")
def hub(store):
    return make_hub("e1")


@pytest.fixture
def panel(hub):
    panel = DataProcessingPanel(experiment=hub)
    panel.show_panel()
    return panel


def _cells(panel, column):
    return {row["name"]: row[column] for row in panel.dp.used_rows}


def _set(menu, **state):
    """Confirm a settings menu as the browser does: its fields, then "Set"."""
    for name, value in state.items():
        setattr(menu, name, value)
    menu.vue_set()


def _versions(hub, name):
    listing = hub.ds.list_registered_data()
    if name not in listing["Name"].tolist():
        return 0
    return len(hub.ds.list_registered_data(name))


def _md_items(hub):
    return hub.get_mlflow_experiment().tags["md_datasets"].split(",")


def test_opening_fills_the_table_and_task_fields(panel):
    dp = panel.dp
    assert [row["name"] for row in dp.rows] == ["x1", "x2", "x3", "c", "y"]
    assert dp.rows[3] == {"name": "c", "missing": 0, "unique": 3, "type": "categorical", "imputation": "-",
                          "binning": "-", "encoding": "-", "scaling": "-"}
    assert (dp.target_feature, dp.task_type, dp.sample_weight) == ("y", "Regression", None)
    assert dp.sample_weights == ["x1", "x2", "x3", "c"] and dp.status == "init"
    assert panel.split_widget.register_name == "A_md" and panel.split_widget.disabled

    dp.vue_select_features([dp.used_rows[0]])
    assert not panel.split_widget.disabled and panel.binning_widget.features == [dp.used_rows[0]]
    dp.vue_select_features([])
    assert panel.split_widget.disabled

    dp.vue_set_sample_weight("x3")
    assert "x3" not in _cells(panel, "type") and len(dp.rows) == 5
    dp.vue_set_sample_weight(None)
    dp.vue_change_to_categorical(dp.used_rows[2])
    try:
        assert _cells(panel, "type")["x3"] == "categorical" and panel.ds.all_feature_types[2] == "categorical"
    finally:
        dp.vue_change_to_numerical(dp.used_rows[2])


def test_categorical_target_is_never_one_hot_encoded_or_scaled(panel):
    dp = panel.dp
    dp.vue_set_target("c")
    assert dp.task_type == "Classification" and dp.settings["target_feature"] == "c"
    dp.vue_select_features(dp.used_rows)
    _set(panel.encoding_widget, encoding_method="Onehot", all=True)
    assert _cells(panel, "encoding")["c"] == "-"
    _set(panel.encoding_widget, encoding_method="Ordinal", all=True)
    _set(panel.scaling_widget, scaling_method="Standardize", all=True)
    assert _cells(panel, "encoding")["c"] == "Ordinal"
    assert _cells(panel, "scaling") == {"x1": "Standardize", "x2": "Standardize", "x3": "Standardize", "c": "-",
                                        "y": "Standardize"}


def test_run_splits_and_registers(panel, hub):
    hub.link_dataset("A_md_e1_old", md=True)  # a sibling whose name holds the new one
    dp = panel.dp
    dp.vue_select_features(dp.used_rows)
    panel._split_({"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": "A_md"}})
    assert dp.status == "success"
    assert len(panel.ds.test_idx) == 200 and len(panel.ds.train_idx) == 800
    versions = hub.ds.list_registered_data("A_md_e1")
    tags = versions["Tags"].iloc[-1]
    assert "preprocessing" in tags and "global_settings" in str(tags["preprocessing"])
    assert {"A_md_e1", "A_md_e1_old"} <= set(_md_items(hub))

    before = len(versions)
    panel.split_widget.sample, panel.split_widget.sample_ratio = True, "0.5"
    panel.split_widget.vue_split_func()  # a second run, through the dialog's "Run"
    assert dp.status == "success" and _versions(hub, "A_md_e1") == before + 1
    assert len(panel.ds.test_idx) == 100 and len(panel.ds.train_idx) == 400
    assert {"A_md_e1", "A_md_e1_old"} <= set(_md_items(hub))


def test_run_applies_the_cell_settings(panel, hub, record):
    dp = panel.dp
    dp.vue_select_features(dp.used_rows)
    _set(panel.scaling_widget, scaling_method="Minmax", scale_min=-1, scale_max=1, selected_features=["x1"])
    _set(panel.impute_widget, impute_method="Constant", const_val="0", impute_features=["x2"])
    assert _cells(panel, "scaling")["x1"] == "Minmax: [-1, 1]" and _cells(panel, "imputation")["x2"] == "Constant: 0"
    scale = record(panel.ds, "scale_numerical")
    impute = record(panel.ds, "impute_missing")

    panel._split_({"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": "A_md"}})
    assert dp.status == "success"
    assert [kwargs for _, kwargs, _ in scale.calls] == [{"features": ["x1"], "method": "minmax",
                                                         "minmax_range": (-1, 1)}]
    assert [kwargs for _, kwargs, _ in impute.calls] == [{"features": ["x2"], "method": "constant",
                                                          "fill_value": "0"}]
    data = panel.ds.data
    assert data["x1"].min() == pytest.approx(-1) and data["x1"].max() == pytest.approx(1)


def test_registered_record_lists_the_table_before_and_after(panel, hub):
    import ast

    dp = panel.dp
    dp.vue_select_features(dp.used_rows)
    _set(panel.encoding_widget, encoding_method="Onehot", all=True)
    panel._split_({"register": {"name": "A_md"}})
    assert dp.status == "success"
    versions = hub.ds.list_registered_data("A_md_e1")
    latest = versions.loc[versions["Version"].astype(int).idxmax()]
    text = latest["Tags"]["preprocessing"]
    record = ast.literal_eval(text) if isinstance(text, str) else text
    before, after = record["features"][:5], record["features"][5:]
    assert [row["name"] for row in before] == ["x1", "x2", "x3", "c", "y"] and before[3]["encoding"] == "Onehot"
    assert [row["name"] for row in after] == panel.ds.all_feature_names and "c" not in panel.ds.all_feature_names
    assert all(row[column] == "-" for row in after for column in ("imputation", "binning", "encoding", "scaling"))
    settings = record["global_settings"]
    assert list(settings) == ["register", "target_feature", "task_type", "sample_weight", "active"]
    assert settings["active"] == ["x1", "x2", "x3", "c", "y", "y"]


def test_run_reads_the_task_fields_shown_at_that_moment(panel, hub, record):
    dp = panel.dp
    rows = {row["name"]: row for row in dp.used_rows}
    dp.vue_select_features([rows["x1"], rows["x2"], rows["c"]])
    dp.vue_set_target("x3")
    dp.task_type = "Classification"
    active = record(panel.ds, "set_active_features")
    panel._split_({"register": {"name": "A_md"}})
    assert dp.status == "success"
    assert active.calls[0][0] == (["x1", "x2", "c", "x3"],)
    assert panel.ds.target_feature_name == "x3" and panel.ds.task_type == "Classification"
    assert "y" not in panel.ds.feature_names


@pytest.mark.parametrize("menu, state, message", [
    ("binning_widget", {"binning_method": "Uniform", "number_bins": "abc", "selected_features": ["x3"]},
     "binning of x3: expected a whole number, got 'abc'"),
    (None, {"split": {"ratio": "x", "random_state": "0"}}, "test ratio: expected a number, got 'x'"),
])
def test_unreadable_setting_fails_before_anything_runs(panel, hub, record, menu, state, message):
    dp = panel.dp
    dp.vue_select_features(dp.used_rows)
    settings = {"register": {"name": "A_md"}}
    if menu is None:
        settings.update(state)
    else:
        _set(getattr(panel, menu), **state)
    before = _versions(hub, "A_md_e1")
    reset = record(panel.ds, "reset_preprocess")
    panel._split_(settings)
    assert (dp.status, dp.msg) == ("fail", message)
    assert reset.calls == [] and _versions(hub, "A_md_e1") == before


def test_failed_step_reports_fail_and_reaches_the_event(panel, hub):
    dp = panel.dp
    dp.vue_select_features(dp.used_rows)
    dp.sample_weight = "y"  # still the target
    before = _versions(hub, "A_md_e1")
    with pytest.raises(ValueError, match="already assigned to be target"):
        panel.split_widget.vue_split_func()
    assert dp.status == "fail" and "already assigned to be target" in dp.msg
    assert not panel.split_widget.dialog and _versions(hub, "A_md_e1") == before


@pytest.mark.parametrize("column, text, call", [
    ("imputation", "Most frequent", ("impute_missing", {"method": "most_frequent", "fill_value": None})),
    ("imputation", "Constant: New York", ("impute_missing", {"method": "constant", "fill_value": "New York"})),
    ("imputation", "Constant: 12:30", ("impute_missing", {"method": "constant", "fill_value": "12:30"})),
    ("binning", "Quantile: 7", ("bin_numerical", {"method": "quantile", "bins": 7})),
    ("encoding", "Onehot", ("encode_categorical", {"method": "onehot"})),
    ("scaling", "Standardize", ("scale_numerical", {"method": "standardize", "minmax_range": None})),
    ("scaling", "Minmax: [-1, 1]", ("scale_numerical", {"method": "minmax", "minmax_range": (-1, 1)})),
])
def test_setting_texts_become_data_set_calls(column, text, call):
    from vantor.dashboard.panels.data_processing_panel import _step_call

    operation, arguments = _step_call("f", column, text)
    assert (operation, arguments) == (call[0], {"features": ["f"], **call[1]})


def _slot_texts(panel):
    found = []

    def walk(widget):
        if isinstance(widget, str):
            found.append(widget)
        for child in getattr(widget, "children", None) or []:
            walk(child)

    walk(panel._output_slot())
    return found


def test_the_split_note_stays_only_while_the_experiment_has_no_unsplit_data(store):
    from data_panel_data import frame_a
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet

    split = LocalDataSet()
    split.load_dataframe(frame_a(rows=60))
    split.set_target("y")
    split.set_random_split()
    split.register(name="A-split")
    hub = Experiment("e-split-note")
    hub.data_load("A-split")
    panel = DataProcessingPanel(experiment=hub, data_select_disable=True)
    panel.show_panel()
    assert any(text.startswith("The experiment's data set A-split is split already") for text in _slot_texts(panel))
    # Bound to data before its split, the panel shown again offers that data in place of the note.
    hub.data_load("A", override=True)
    panel.refresh_from_store()
    assert not any("split already" in text for text in _slot_texts(panel))
    assert panel.dataset_select.label == "DataSet: A" and panel.dataset_select.v_model == "Raw"
    assert [row["name"] for row in panel.dp.rows] == ["x1", "x2", "x3", "c", "y"]
