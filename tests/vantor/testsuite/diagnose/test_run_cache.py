"""The run cache: each split read and each prediction made once per run, every result unchanged."""

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

from vantor.models import VtSKLearnClassifier
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.compare.accuracy import CompareAccuracyTable
from vantor.testsuite.compare.reliability import CompareReliability
from vantor.testsuite.compare.robustness import CompareRobustness
from vantor.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from vantor.testsuite.diagnose.accuracy import AccuracyTable
from vantor.testsuite.diagnose.reliability import ReliabilityTest
from vantor.testsuite.diagnose.robustness import RobustnessTest
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.testsuite.diagnose.slicing_overfit import SlicingOverfit
from vantor.testsuite.diagnose.slicing_reliability import SlicingReliability
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness
from vantor.models.run_cache import RunCache
from vantor.utils.threads import bounded_threads

# (test, run arguments, feature sliced on housing, on credit); robustness on few repeats.
_SINGLE = [
    (AccuracyTable, {}),
    (SlicingAccuracy, {"features": "FEATURE"}),
    (SlicingAccuracy, {"features": (("FEATURE",), ("OTHER",))}),
    (SlicingOverfit, {"features": "FEATURE"}),
    (SlicingReliability, {"features": "FEATURE"}),
    (SlicingRobustness, {"features": "FEATURE", "n_repeats": 3}),
    (RobustnessTest, {"n_repeats": 3, "noise_levels": (0.1, 0.3)}),
    (ReliabilityTest, {}),
    (ReliabilityTest, {"train_dataset": "train"}),
]
_FEATURES = {"housing": ("MedInc", "HouseAge"), "credit": ("PAY_1", "SEX")}


def _arguments(kwargs, data_name):
    feature, other = _FEATURES[data_name]
    swap = {"FEATURE": feature, "OTHER": other, ("FEATURE",): (feature,), ("OTHER",): (other,)}

    def filled(value):
        if isinstance(value, tuple):
            return tuple(filled(item) for item in value)
        return swap.get(value, value) if isinstance(value, (str, tuple)) else value

    return {key: filled(value) for key, value in kwargs.items()}


def _assert_same(cached, plain):
    if isinstance(plain, dict):
        assert list(cached) == list(plain)
        for key in plain:
            _assert_same(cached[key], plain[key])
    elif isinstance(plain, pd.DataFrame):
        pd.testing.assert_frame_equal(cached, plain, check_exact=True)
    else:
        np.testing.assert_array_equal(cached, plain)


@pytest.fixture(params=["housing", "credit"])
def case(request, housing, regressor, credit, classifier):
    return (request.param, housing, regressor) if request.param == "housing" else (request.param, credit, classifier)


def _counted(monkeypatch, model):
    """Calls of the model's predict and predict_proba from outside (not those of one by the other)."""
    calls = {"predict": 0, "predict_proba": 0}
    inside = []
    for method in calls:
        if hasattr(model, method):
            original = getattr(model, method)

            def counting(X, *args, _original=original, _method=method, **kwargs):
                calls[_method] += not inside
                inside.append(_method)
                try:
                    return _original(X, *args, **kwargs)
                finally:
                    inside.pop()

            monkeypatch.setattr(model, method, counting, raising=False)
    return calls


@pytest.mark.parametrize("test_class, kwargs", _SINGLE, ids=lambda item: getattr(item, "__name__", None))
def test_every_table_equals_that_of_the_uncached_path(monkeypatch, case, test_class, kwargs):
    data_name, dataset, model = case
    arguments = _arguments(kwargs, data_name)
    cached = test_class(dataset=dataset, model=model).run(**arguments)
    with monkeypatch.context() as patch:
        patch.setattr(RunCache, "enabled", False)
        plain = test_class(dataset=dataset, model=model).run(**arguments)
    _assert_same(cached.table, plain.table)
    if test_class is AccuracyTable:
        _assert_same(cached.value, plain.value)
        assert cached.options == plain.options


