"""The interpretation dispatcher: one interpretation per dispatcher, forwarding by name, caching."""

import pytest

from vantor.exceptions import ModelNotSupported
from vantor.testsuite.interpret.base import Interpreter
from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree
from vantor.testsuite.interpret.fanova.base import InterpretFANOVA
from vantor.testsuite.interpret.linear_model.base import InterpretLinearModel
from vantor.testsuite.interpret.moe import InterpretMoeFANOVA
from vantor.testsuite.interpret.ombrix.base import InterpretReLUDNN

# operation -> (target method, arguments it must receive when called without any)
OPERATIONS = {
    "get_main_effects": ("get_main_effects", {}),
    "get_interactions": ("get_interactions", {}),
    "interpret_effects": ("run_effects", {"features": None, "dataset": "test", "grid_size": 100}),
    "interpret_ei": ("run_ei", {"dataset": "test"}),
    "interpret_local_ei": ("run_local_ei", {"dataset": "test", "sample_index": 0}),
    "interpret_fi": ("run_fi", {"dataset": "test"}),
    "interpret_local_fi": ("run_local_fi", {"dataset": "test", "sample_index": 0, "centered": True}),
    "interpret_local_linear_fi": ("run_local_linear_fi", {"dataset": "test", "sample_index": 0, "centered": True}),
    "interpret_coef": ("run_coef", {"features": None}),
    "interpret_global_tree": ("run_global_tree", {}),
    "interpret_local_tree": ("run_local_tree", {"dataset": "test", "sample_index": 0}),
    "interpret_llm_summary": ("run_llm_summary", {"dataset": "test"}),
    "interpret_llm_pc": ("run_llm_pc", {"dataset": "test"}),
    "interpret_llm_profile": ("run_llm_profile", {"feature": None, "dataset": "test"}),
    "interpret_llm_violin": ("run_llm_violin", {"dataset": "test"}),
    "interpret_local_moe_weights": ("run_local_moe_weights", {"dataset": "test", "sample_index": 0}),
    "interpret_moe_cluster_analysis": ("run_cluster_analysis", {"dataset": "test", "metric": None}),
}
FANOVA = {"get_main_effects", "get_interactions", "interpret_effects", "interpret_ei", "interpret_local_ei",
          "interpret_fi", "interpret_local_fi"}
SUPPORTED = {
    InterpretFANOVA: FANOVA,
    InterpretLinearModel: FANOVA | {"interpret_coef", "interpret_local_linear_fi"},
    InterpretDecisionTree: {"interpret_global_tree", "interpret_local_tree"},
    InterpretReLUDNN: {"interpret_fi", "interpret_local_linear_fi", "interpret_llm_summary", "interpret_llm_pc",
                       "interpret_llm_profile", "interpret_llm_violin"},
    InterpretMoeFANOVA: {"interpret_effects", "interpret_ei", "interpret_local_ei", "interpret_fi",
                         "interpret_local_fi", "interpret_local_moe_weights", "interpret_moe_cluster_analysis"},
}


class Model:
    """Hands out `interpreter` from `interpret`, counting the calls; fails while `failures` last."""

    def __init__(self, interpreter, failures=0):
        self.interpreter, self.failures, self.asked = interpreter, failures, []

    def interpret(self, dataset):
        self.asked.append(dataset)
        if self.failures:
            self.failures -= 1
            raise RuntimeError("not fitted")
        return self.interpreter


def _recording(cls):
    """An instance of `cls` whose methods that the dispatcher reaches only record their arguments."""
    interpreter = cls.__new__(cls)
    interpreter.calls = []
    for target, _ in OPERATIONS.values():
        if hasattr(cls, target):
            setattr(interpreter, target,
                    lambda target=target, **kwargs: interpreter.calls.append((target, kwargs)) or object())
    return interpreter


@pytest.mark.parametrize("cls", list(SUPPORTED), ids=lambda cls: cls.__name__)
def test_each_interpreter_kind_serves_its_operations(cls):
    interpreter = _recording(cls)
    model = Model(interpreter)
    dispatcher = Interpreter("data", model)
    for operation, (target, expected) in OPERATIONS.items():
        if operation in SUPPORTED[cls]:
            result = getattr(dispatcher, operation)()
            assert interpreter.calls[-1] == (target, expected), operation
            assert getattr(dispatcher, operation)() is result
        else:
            with pytest.raises(ModelNotSupported, match="^Model does not support this function: ") as refused:
                getattr(dispatcher, operation)()
            # The refusal names the missing operation and every one the model offers.
            offered = str(refused.value).split("; it offers ")[1]
            assert f" has no {operation};" in str(refused.value)
            assert set(offered.rstrip(".").split(", ")) >= set(SUPPORTED[cls]), operation
    assert model.asked == ["data"]


