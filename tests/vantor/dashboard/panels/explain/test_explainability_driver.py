"""The explainability chart driver: its edits of the suite's trees, its routes by model class,
and the click route over the local chart server."""

import importlib.util
import threading
import time

import pytest
from lumeplot.render.local_server.utils import get_resource

from vantor.dashboard.utils import explainability as driver_module
from vantor.dashboard.utils.explainability import Explainability
from vantor.dashboard.utils.suite_lock import suite_lock
from vantor.utils.results import ValidationResult

HAS_TORCH = importlib.util.find_spec("torch") is not None


@pytest.fixture(scope="module")
def ts(fitted, ds):
    from vantor.testsuite.local_testsuite import LocalTestSuite

    return LocalTestSuite(ds, model=fitted["xgb"])


def _bars(names, title=None):
    tree = {"series": [{"data": [{"value": i, "itemStyle": {"color": "#1f77b4"}} for i, _ in enumerate(names)],
                        "x_value": list(names)}], "grid": {}, "figsize": {}}
    if title is not None:
        tree["title"] = {"text": title}
    return tree


class StubSuite:
    """Answers every interpretation call with a bar tree (per expert for mixtures) and logs it."""

    def __init__(self, experts=False, profile=True):
        self.calls = []
        self.experts = experts
        self.profile = profile

    def _result(self, name, kwargs, title="T"):
        self.calls.append((name, kwargs))
        if self.experts:
            return ValidationResult(key=name, data="d", model="m", inputs=kwargs,
                                    value={k: "v" + k for k in "012"}, table={k: "t" + k for k in "012"},
                                    options={k: _bars(["a", "b"], title) for k in "012"})
        return ValidationResult(key=name, data="d", model="m", inputs=kwargs, options=_bars(["a", "b"], title))

    def __getattr__(self, name):
        if name.startswith(("interpret_", "explain_")):
            if name == "interpret_llm_profile" and not self.profile:
                return lambda **kwargs: (self.calls.append((name, kwargs)),
                                         ValidationResult(key=name, options=None))[1]
            return lambda **kwargs: self._result(name, kwargs)
        raise AttributeError(name)


def test_importance_chart_registers_a_click_that_draws_the_effect(ts, post):
    options = Explainability(ts).explain_global_fi(link_id="L", dataset="test", figsize=(400, 400)).options
    colours = [item["itemStyle"]["color"] for item in options["series"][0]["data"]]
    assert colours[-1] == "#ff7f0e" and "#ff7f0e" not in colours[:-1]
    assert options["grid"]["left"] == "5%" and options["figsize"] == {"width": 400, "height": 400}
    assert options.get("auto_size") is not False
    event_id = options["event"]["event_id"]
    assert options["event"] == {"type_": "click", "event_id": event_id, "link_id": "L", "task": "singleselect"}
    assert float(event_id) == pytest.approx(time.time(), abs=60)
    record = get_resource(event_id)
    assert list(record) == ["ts", "figsize", "link_id", "func"] and record["ts"] is ts

    feature = options["series"][0]["x_value"][0]
    answer = post(event_id, feature)
    assert answer["link_id"] == "L" and "<html" in answer["html"].lower()
    pdp = ts.explain_pdp(features=feature, dataset="test").options  # the cached tree the click edited
    assert pdp["figsize"] == {"width": 400, "height": 400} and pdp["auto_size"] is False and pdp["link_id"] == "L"


def test_charts_of_one_clock_tick_get_their_own_event_ids(ts, monkeypatch):
    monkeypatch.setattr("vantor.dashboard.utils.suite_lock.time.time", lambda: 1700000000.5)
    stub = StubSuite()
    first = Explainability(stub, "VtXGBClassifier").interpret_global_fi(link_id="A").options["event"]["event_id"]
    second = Explainability(stub, "VtXGBClassifier").interpret_global_fi(link_id="B").options["event"]["event_id"]
    assert first != second and get_resource(first)["link_id"] == "A" and get_resource(second)["link_id"] == "B"


