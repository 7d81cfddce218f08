"""The test suite: construction and checks, forwarding to its four facades, and result caching."""

import copy
import inspect

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import ComparisonNotEnable, EmptyDataset, EmptyModel, ModelNotSupported
from vantor.testsuite import local_testsuite
from vantor.testsuite.compare.base import Comparer
from vantor.testsuite.diagnose.base import Diagnoser
from vantor.testsuite.explain.base import Explainer
from vantor.testsuite.interpret.base import Interpreter
from vantor.testsuite.local_testsuite import LocalTestSuite

EMPTY_DATASET = ("Dataset cannot be empty. Set the dataset using set_dataset or load registered dataset using "
                 "load_dataset.")
EMPTY_MODEL = "Model cannot be empty. Set the model using set_model or load registered model using load_model."
NO_COMPARISON = "Please enable model comparison by running the compare_models function."

FACADES = {"diagnoser": Diagnoser, "explainer": Explainer, "interpreter": Interpreter, "comparer": Comparer}
GROUPS = {"sex": {"feature": "sex", "protected": "F", "reference": "M"}}

# What each operation makes hashable; every other argument reaches the facade as given.
HASHABLE = {
    "diagnose_slicing_accuracy": ("features", "bins"),
    "diagnose_slicing_overfit": ("features", "bins"),
    "diagnose_slicing_reliability": ("features", "bins"),
    "diagnose_slicing_robustness": ("features", "bins", "perturb_features", "noise_levels"),
    "diagnose_slicing_fairness": ("group_config", "features", "bins"),
    "diagnose_robustness": ("perturb_features", "noise_levels"),
    "diagnose_fairness": ("group_config",),
    "diagnose_mitigate_unfair_thresholding": ("group_config", "proba_cutoff"),
    "diagnose_mitigate_unfair_binning": ("group_config", "bins"),
    "explain_hstatistic": ("features",),
    "interpret_effects": ("features",),
    "interpret_coef": ("features",),
    "compare_accuracy_table": ("metric",),
    "compare_slicing_accuracy": ("bins",),
    "compare_slicing_overfit": ("bins",),
    "compare_slicing_reliability": ("bins",),
    "compare_slicing_robustness": ("bins", "perturb_features", "noise_levels"),
    "compare_slicing_fairness": ("group_config", "bins"),
    "compare_robustness": ("perturb_features", "noise_levels"),
    "compare_fairness": ("group_config",),
}


def _facade_of(operation):
    if operation.startswith("diagnose_"):
        return "diagnoser"
    if operation.startswith("explain_"):
        return "explainer"
    if operation.startswith("compare_"):
        return "comparer"
    return "interpreter"


def _operations():
    return [name for name in vars(LocalTestSuite)
            if name.startswith(("diagnose_", "explain_", "interpret_", "compare_"))
            or name in ("get_main_effects", "get_interactions")]


def _public(cls):
    return {name for name in vars(cls) if not name.startswith("_") and name != "interpret"}


def _data(n=300, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame({"x1": rng.uniform(0, 1, n).round(3), "x2": rng.normal(0, 1, n)})
    frame["y"] = (2 * frame.x1 + frame.x2 + rng.normal(0, 0.5, n) > 1).astype(int)
    ds = LocalDataSet(name="suite-data")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5, random_state=0)
    ds.set_protected_data(pd.DataFrame({"sex": rng.choice(["F", "M"], n)}))
    return ds


@pytest.fixture(scope="module")
def fitted():
    from vantor.models import VtXGBClassifier

    ds = _data()
    X, y, _ = ds.get_X_y_data("train")
    models = [VtXGBClassifier(name=f"xgb{depth}", n_estimators=20, max_depth=depth, n_jobs=1, random_state=0)
              .fit(X, y.ravel()) for depth in (1, 2)]
    return ds, models


class _Recorder:
    """Stands in for a facade: every method records its name and arguments and returns a new object."""

    def __init__(self, kind, calls, dataset, model):
        self.kind, self.calls, self.dataset, self.model = kind, calls, dataset, model

    def __getattr__(self, operation):
        def record(*args, **kwargs):
            assert not args, "the suite passes everything by name"
            self.calls.append((self.kind, operation, kwargs))
            return object()

        return record