def test_moe_average_needs_features_and_forwards_its_defaults():
    interpreter = _recording(InterpretMoeFANOVA)
    setattr(interpreter, "run_effects_moe_average", lambda **kwargs: interpreter.calls.append(kwargs))
    model = Model(interpreter)
    dispatcher = Interpreter("data", model)
    with pytest.raises(TypeError):
        dispatcher.interpret_effects_moe_average()
    assert model.asked == []
    dispatcher.interpret_effects_moe_average("x1")
    assert interpreter.calls[-1] == {"features": "x1", "dataset": "test", "grid_size": 100, "sample_size": 5000,
                                     "random_state": 0}


def test_interpretation_is_asked_once_and_again_after_a_failure():
    model = Model(_recording(InterpretFANOVA), failures=1)
    dispatcher = Interpreter("data", model)
    assert model.asked == []  # building asks nothing
    with pytest.raises(RuntimeError, match="not fitted"):
        dispatcher.interpret_ei()
    assert dispatcher.interpret() is None
    dispatcher.interpret()
    dispatcher.interpret_fi()
    assert model.asked == ["data", "data"]
    # Omitted and explicit defaults are two cache entries, each computed once.
    first, explicit = dispatcher.interpret_ei(), dispatcher.interpret_ei(dataset="test")
    assert first is not explicit and dispatcher.interpret_ei(dataset="test") is explicit
    listed = dispatcher.interpret_effects(features=["x1"])  # a list keys the cache as its tuple
    assert dispatcher.interpret_effects(features=("x1",)) is listed


def test_interpretation_kept_when_the_operation_is_missing_or_nothing_came_back():
    model = Model(_recording(InterpretFANOVA))
    dispatcher = Interpreter("data", model)
    with pytest.raises(ModelNotSupported):
        dispatcher.interpret_global_tree()
    dispatcher.interpret_ei()
    assert model.asked == ["data"]

    empty = Model(None)
    dispatcher = Interpreter("data", empty)
    for _ in range(2):
        with pytest.raises(ModelNotSupported):
            dispatcher.get_main_effects()
    assert empty.asked == ["data"]

    with pytest.raises(AttributeError, match="interpret"):
        Interpreter("data", object()).interpret_fi()


def test_a_depth_refusal_advises_only_where_the_refit_leads():
    # A boosted GLM tree deeper than its interpretation reads: the refit it advises gives the
    # effects, never a global tree, so a global tree is refused as unsupported at any depth.
    import numpy as np

    from vantor.models import VtGLMTreeBoostRegressor

    rng = np.random.default_rng(0)
    X = rng.normal(size=(120, 2))
    y = X[:, 0] + 0.3 * rng.normal(size=120)

    class Data:
        train_x, feature_names, feature_types = X, ["x1", "x2"], ["numerical", "numerical"]

    deep = Interpreter(Data(), VtGLMTreeBoostRegressor(max_depth=3, n_estimators=2, min_samples_leaf=20).fit(X, y))
    with pytest.raises(ValueError, match=r"has max_depth=3, .* Refit it with max_depth=1 \(or less\)"):
        deep.get_main_effects()
    for dispatcher in (deep, Interpreter(Data(), VtGLMTreeBoostRegressor(max_depth=1, n_estimators=2,
                                                                          min_samples_leaf=20).fit(X, y))):
        with pytest.raises(ModelNotSupported, match="has no interpret_global_tree; it offers get_main_effects"):
            dispatcher.interpret_global_tree()
    assert set(dispatcher.get_main_effects()) <= {"x1", "x2"}


def test_a_mixtures_expert_depth_refusal_is_the_mixtures_own_for_each_of_its_operations():
    # Unbounded experts: every operation of the mixture's interpretation is refused for their
    # depth, naming the mixture and its refit; an operation it has at no depth is unsupported.
    import numpy as np
    import pandas as pd

    from vantor import TestSuite
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtMoERegressor

    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(200, 2)), columns=["a", "b"])
    frame["y"] = 2 * frame["a"] + frame["b"] + 0.1 * rng.normal(size=200)
    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Regression")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data("train")
    suite = TestSuite(ds, VtMoERegressor(name="mix", n_clusters=2, n_estimators=3).fit(X, y.ravel()))
    cause = (r"^Does not support max_depth > 2\. The experts of the model 'mix' \(VtMoERegressor\) are "
             r"VtXGBRegressor models with no depth limit, .* Refit 'mix' \(VtMoERegressor\) with max_depth=2 "
             r"\(or less\), which it hands its experts, to interpret it")
    for operation in (lambda: suite.interpret_effects_moe_average("a"), suite.interpret_fi):
        with pytest.raises(ValueError, match=cause):
            operation()
    with pytest.raises(ModelNotSupported, match="has no interpret_coef; it offers interpret_effects, .*"
                                                "interpret_effects_moe_average"):
        suite.interpret_coef()