def test_a_click_during_an_update_waits_for_the_suite(ts, post):
    options = Explainability(ts).explain_global_fi(link_id="W").options
    answers = []
    with suite_lock(ts):
        clicker = threading.Thread(target=lambda: answers.append(post(options["event"]["event_id"], "x3")))
        clicker.start()
        clicker.join(timeout=1.0)
        assert clicker.is_alive() and not answers  # held off while the notebook uses the suite
    clicker.join(timeout=60)
    assert answers and answers[0]["link_id"] == "W"


def test_local_explanations_titles_and_shap_baseline(ts, spy):
    shap = spy(ts, "explain_shap")
    driver = Explainability(ts, "VtXGBClassifier")
    copied = driver.explain_local_lime(dataset="test", sample_idx=1, figsize=(300, 200))
    cached = ts.explain_lime(dataset="test", sample_index=1)
    assert copied.options is cached.options  # one tree, the rest copied
    assert copied.table is not cached.table and copied.table.equals(cached.table)
    lime = copied.options
    shap_tree = driver.explain_local_shap(dataset="test", sample_idx=1).options
    assert shap.calls[0][1] == {"dataset": "test", "sample_index": 1, "baseline_sample_size": 100}
    for tree, text in ((lime, "LIME"), (shap_tree, "SHAP")):
        assert tree["title"] == {"text": text, "textStyle": {"fontSize": 15}, "left": "center"}
        assert tree["grid"]["left"] == "5%"
    assert lime["figsize"] == {"width": 300, "height": 200}


def test_effect_of_a_feature_swallows_prints_but_not_errors(ts, capsys):
    effect = Explainability(ts).explain_gloabl_effect(default_feature="x1", chart_id=None)
    assert (effect.options["link_id"], effect.options["chart_id"], effect.options["auto_size"]) == (None, None, False)

    class Failing:
        def explain_pdp(self, **kwargs):
            print("noise")
            raise ValueError("no such feature")

    with pytest.raises(ValueError, match="no such feature"):
        Explainability(Failing()).explain_gloabl_effect(default_feature="zz", chart_id="c")
    assert "noise" not in capsys.readouterr().out


@pytest.mark.parametrize("name, call, suffix", [
    ("VtDecisionTreeClassifier", "interpret_local_tree", None),
    ("VtLogisticRegression", "interpret_local_linear_fi", " (FI)"),
    ("VtReLUDNNClassifier", "interpret_local_linear_fi", " (FI)"),
    ("VtXGBClassifier", "interpret_local_fi", " (FI)"),
    ("", "interpret_local_fi", " (FI)"),
])
def test_local_importance_routes(name, call, suffix):
    stub = StubSuite()
    tree = Explainability(stub, name).interpret_local_fi(dataset="train", sample_idx=3, figsize=(1, 2)).options
    assert stub.calls == [(call, {"sample_index": 3, "dataset": "train"})]
    assert tree["title"]["text"] == "T" + (suffix or "") and tree["grid"]["left"] == "5%"


@pytest.mark.parametrize("name", ["VtDecisionTreeRegressor", "VtElasticNet", "VtLogisticRegression",
                                  "VtReLUDNNRegressor", "VtReLUDNNClassifier"])
def test_no_local_effect_importance_for_trees_linear_models_and_networks(name):
    stub = StubSuite()
    assert Explainability(stub, name).interpret_local_ei() is None and stub.calls == []