@pytest.fixture
def recorded(monkeypatch, fitted):
    """A suite over recording facades; the list collects (facade, operation, arguments)."""
    calls = []
    for kind, cls in FACADES.items():
        monkeypatch.setattr(local_testsuite, cls.__name__,
                            lambda dataset, model, kind=kind: _Recorder(kind, calls, dataset, model))
    ds, models = fitted
    return LocalTestSuite(ds, models[0], models=models, name="recorded"), calls


def _required(operation):
    values = {"group_config": GROUPS, "features": "x1"}
    signature = inspect.signature(getattr(LocalTestSuite, operation))
    return {p.name: values[p.name] for p in signature.parameters.values() if p.default is inspect.Parameter.empty
            and p.kind is p.POSITIONAL_OR_KEYWORD and p.name != "self"}


def test_every_facade_operation_has_a_suite_operation_with_its_parameters():
    operations = _operations()
    for kind, cls in FACADES.items():
        assert _public(cls) == {op for op in operations if _facade_of(op) == kind}, kind
    for operation in operations:
        ours = inspect.signature(getattr(LocalTestSuite, operation)).parameters
        theirs = inspect.signature(getattr(FACADES[_facade_of(operation)], operation)).parameters
        defaults = {name: p.default for name, p in ours.items()}
        expected = {name: p.default for name, p in theirs.items()}
        if operation == "interpret_effects":
            assert defaults.pop("grid_size") == 200 and expected.pop("grid_size") == 100
        assert defaults == expected, operation


@pytest.mark.parametrize("operation", _operations())
def test_operation_forwards_every_argument_by_name(recorded, operation):
    suite, calls = recorded
    required = _required(operation)
    result = getattr(suite, operation)(**required)
    kind, name, kwargs = calls[-1]
    assert (kind, name) == (_facade_of(operation), operation)
    signature = inspect.signature(getattr(LocalTestSuite, operation))
    expected = {p.name: p.default for p in signature.parameters.values()
                if p.name != "self" and p.kind is p.POSITIONAL_OR_KEYWORD}
    expected.update(required)
    assert kwargs == expected and list(kwargs) == list(expected)
    assert result is not None
    for argument in HASHABLE.get(operation, ()):
        original = {"group_config": {"g": {"feature": "sex"}}, "bins": {"x1": [0, 0.5, 1]}}.get(argument, ["x1", "x2"])
        given = copy.deepcopy(original)
        getattr(suite, operation)(**dict(required, **{argument: given}))
        handed = calls[-1][2][argument]
        assert handed == original and handed is not given and isinstance(hash(handed), int)
        assert given == original


def test_results_come_back_unchanged_and_further_options_travel_as_named_arguments(recorded):
    suite, calls = recorded
    suite.diagnose_residual_interpret(learning_rate=0.3, subsample=0.5)
    assert calls[-1][2] == {"dataset": "test", "n_estimators": 100, "max_depth": 2, "learning_rate": 0.3,
                            "subsample": 0.5}
    suite.interpret_llm_profile()
    assert calls[-1][2] == {"feature": None, "dataset": "test"}
    suite.compare_slicing_reliability("X1")
    assert calls[-1][2]["train_dataset"] == "test" and calls[-1][2]["metric"] == "width"


def test_construction_and_the_two_checks(fitted):
    ds, models = fitted
    bare = LocalTestSuite()
    assert bare.name == bare.experiment_name == "testsuite"
    with pytest.raises(EmptyDataset, match="^" + EMPTY_DATASET.replace(".", r"\.") + "$"):
        bare.diagnose_accuracy_table()
    with pytest.raises(EmptyDataset):
        LocalTestSuite(None, models[0]).get_main_effects()
    with pytest.raises(ComparisonNotEnable, match="^" + NO_COMPARISON + "$"):
        LocalTestSuite(ds, models[0]).compare_accuracy_table()
    with pytest.raises(EmptyModel, match="^" + EMPTY_MODEL.replace(".", r"\.") + "$"):
        LocalTestSuite(ds, models=models).explain_pfi()
    for wrong in ("x", ds.data, np.zeros((2, 2))):
        with pytest.raises(TypeError, match=r"^TestSuite only accepts a DataSet object as dataset\.$"):
            LocalTestSuite(wrong)
    # A wrong call is refused before the checks look at the data set.
    with pytest.raises(TypeError):
        bare.diagnose_fairness()
    with pytest.raises(TypeError):
        bare.explain_pfi(sample=3)
    with pytest.raises(TypeError):
        bare.interpret_effects_moe_average()
    with pytest.raises(TypeError):
        bare.compare_slicing_accuracy()
    first, second = LocalTestSuite(name=None), LocalTestSuite(name=None)
    assert first.name is None
    assert first.experiment_name != second.experiment_name
    for suite in (first, second):
        assert suite.experiment_name.startswith("testsuite-") and len(suite.experiment_name) == 18
        int(suite.experiment_name[-8:], 16)


