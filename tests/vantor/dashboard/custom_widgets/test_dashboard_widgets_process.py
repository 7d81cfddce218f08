"""Settings dialogs, the feature table and the split dialog of the data-processing view."""

import pytest

from vantor.dashboard.custom_widgets.process import (
    BinningWidget,
    DataProcessWidget,
    EncodingWidget,
    ImputationWidget,
    ScalingWidget,
    SplitAndSampleWidget,
)

ROWS = [
    {"name": "a", "type": "numerical", "unique": 3},
    {"name": "b", "type": "categorical", "unique": 2},
    {"name": "c", "type": "numerical", "unique": 5},
]


def dialog(cls, **traits):
    traits.setdefault("features", list(ROWS))
    widget = cls(disabled=False, **traits)
    calls = []
    widget.parent_set_func = lambda key, record: calls.append((key, record, dict(record)))
    return widget, calls


def test_binning_set_writes_numerical_rows_and_resets(event):
    widget, calls = dialog(BinningWidget, features=[ROWS[0], ROWS[1]], all=True, show=True)
    event(widget, "set", None)
    ((key, record, snapshot),) = calls
    assert key == "binning" and snapshot == {"a": "Uniform: 10"}
    assert record is widget.settings
    assert (widget.all, widget.show, widget.selected_features) == (False, False, [])
    widget.binning_method = "None"
    widget.selected_features = ["b"]
    event(widget, "set")
    assert calls[-1][2] == {"a": "Uniform: 10", "b": "-"}
    assert calls[-1][1] is record


@pytest.mark.parametrize(
    "traits, expected",
    [
        ({"selected_features": ["x"]}, {"x": "Standardize"}),
        ({"scaling_method": "Minmax", "selected_features": ["x"]}, {"x": "Minmax: [0, 1]"}),
        ({"scaling_method": "Minmax", "scale_min": 2, "scale_max": 5, "all": True},
         {"a": "Minmax: [2, 5]", "b": "Minmax: [2, 5]", "c": "Minmax: [2, 5]"}),
        ({"numerical_only": True}, {"a": "Standardize", "c": "Standardize"}),
        ({"numerical_only": True, "all": True}, {"a": "Standardize", "b": "Standardize", "c": "Standardize"}),
        ({"scaling_method": "None", "selected_features": ["ghost"]}, {"ghost": "-"}),
    ],
)
def test_scaling_texts_and_scopes(traits, expected, event):
    widget, calls = dialog(ScalingWidget, **traits)
    event(widget, "set")
    assert calls[0][0] == "scaling" and calls[0][2] == expected
    assert (widget.all, widget.numerical_only, widget.selected_features, widget.show) == (False, False, [], False)


def test_scaling_switches_and_list_clear_each_other(event, update):
    widget, calls = dialog(ScalingWidget)
    update(widget, numerical_only=True)
    event(widget, "select_all_numerical_features", True)
    update(widget, selected_features=["a"])
    event(widget, "select_features", ["a"])
    assert (widget.all, widget.numerical_only) == (False, False)
    update(widget, all=True)
    event(widget, "select_all_features", True)
    assert widget.selected_features == [] and widget.all
    event(widget, "select_method", "Minmax")
    assert (widget.all, widget.numerical_only, widget.selected_features) == (False, False, [])


def test_scale_bounds_take_integers_only(update, caplog, monkeypatch):
    # Without a shell the widget library logs a refused message; with one (an earlier test of the
    # process may have made the IPython shell) it prints the traceback instead: the test is of
    # the first kind either way.
    monkeypatch.setattr("ipywidgets.widgets.widget.get_ipython", lambda: None)
    widget = ScalingWidget()
    update(widget, scale_min=2.5)
    assert widget.scale_min == 0
    assert "expected an int" in caplog.text
    update(widget, scale_min=3)
    assert widget.scale_min == 3


def test_encoding_writes_categorical_rows(event):
    widget, calls = dialog(EncodingWidget, all=True)
    event(widget, "set")
    assert calls[0][:1] == ("encoding",) and calls[0][2] == {"b": "Ordinal"}
    widget.encoding_method = "None"
    widget.selected_features = ["a"]
    event(widget, "set")
    assert calls[1][2] == {"b": "Ordinal", "a": "-"}
    widget.selected_features = ["a"]
    event(widget, "select_method", "Onehot")
    assert widget.selected_features == []


