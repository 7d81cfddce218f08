"""Shared panel components: catalogue, tuning ranges, dialogs, snackbars and the logo."""

import importlib.util
import types

import ipyvuetify as v
import pandas as pd
import pytest

from vantor.dashboard.custom_widgets import VantorChipSelect, VantorNumberField
from vantor.dashboard.panels.base import BasePanel
from vantor.dashboard.panels.component import (
    custom_snackbar,
    custom_widgets_container,
    get_param_tune_widget,
    get_param_widget,
    load_icons,
    register_btn_popup,
    TypeChoice,
    type_change_radio,
)


# The panels' families built on PyTorch.
TORCH_FAMILIES = {f"Vt{family}{task}" for family in ("GAMINet", "ReLUDNN", "NeuralTree")
                  for task in ("Regressor", "Classifier")}


@pytest.fixture(scope="module")
def catalogue():
    from vantor.dashboard.panels import config

    return config


def test_catalogue_tables(catalogue):
    import vantor.models

    assert next(iter(catalogue.MODEL_DICT)) == "VtXGBRegressor"
    # A family whose extra is missing is a stand-in, made anew at each look-up.
    for name, cls in catalogue.MODEL_DICT.items():
        listed = getattr(vantor.models, name)
        assert listed is cls or cls.__module__ == listed.__module__ == "vantor.models", name
    assert list(catalogue.MODEL_DICT) == catalogue.REGRESSOR + catalogue.CLASSIFIER
    assert list(catalogue.MODEL_PARAM_DICT) == list(catalogue.MODEL_DICT)
    by_display = {name: key for key, name in catalogue.MODEL_NAME_GENERAL.items()}
    assert len(by_display) == 13 and catalogue.MODEL_NAME_DICT[by_display["XGBoost"]] == [
        "VtXGBRegressor", "VtXGBClassifier"]
    assert list(catalogue.MODEL_NAME_DICT) == list(catalogue.MODEL_NAME_GENERAL)
    params = catalogue.MODEL_PARAM_DICT
    assert params["VtLGBMClassifier"]["monotone_penalty"]["label"] == "Monotone Penalty "
    assert list(params["VtMoERegressor"])[-2:] == ["mono_increasing_list", "mono_decreasing_list"]
    assert params["VtGAMINetRegressor"]["batch_size"]["label"] == "Batch_size"
    assert params["VtGAMINetClassifier"]["batch_size"]["label"] == "Batch Size"
    assert params["VtRandomForestRegressor"]["criterion"]["info"] == [
        "squared_error", "absolute_error", "friedman_mse", "poisson"]
    # Each class's parameter descriptions are its own: completing one in place leaves its pair alone.
    assert params["VtXGBRegressor"]["max_depth"] is not params["VtXGBClassifier"]["max_depth"]
    for name, specs in params.items():
        for spec in specs.values():
            assert list(spec) == ["default", "type", "label", "info"], name


def test_every_class_builds_from_its_defaults(catalogue):
    for name, cls in catalogue.MODEL_DICT.items():
        specs = catalogue.MODEL_PARAM_DICT[name]
        kwargs = {key: BasePanel.render_param(spec["default"], spec["type"]) for key, spec in specs.items()
                  if spec["type"] is not list}
        if importlib.util.find_spec("torch") is None and name in TORCH_FAMILIES:
            # Without PyTorch, building a torch family says which extra to install.
            with pytest.raises(ImportError, match=r"pip install 'vantor\[torch\]'"):
                catalogue.build_model(name, **kwargs)
            continue
        # Built as the training panel builds it (the logistic penalty through the installed
        # scikit-learn's own setting).
        model = catalogue.build_model(name, **kwargs)
        assert type(model) is cls


def test_tuning_ranges():
    scaling, minimum, maximum, grid = get_param_tune_widget("2", int, {"step": 1, "min": 1, "max": 10})
    assert (scaling.v_model, minimum.v_model, maximum.v_model, grid.v_model) == ("Linear", "1", "10", "5")
    assert scaling.items == ["Linear", "Logarithmic", "Exponential"]
    assert (minimum.label, maximum.label, grid.label, minimum.step, grid.step) == ("Min", "Max", "n_grid", 1, 1)
    chips = get_param_tune_widget("gini", str, ["gini", "entropy", "log_loss"])
    assert isinstance(chips, VantorChipSelect) and chips.v_model == ["gini"] and chips.items == [
        "gini", "entropy", "log_loss"]
    with pytest.raises(ValueError, match="^Not supported param type$"):
        get_param_tune_widget([], list, [])