def test_comparisons_equal_the_uncached_path(monkeypatch, credit, classifier):
    X, y, _ = credit.get_X_y_data("train")
    other = VtSKLearnClassifier(DecisionTreeClassifier(max_depth=3, random_state=0), name="tree").fit(X, y)
    runs = [(CompareAccuracyTable, {}), (CompareRobustness, {"n_repeats": 2}), (CompareReliability, {}),
            (CompareSlicingAccuracy, {"features": "PAY_1"})]
    for comparison, arguments in runs:
        cached = comparison(dataset=credit, model=[classifier, other]).run(**arguments)
        with monkeypatch.context() as patch:
            patch.setattr(RunCache, "enabled", False)
            plain = comparison(dataset=credit, model=[classifier, other]).run(**arguments)
        _assert_same(cached.table, plain.table)


def test_each_prediction_is_made_once_per_split_and_model(monkeypatch, credit, classifier, housing, regressor):
    # The labels come from the probabilities already made: the estimator predicts once per split.
    estimator_calls = _counted(monkeypatch, classifier.estimator)
    AccuracyTable(dataset=credit, model=classifier).run()
    assert estimator_calls["predict_proba"] == 2

    calls = _counted(monkeypatch, classifier)
    AccuracyTable(dataset=credit, model=classifier).run()
    # Seven metrics and three charts per split, from one response of each kind per split.
    assert calls == {"predict": 2, "predict_proba": 2}

    calls = _counted(monkeypatch, regressor)
    SlicingOverfit(dataset=housing, model=regressor).run(features="MedInc")
    assert calls["predict"] == 2
    calls["predict"] = 0
    # A second run computes afresh: nothing is kept between runs.
    SlicingReliability(dataset=housing, model=regressor).run(features="MedInc")
    SlicingReliability(dataset=housing, model=regressor).run(features="MedInc")
    assert calls["predict"] == 2

    # Two models compared: each predicts once per split.
    from sklearn.base import clone

    twin = clone(classifier)
    twin.name = "rfc-2"
    twin.fit(*credit.get_X_y_data("train")[:2])
    calls, twin_calls = _counted(monkeypatch, classifier), _counted(monkeypatch, twin)
    CompareAccuracyTable(dataset=credit, model=[classifier, twin]).run()
    assert calls["predict_proba"] == 2 and twin_calls["predict_proba"] == 2


def test_cached_predictions_are_read_only(credit, classifier):
    cache = RunCache(credit)
    X, _, _ = cache.data("test")
    proba = cache.predict_proba(classifier, X)
    assert cache.predict_proba(classifier, X) is proba
    with pytest.raises(ValueError):
        proba[0, 0] = 0.5
    # Inputs a test derives itself are predicted afresh.
    assert cache.predict_proba(classifier, X.copy()) is not proba


def test_a_predict_override_is_called_not_derived_from_the_probabilities(credit, classifier):
    class Contrary(VtSKLearnClassifier):
        def predict(self, X, calibration=True):
            return np.asarray(self.classes_)[np.argmin(self.predict_proba(X, calibration=calibration), axis=1)]

    X, y, _ = credit.get_X_y_data("train")
    contrary = Contrary(DecisionTreeClassifier(max_depth=3, random_state=0), name="contrary").fit(X, y)
    cache = RunCache(credit)
    X, _, _ = cache.data("test")
    cache.predict_proba(contrary, X)
    np.testing.assert_array_equal(cache.predict(contrary, X), contrary.predict(X))
    # The classifiers' own predict is still taken from the probabilities the run holds.
    cache.predict_proba(classifier, X)
    np.testing.assert_array_equal(cache.predict(classifier, X), classifier.predict(X))