@pytest.mark.parametrize(
    "traits, expected",
    [
        ({"impute_method": "Constant", "const_val": "0", "categorical_only": True}, {"b": "Constant: 0"}),
        ({"impute_method": "Most frequent", "all": True}, {"a": "Most frequent", "b": "Most frequent", "c": "Most frequent"}),
        ({"impute_method": "Median", "impute_features": ["c"]}, {"c": "Median"}),
        ({"numerical_only": True, "categorical_only": True}, {"a": "Mean", "c": "Mean"}),
        ({"impute_method": "None", "impute_features": ["a"]}, {"a": "-"}),
    ],
)
def test_imputation_texts_and_reset(traits, expected, event):
    widget, calls = dialog(ImputationWidget, **traits)
    event(widget, "set")
    assert calls[0][0] == "imputation" and calls[0][2] == expected
    assert widget.const_val is None
    assert (widget.all, widget.numerical_only, widget.categorical_only, widget.impute_features) == (False, False, False, [])


def test_imputation_handlers_clear_the_other_choices(event):
    widget, _ = dialog(ImputationWidget, numerical_only=True, categorical_only=True, impute_features=["a"])
    event(widget, "select_all_features", True)
    assert (widget.numerical_only, widget.categorical_only, widget.impute_features) == (False, False, [])
    widget.all = True
    event(widget, "select_numerical_features", True)
    assert widget.all is False
    widget.impute_features = ["a"]
    widget.all = True
    event(widget, "select_impute_features", ["a"])
    assert widget.all is False and widget.impute_features == ["a"]
    event(widget, "select_impute_method", "Constant")
    assert widget.impute_features == []


def test_raising_callback_leaves_the_card_open_with_its_selection(event):
    widget = BinningWidget(features=list(ROWS), show=True, selected_features=["a"])

    def fail(key, record):
        raise RuntimeError("replay failed")

    widget.parent_set_func = fail
    with pytest.raises(RuntimeError):
        widget.vue_set()
    assert widget.show and widget.selected_features == ["a"] and widget.settings == {"a": "Uniform: 10"}


def test_rows_without_type_fail_after_earlier_entries():
    widget = EncodingWidget(features=[{"name": "b", "type": "categorical"}, {"name": "q"}], all=True)
    calls = []
    widget.parent_set_func = lambda *args: calls.append(args)
    with pytest.raises(KeyError):
        widget.vue_set()
    assert calls == []


def test_unassigned_set_callback_still_records():
    widget = BinningWidget(features=list(ROWS), all=True, show=True)
    widget.vue_set()
    assert widget.settings == {"a": "Uniform: 10", "c": "Uniform: 10"} and widget.show is False


def test_activator_is_blue_only_with_features():
    template = BinningWidget().template
    assert ":color=\"features.length ? 'blue' : undefined\"" in template
    assert ':disabled="!features.length"' in template


def test_split_dialog_settings(event):
    widget = SplitAndSampleWidget(dialog=True)
    assert widget.disabled is True
    received = []
    widget.parent_split_func = received.append
    event(widget, "split_func", {"ignored": 1})
    assert received == [{"split": {"ratio": "0.2", "random_state": "0"}, "register": {"name": ""}}]
    assert widget.dialog is False
    widget.sample = True
    event(widget, "split_func")
    assert list(received[1]) == ["split", "sample", "register"]
    assert received[1]["sample"] == {"method": "Random", "ratio": "0.2", "random_state": "0"}
    widget.sample = widget.split = False
    widget.register_name = "credit_v2"
    event(widget, "split_func")
    assert received[2] == {"register": {"name": "credit_v2"}}
    assert received[0] is not received[1]


def test_split_dialog_process_and_failing_run(event):
    widget = SplitAndSampleWidget(dialog=True)
    processed = []
    widget.parent_process_func = lambda: processed.append(True)
    event(widget, "process", {"anything": 1})
    assert processed == [True]

    def fail(settings):
        raise RuntimeError("bad ratio")

    widget.parent_split_func = fail
    with pytest.raises(RuntimeError):
        widget.vue_split_func()
    assert widget.dialog is True


def table_widget():
    widget = DataProcessWidget(headers=[], rows=[dict(row) for row in ROWS], target_features=["x", "y", "z"],
                               impute_widget=ImputationWidget(), other_setting_widget=SplitAndSampleWidget())
    widget.rows = [{"name": "x", "type": "numerical"}, {"name": "y", "type": "categorical"},
                   {"name": "z", "type": "other"}]
    widget.update_table_func = lambda: None
    return widget


@pytest.mark.parametrize("target, task", [("y", "Classification"), ("x", "Regression"), ("z", "Classification")])
def test_target_sets_weights_task_type_and_settings(target, task, event):
    widget = table_widget()
    event(widget, "set_target", target)
    assert widget.sample_weights == [name for name in ["x", "y", "z"] if name != target]
    assert widget.task_type == task
    assert widget.settings == {"target_feature": target, "task_type": task, "sample_weight": None}
    assert list(widget.settings) == ["target_feature", "task_type", "sample_weight"]