@pytest.mark.parametrize("default, kind, info, extra, expected", [
    ([], list, ["a", "b"], {}, (v.Select, {"multiple": True})),
    ("a", str, ["a", "b"], {}, (v.Select, {"items": ["a", "b"], "multiple": None})),
    ("text", str, None, {}, (v.TextField, {})),
    ("3", int, {"step": 1, "min": 0, "max": 9}, {"initial_wid": True}, (v.TextField, {"type": "number"})),
    ("3", float, {"step": 0.5, "min": 0, "max": 9}, {}, (VantorNumberField, {"step": 0.5, "max": 9})),
])
def test_setting_widget_kinds(default, kind, info, extra, expected):
    widget = get_param_widget(default, kind, info, label="L", class_="mb-3", hide_details=True, **extra)
    cls, attributes = expected
    assert type(widget) is cls and widget.v_model == default and widget.label == "L"
    assert all(getattr(widget, key) == value for key, value in attributes.items())


def _from_page(widget, value):
    """What the page sends as the user edits `widget`: its input event, carrying the value."""
    if isinstance(widget, (VantorNumberField, VantorChipSelect)):
        widget._handle_event(None, {"event": "keep_input", "data": value}, [])
    else:
        widget._handle_event(None, {"event": "input", "data": value}, [])


@pytest.mark.parametrize("make, typed", [
    (lambda: get_param_widget("text", str, None), "slower"),
    (lambda: get_param_widget("3", float, {"step": 0.5, "min": 0, "max": 9}), "-35"),
    (lambda: get_param_widget("3", int, {"step": 1, "min": 0, "max": 9}, initial_wid=True), "12"),
    (lambda: get_param_widget([], list, ["a", "b"]), ["b", "a"]),
    (lambda: get_param_tune_widget("2", int, {"step": 1, "min": 1, "max": 10})[2], "100"),
    (lambda: get_param_tune_widget("gini", str, ["gini", "entropy"]), ["gini", "new"]),
], ids=["text", "number", "number text", "multiple select", "tuning Max", "tuning chips"])
def test_an_edit_in_the_page_is_read_at_once_and_not_sent_back(make, typed):
    # A click right after typing reads the field's v_model: the input events (sent at once and
    # in order, where the page holds back state) give it; sending it back could undo typing.
    widget = make()
    sent = []
    widget._send = lambda message, buffers=None: sent.append(message)
    _from_page(widget, typed)
    assert (widget.v_model, sent) == (typed, [])
    widget.v_model = typed[:1]  # the kernel's own change still reaches the page
    assert [message["state"] for message in sent] == [{"v_model": typed[:1]}]


def test_register_dialog_and_snackbars():
    calls = []
    dialog = register_btn_popup("exp", lambda: calls.append("register"))
    opener = dialog.v_slots[0]["children"]
    assert (dialog.width, dialog.v_model, opener.v_on, opener.children[0].children) == (
        "400px", False, "x.on", ["mdi-file-edit-outline"])
    card = dialog.children[0]
    assert card.children[0].children == ["Register Test Results"]
    combobox, button, snackbar = card.children[-1].children
    assert (combobox.v_model, combobox.items, combobox.disabled) == ("exp", ["exp"], True)
    button.fire_event("click", {})
    assert calls == ["register"] and snackbar.children[0] == "TestSuite Registered"
    snackbar.v_model = True
    snackbar.children[1].fire_event("click", {})
    assert snackbar.v_model is False
    # A note left from an earlier click is gone when the dialog opens again or Register is clicked.
    for act in (lambda: setattr(dialog, "v_model", True), lambda: button.fire_event("click", {})):
        dialog.v_model = False
        snackbar.v_model = True
        act()
        assert snackbar.v_model is False

    own = custom_snackbar("Model Registered", color="error", top=True)
    assert (own.color, own.top, own.left, own.bottom, own.v_model) == ("error", True, True, True, False)
    own.v_model = True
    own.children[1].fire_event("click", {})
    assert own.v_model is False
    container = custom_widgets_container([dialog])
    assert container.style_ == "display: grid" and container.children[0].children == [dialog]


def test_type_dialog_orders_features_and_reports_choices():
    frame = pd.DataFrame({"b": [1.0], "A": ["x"], "a": [2.0], "x1": ["y"]})
    ds = types.SimpleNamespace(data=frame, all_feature_names=list(frame),
                               all_feature_types=["numerical", "categorical", "mixed", "categorical"])
    calls = []
    dialog = type_change_radio(ds, lambda *args: calls.append(args))
    assert dialog.width == "800px" and dialog.v_slots[0]["children"].children[0].children == ["mdi-cogs"]
    title, content = dialog.children[0].children
    assert title.children == ["Variable Type Settings"]
    assert content.features == [["A", "categorical"], ["a", "mixed"], ["b", "numerical"], ["x1", "categorical"]]
    assert calls == []
    content.vue_choose({"name": "x1", "value": "numerical"})
    assert calls == [(TypeChoice("x1"), "change", "numerical")] and calls[0][0].name == "x1"
    assert content.features[3] == ["x1", "numerical"] and content.features[:3] == [
        ["A", "categorical"], ["a", "mixed"], ["b", "numerical"]]

    empty = type_change_radio(types.SimpleNamespace(data=None), lambda *args: None)
    assert empty.children[0].children[1].features == []