def test_a_run_override_gets_the_runs_cache_and_thread_bound(monkeypatch, housing, regressor):
    seen = {}

    class OwnTable(AccuracyTable):
        @one_cache_per_run
        def run(self, **kwargs):
            with bounded_threads(10 ** 6) as limit:
                seen["cache"], seen["bound"] = self._cache, limit
            # The run it overrides shares the cache rather than opening another.
            result = super().run(**kwargs)
            seen["same cache"] = self._cache is seen["cache"]
            return result

    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    test = OwnTable(dataset=housing, model=regressor)
    result = test.run()
    assert isinstance(seen["cache"], RunCache) and seen["bound"] == 1 and seen["same cache"]
    assert test._cache is None
    _assert_same(result.table, AccuracyTable(dataset=housing, model=regressor).run().table)


def _load_every_test():
    import importlib
    import pkgutil

    import vantor.testsuite

    for module in pkgutil.walk_packages(vantor.testsuite.__path__, "vantor.testsuite."):
        importlib.import_module(module.name)


def _unmarked_runs(classes):
    return {cls.__name__ for cls in classes if "run" in vars(cls) and not getattr(vars(cls)["run"], "one_cache_per_run", False)}


def test_every_test_classs_run_carries_the_run_mark(package_classes):
    _load_every_test()
    classes = package_classes(TestBase)
    assert AccuracyTable in classes and not _unmarked_runs(classes)

    class Unmarked(AccuracyTable):
        def run(self, **kwargs):
            return super().run(**kwargs)

    assert _unmarked_runs([Unmarked]) == {"Unmarked"}


def test_slicing_overfit_frees_the_training_rows_before_it_reads_the_test_rows(monkeypatch, housing, regressor):
    import gc
    import weakref

    read, held, train_alive = housing.get_X_y_data, {}, []

    def recording(dataset="main"):
        if dataset == "test":
            gc.collect()
            train_alive.append(held["train"]() is not None)
        out = read(dataset)
        held[dataset] = weakref.ref(out[0])
        return out

    monkeypatch.setattr(housing, "get_X_y_data", recording)
    plain = SlicingOverfit(dataset=housing, model=regressor).run(features="MedInc")
    assert train_alive == [False]
    monkeypatch.setattr(RunCache, "release", lambda self, split: None)
    kept = SlicingOverfit(dataset=housing, model=regressor).run(features="MedInc")
    _assert_same(kept.table, plain.table)
    assert train_alive == [False, True]


def test_the_columns_a_test_reads_index_as_the_full_rows(credit):
    names = list(credit.all_feature_names)
    read = (names[3], names[0])
    full = credit.get_data(dataset="test", active_sample=True, features=read)
    some = RunCache(credit).frame("test", read)
    assert some.shape == full.shape and len(some) == len(full) and some.dtype == full.dtype
    rows = np.array([5, 0, 2])
    for key in [(slice(None), 3), (slice(None), [0, 3]), (rows, 0), (slice(None), -len(names))]:
        np.testing.assert_array_equal(some[key], full[key])
    np.testing.assert_array_equal(some[rows][:, 3], full[rows][:, 3])
    with pytest.raises(IndexError, match="not read"):
        some[:, 1]


def test_the_most_probable_class_is_argmaxs_on_ties_and_missing_values():
    from vantor.models.run_cache import most_probable

    rng = np.random.default_rng(3)
    two = rng.random((500, 2))
    two[::5, 1] = two[::5, 0]  # ties: the first column
    two[::7, 0] = np.nan  # a missing first value: the first column
    two[::11, 1] = np.nan  # a missing second value alone: the second
    two[3] = [np.inf, np.inf]
    two[4] = [-np.inf, 0.5]
    cases = [two, two.astype(np.float32), np.asfortranarray(two), two[::2], rng.random((40, 3)),
             rng.integers(0, 3, (40, 2)), np.empty((0, 2))]
    for proba in cases:
        expected = np.argmax(proba, axis=1)
        found = most_probable(proba)
        assert found.dtype == expected.dtype
        np.testing.assert_array_equal(found, expected)