def _bare_estimators(ds):
    from sklearn.linear_model import LinearRegression, LogisticRegression
    from sklearn.pipeline import make_pipeline
    from sklearn.preprocessing import StandardScaler
    from xgboost import XGBClassifier

    X, y, _ = ds.get_X_y_data("train")
    return {"a pipeline": (make_pipeline(StandardScaler(), LogisticRegression()).fit(X, y.ravel()), "Classifier"),
            "a classifier": (LogisticRegression().fit(X, y.ravel()), "Classifier"),
            "a regressor": (LinearRegression().fit(X, y.ravel()), "Regressor"),
            "a library's own estimator": (XGBClassifier(n_estimators=2, n_jobs=1).fit(X, y.ravel()), "Classifier")}


def test_a_bare_scikit_learn_estimator_is_refused_naming_its_wrapper(fitted):
    from vantor.models import VtSKLearnClassifier
    from vantor.testsuite.diagnose.accuracy import AccuracyTable

    ds, models = fitted
    for case, (estimator, kind) in _bare_estimators(ds).items():
        told = rf"got a scikit-learn style {type(estimator).__name__}: .*VtSKLearn{kind}\(estimator"
        for make in (lambda: LocalTestSuite(ds, estimator), lambda: LocalTestSuite(ds, models=[models[0], estimator]),
                     lambda: LocalTestSuite(ds, models[0]).set_model(estimator),
                     lambda: AccuracyTable(dataset=ds, model=estimator)):
            with pytest.raises(TypeError, match=told):
                make()
    # The way the message names: the wrapper fitted on the training rows is tested as any model.
    X, y, _ = ds.get_X_y_data("train")
    pipeline = _bare_estimators(ds)["a pipeline"][0]
    wrapped = VtSKLearnClassifier(pipeline, name="my-model").fit(X, y.ravel())
    table = LocalTestSuite(ds, wrapped).diagnose_accuracy_table().table
    assert np.isfinite(table.to_numpy(dtype=float)).all()


def test_facades_follow_the_setters(recorded, fitted):
    suite, calls = recorded
    ds, models = fitted
    assert suite.get_dataset() is ds and suite.get_model() is models[0]
    suite.set_dataset(None)
    with pytest.raises(EmptyDataset):
        suite.diagnose_accuracy_table()
    suite.compare_accuracy_table()  # the comparer built earlier stays
    assert calls[-1][:2] == ("comparer", "compare_accuracy_table")
    late = LocalTestSuite(None, models[1])
    late.set_dataset("anything")  # stored unchecked
    assert late.get_dataset() == "anything"
    late.diagnose_accuracy_table()
    assert calls[-1][:2] == ("diagnoser", "diagnose_accuracy_table")


def test_list_arguments_share_one_cached_result(fitted, stand_in):
    from vantor.testsuite.diagnose import base

    class Slicing:
        def __init__(self, dataset, model):
            pass

        def run(self, **params):
            return params

    stand_in(base.SlicingAccuracy, Slicing)
    ds, models = fitted
    suite = LocalTestSuite(ds, models[0])
    features = ["x1"]
    sliced = suite.diagnose_slicing_accuracy(features=features)
    assert suite.diagnose_slicing_accuracy(features=["x1"]) is sliced and features == ["x1"]
    assert suite.diagnose_slicing_accuracy(features=["x2"]) is not sliced