def test_mixture_routes_take_one_expert(monkeypatch):
    monkeypatch.setattr(driver_module.mc, "lumeplot_plot", lambda options, **kwargs: "html")
    stub = StubSuite(experts=True)
    driver = Explainability(stub, "VtMoEClassifier")
    chosen = driver.interpret_global_fi(link_id="L", model_idx=1)
    assert (chosen.value, chosen.table, chosen.data, chosen.key) == ("v1", "t1", None, "interpret_fi")
    assert chosen.options["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    assert chosen.options["auto_size"] is False
    record = get_resource(chosen.options["event"]["event_id"])
    record["func"]({"selected": "a"}, record)
    assert stub.calls[-1] == ("interpret_effects", {"features": "a", "dataset": "test"})
    local = driver.interpret_local_ei(model_idx=2)
    assert local.value == {k: "v" + k for k in "012"} and local.options["title"]["text"] == "T (EI)"
    with pytest.raises(KeyError):
        driver.interpret_global_fi(link_id="L", model_idx=5)


def test_network_feature_without_profile():
    stub = StubSuite(profile=False)
    driver = Explainability(stub, "VtReLUDNNClassifier")
    assert driver.interpret_global_effect(chart_id="c", defalut_feature="a").options is None
    record = get_resource(driver.interpret_global_fi(link_id="L").options["event"]["event_id"])
    assert record["func"]({"selected": "a"}, record) == "No llm for this feature"


def test_decision_tree_view_is_returned_unchanged():
    stub = StubSuite()
    result = Explainability(stub, "VtDecisionTreeClassifier").interpret_global_fi(link_id="L", figsize=(5, 5))
    assert stub.calls == [("interpret_global_tree", {})] and result.options == _bars(["a", "b"], "T")


@pytest.fixture(scope="module")
def own_views(ds):
    """Suites over a one-layer ReLU network and a mixture of three experts, fitted for real."""
    from vantor.models import VtMoEClassifier, VtReLUDNNClassifier
    from vantor.testsuite.local_testsuite import LocalTestSuite

    X, y, _ = ds.get_X_y_data("train")
    models = {"VtMoEClassifier": VtMoEClassifier(n_clusters=3, max_depth=2, n_estimators=20)}
    if HAS_TORCH:
        models["VtReLUDNNClassifier"] = VtReLUDNNClassifier(hidden_layer_sizes=(8,), max_epochs=5, n_jobs=1)
    return {name: LocalTestSuite(ds, model=model.fit(X, y)) for name, model in models.items()}


# Per class: the expert the driver is asked for, the suite's tree of that expert, and the
# suite calls that must serve a feature's effect and a sample's own importance.
OWN_VIEWS = [
    pytest.param("VtReLUDNNClassifier", lambda tree: tree,
                 lambda ts, f: ts.interpret_llm_profile(feature=f, dataset="test"),
                 lambda ts: ts.interpret_local_linear_fi(sample_index=2, dataset="test"), None,
                 id="relu", marks=pytest.mark.skipif(not HAS_TORCH, reason="PyTorch is not installed (the torch extra)")),
    pytest.param("VtMoEClassifier", lambda tree: tree["2"],
                 lambda ts, f: ts.interpret_effects(features=f, dataset="test"),
                 lambda ts: ts.interpret_local_fi(sample_index=2, dataset="test"),
                 lambda ts: ts.interpret_local_ei(sample_index=2, dataset="test"), id="moe"),
]


@pytest.mark.parametrize("name, expert, effect_of, local_fi_of, local_ei_of", OWN_VIEWS)
def test_own_views_of_fitted_networks_and_mixtures(own_views, post, name, expert, effect_of, local_fi_of,
                                                   local_ei_of):
    ts = own_views[name]
    driver = Explainability(ts, name)
    importance = driver.interpret_global_fi(link_id="own", model_idx=2, figsize=(300, 200)).options
    assert importance is expert(ts.interpret_fi(dataset="test").options)
    assert importance["series"][0]["data"][-1]["itemStyle"]["color"] == "#ff7f0e"
    assert importance["auto_size"] is False and importance["figsize"] == {"width": 300, "height": 200}
    feature = importance["series"][0]["x_value"][0]
    answer = post(importance["event"]["event_id"], feature)
    assert answer["link_id"] == "own" and "<html" in answer["html"].lower()
    clicked = expert(effect_of(ts, feature).options)
    assert (clicked["link_id"], clicked["auto_size"]) == ("own", False)
    assert clicked["figsize"] == {"width": 300, "height": 200}

    effect = driver.interpret_global_effect(chart_id="fx", defalut_feature="x2", model_idx=2, figsize=(10, 20))
    assert effect.options is expert(effect_of(ts, "x2").options) and effect.options["link_id"] == "fx"

    for _ in range(2):  # a repeated call edits the suite's cached tree again
        local = driver.interpret_local_fi(sample_idx=2, model_idx=2).options
        effects = driver.interpret_local_ei(sample_idx=2, model_idx=2)
    assert local is expert(local_fi_of(ts).options) and local["title"]["text"].count(" (FI)") == 1
    if local_ei_of is None:
        assert effects is None
    else:
        assert effects.options is expert(local_ei_of(ts).options)
        assert effects.options["title"]["text"].count(" (EI)") == 1