def test_target_without_row_and_weight_events(event, update):
    widget = table_widget()
    widget.task_type = "Regression"
    event(widget, "set_target", "w")
    assert widget.task_type == "Regression" and widget.sample_weights == ["x", "y", "z"]
    event(widget, "set_sample_weight", "x")
    event(widget, "set_target", "x")
    assert widget.sample_weight == "x" and "x" not in widget.sample_weights
    for cleared in (None, {}):
        event(widget, "set_sample_weight", cleared)
        assert widget.sample_weight is None and widget.settings["sample_weight"] is None
    before = dict(widget.settings)
    update(widget, task_type="Classification")
    assert widget.settings == before


def test_weight_event_rebuilds_settings_after_the_table_update(event):
    widget = table_widget()
    order = []
    widget.update_table_func = lambda: order.append(widget.sample_weight)
    event(widget, "set_sample_weight", "z")
    assert order == ["z"] and widget.settings["sample_weight"] == "z"


def test_feature_events_and_type_changes(event):
    widget = table_widget()
    seen = []
    widget.handle_select_feature_func = lambda rows: seen.append(("select", rows))
    widget.handle_change_feature_type = lambda row, kind: seen.append((row, kind))
    event(widget, "select_features", [ROWS[0]])
    event(widget, "change_to_categorical", ROWS[0])
    event(widget, "change_to_numerical", ROWS[1])
    assert seen == [("select", [ROWS[0]]), (ROWS[0], "categorical"), (ROWS[1], "numerical")]
    assert ROWS[0]["type"] == "numerical"
    event(widget, "select_dataset", "credit")  # unassigned: nothing happens


def test_failing_table_update_stops_the_event():
    widget = table_widget()

    def fail():
        raise RuntimeError("no table")

    widget.update_table_func = fail
    with pytest.raises(RuntimeError):
        widget.vue_set_target("y")
    assert widget.target_feature == "y" and widget.sample_weights == ["x", "z"]
    assert widget.task_type is None and widget.settings == {}


def test_feature_table_defaults_and_child_widgets():
    widget = DataProcessWidget()
    assert (widget.status, widget.msg, widget.task_types, widget.settings) == ("init", None, ["Regression", "Classification"], {})
    child = ImputationWidget()
    widget.impute_widget = child
    state = widget.get_state()
    assert state["impute_widget"] == "IPY_MODEL_" + child.model_id
    assert "Plese select dataset to get started. Or cannot find any valid features in the selected datasets." in widget.template


@pytest.mark.parametrize("cls, traits, shown, expected", [
    (BinningWidget, {}, {"number_bins": "25"}, "Uniform: 25"),
    (ScalingWidget, {"scaling_method": "Minmax"}, {"scale_min": -2, "scale_max": 30}, "Minmax: [-2, 30]"),
    (ImputationWidget, {"impute_method": "Constant"}, {"const_val": "7.5"}, "Constant: 7.5"),
], ids=["binning", "scaling", "imputation"])
def test_set_reads_the_typed_values_its_click_carries(cls, traits, shown, expected, event):
    # The page may still hold back the typed state when "Set" is clicked: the click's own values
    # count, are not sent back, and carry no other trait.
    widget, _ = dialog(cls, features=[ROWS[0]], all=True, **traits)
    sent, calls = [], []
    widget._send = lambda message, buffers=None: sent.append(message)
    widget.parent_set_func = lambda key, record: calls.append((dict(record), list(sent)))
    event(widget, "set", {**shown, "features": []})
    assert calls == [({"a": expected}, [])] and widget.features == [ROWS[0]]


def test_run_reads_the_split_and_sample_values_its_click_carries(event):
    widget = SplitAndSampleWidget(dialog=True)
    received = []
    widget.parent_split_func = received.append
    widget._send = lambda message, buffers=None: received.append(message)
    event(widget, "split_func", {"sample": True, "sample_method": "Random", "sample_ratio": "0.5",
                                 "sample_random_state": "3", "split": True, "split_ratio": "0.35",
                                 "split_random_state": "12", "register_name": "other"})
    settings = received[0]
    assert settings == {"split": {"ratio": "0.35", "random_state": "12"},
                        "sample": {"method": "Random", "ratio": "0.5", "random_state": "3"},
                        "register": {"name": ""}}
    assert [message["state"] for message in received[1:]] == [{"dialog": False}]