def test_cached_results_on_a_fitted_model(fitted):
    ds, models = fitted
    suite = LocalTestSuite(ds, models[0], models=models)
    table = suite.diagnose_accuracy_table()
    assert suite.diagnose_accuracy_table("train") is table
    assert suite.diagnose_accuracy_table(train_dataset="train", test_dataset="test", metric=None) is table
    assert suite.diagnose_accuracy_table(metric=["AUC"]) is suite.diagnose_accuracy_table(metric=("AUC",))
    assert suite.diagnose_accuracy_table(metric=("AUC",)).value.keys() == {"AUC"}
    assert suite.compare_accuracy_table(metric=["AUC"]) is suite.compare_accuracy_table(metric=["AUC"])
    assert suite.compare_fairness(GROUPS) is not suite.compare_fairness(GROUPS)
    assert suite.compare_slicing_fairness(GROUPS, "x1") is suite.compare_slicing_fairness(GROUPS, "x1")
    compared = suite.compare_accuracy_table()
    suite.set_model(models[0])
    assert suite.diagnose_accuracy_table() is not table
    assert suite.compare_accuracy_table() is not compared


@pytest.mark.parametrize("operation, given", [
    ("diagnose_accuracy_table", {}),
    ("diagnose_residual_analysis", {"features": "x2"}),
    ("diagnose_resilience", {"metric": "AUC"}),
    ("diagnose_robustness", {}),
    ("diagnose_slicing_accuracy", {"features": "x1", "bins": 5}),
    ("diagnose_fairness", {"group_config": GROUPS}),
    ("explain_pfi", {"n_repeats": 2}),
    ("explain_pdp", {"features": "x1"}),
    ("explain_ale", {"features": "x1", "grid_resolution": 5}),
    ("compare_accuracy_table", {}),
])
def test_a_result_records_every_argument_of_its_call_with_the_defaults(fitted, operation, given):
    ds, models = fitted
    suite = LocalTestSuite(ds, models[0], models=models)
    result = getattr(suite, operation)(**given)
    bound = inspect.signature(getattr(LocalTestSuite, operation)).bind(suite, **given)
    bound.apply_defaults()
    expected = {name: value for name, value in bound.arguments.items() if name != "self"}
    assert dict(result.inputs) == expected


def test_interpretation_through_the_suite(fitted, monkeypatch):
    ds, models = fitted
    model = models[1]
    asked = []
    original = type(model).interpret
    monkeypatch.setattr(type(model), "interpret", lambda self, dataset: asked.append(dataset) or original(self, dataset))
    suite = LocalTestSuite(ds, model)
    effects = suite.interpret_effects(features="x1")
    assert effects.inputs["grid_size"] == 200
    assert suite.interpret_fi() is suite.interpret_fi("test")
    assert set(suite.get_main_effects()) <= {"x1", "x2"}
    with pytest.raises(ModelNotSupported, match="^Model does not support this function: "):
        suite.interpret_global_tree()
    with pytest.raises(ModelNotSupported):
        suite.interpret_llm_summary()
    assert asked == [ds]
    suite.set_model(model)
    suite.interpret_ei()
    assert asked == [ds, ds]


def test_documentation_comes_from_the_work_behind_each_operation():
    from vantor.testsuite.compare.residual_cluster import CompareResidualCluster
    from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
    from vantor.testsuite.interpret.moe import InterpretMoeFANOVA

    assert LocalTestSuite.diagnose_slicing_fairness.__doc__ == SlicingFairness.run.__doc__
    assert LocalTestSuite.compare_residual_cluster.__doc__ == CompareResidualCluster.run.__doc__
    assert LocalTestSuite.interpret_moe_cluster_analysis.__doc__ == InterpretMoeFANOVA.run_cluster_analysis.__doc__
    assert " ".join(LocalTestSuite.__doc__.split()).startswith(
        "A comprehensive model evaluation and analysis toolkit that provides methods for explaining, diagnosing, "
        "comparing, and interpreting machine learning models.")


def test_results_go_with_the_facades_that_memoised_them(fitted):
    # A memo refers to its facade: without the release, the results of a replaced facade or of
    # a suite let go would wait for the cyclic collector.
    import gc
    import weakref

    ds, models = fitted
    suite = LocalTestSuite(ds, models[0], models=models)
    gc.disable()
    try:
        replaced = [weakref.ref(suite.diagnose_accuracy_table()), weakref.ref(suite.compare_accuracy_table())]
        suite.set_model(models[1])
        assert [ref() for ref in replaced] == [None, None]
        kept = weakref.ref(suite.diagnose_accuracy_table())
        assert suite.diagnose_accuracy_table() is kept()
        del suite
        assert kept() is None
    finally:
        gc.enable()