def test_logo_is_read_from_the_panels_folder():
    logo = load_icons()["logo"]
    assert logo.width == "30px" and logo.value[:2] == b"\xff\xd8"  # a JPEG


def _careless_cases():
    from vantor.dashboard.panels import _model_checks as checks
    from vantor.dashboard.panels.config import MODEL_PARAM_DICT
    from vantor.dashboard.panels.data_summary_panel import _default_specs as summary_specs
    from vantor.dashboard.panels.explainability_panel import default_specs as explain_specs
    from vantor.dashboard.panels.weakness_slicing_panel import default_specs as weakness_specs

    robustness = checks.robustness_specs(["x1"], ["MSE"], threshold=True)
    weakness = weakness_specs("Regression")["diagnose"]
    return [
        # (spec, typed values it refuses, the range the message gives, a value it takes)
        (summary_specs()["numerical"]["bins"], ["0", "-3", "99999999"], "from 1 to 100", "10"),
        (robustness["noise_levels"], ["-1", "nan", "inf"], "from 0 to 10", "0.5"),
        (robustness["random_state"], ["-3"], "from 0 to 10000", "7"),
        (robustness["threshold"], ["2", "-0.1"], "from 0 to 1", "0.3"),
        (weakness["n_bins"], ["0", "-2", "100000"], "from 1 to 100", "3"),
        (explain_specs()["local"]["sample_idx"], ["-1"], "from 0 to 10000", "3"),
        (MODEL_PARAM_DICT["VtXGBClassifier"]["max_depth"], ["0", "11"], "from 1 to 10", "4"),
    ]


def test_settings_refuse_values_out_of_range_naming_the_field_and_range():
    from vantor.dashboard.panels.base import typed_setting

    for spec, refused, bounds, taken in _careless_cases():
        for value in refused:
            with pytest.raises(ValueError) as error:
                typed_setting(spec, value)
            assert str(error.value) == f'{spec["label"]} must be {bounds}; got "{value}"'
        assert typed_setting(spec, taken) == spec["type"](taken)
    with pytest.raises(ValueError, match='^n_bins needs a whole number; got ""$'):
        typed_setting(_careless_cases()[0][0], "")


def test_models_built_for_the_user_take_the_thread_setting(monkeypatch):
    from vantor.dashboard.panels.config import build_model

    monkeypatch.setenv("VANTOR_NUM_THREADS", "3")
    for name, argument in (("VtXGBClassifier", "n_jobs"), ("VtLGBMRegressor", "n_jobs"),
                           ("VtRandomForestClassifier", "n_jobs"), ("VtCatBoostRegressor", "thread_count")):
        assert build_model(name).get_params()[argument] == 3
    assert build_model("VtXGBRegressor", n_jobs=1, max_depth=2).get_params()["n_jobs"] == 1


def test_the_logistic_penalty_choice_builds_its_model_on_every_scikit_learn_release():
    import numpy as np

    from vantor.dashboard.panels.config import MODEL_PARAM_DICT, build_model

    assert set(MODEL_PARAM_DICT["VtLogisticRegression"]["penalty"]["info"]) == {"l1", "l2", "elasticnet"}
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 4))
    y = (X[:, 0] + 0.3 * rng.normal(size=300) > 0).astype(int)
    zeros = {penalty: int(np.sum(np.abs(build_model("VtLogisticRegression", penalty=penalty, C=0.05, max_iter=2000)
                                        .fit(X, y).estimator.coef_) < 1e-8))
             for penalty in ("l2", "l1", "elasticnet")}
    # Only the penalties with an L1 part set the three noise columns' coefficients to zero.
    assert zeros["l2"] == 0 and zeros["l1"] == 3 and zeros["elasticnet"] >= 1
    with pytest.raises(ValueError, match="penalty must be one of"):
        build_model("VtLogisticRegression", penalty="l3")


def test_hiding_a_charts_scroll_bars_leaves_later_charts_alone():
    import numpy as np

    import lumeplot
    from vantor.dashboard.utils import hide_overflow

    def chart():
        return lumeplot.barplot(x=np.array(["a", "b"]), y=np.array([1.0, 2.0])).render()

    first = hide_overflow(chart())
    assert first["style"]["overflow"] == "hidden" and chart()["style"]["overflow"] == "auto"
