"""The comparison facade: what each operation hands on, and what it keeps per instance."""

import copy

import pytest

import vantor.testsuite.compare.base as base
from vantor.testsuite.compare.base import Comparer
from vantor.utils.helper import hash_list_dict

# Every operation's parameters in declared order with their defaults; "REQ" marks a required one.
REQ = object()
OPERATIONS = {
    "compare_accuracy_table": ("CompareAccuracyTable", dict(train_dataset="train", test_dataset="test", metric=None)),
    "compare_slicing_accuracy": ("CompareSlicingAccuracy", dict(
        features=REQ, dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000, threshold=None)),
    "compare_slicing_overfit": ("CompareSlicingOverfit", dict(
        features=REQ, train_dataset="train", test_dataset="test", metric=None, method="uniform", bins=10,
        n_estimators=1000, threshold=None)),
    "compare_slicing_reliability": ("CompareSlicingReliability", dict(
        features=REQ, train_dataset="test", test_dataset="test", test_size=0.5, method="uniform", bins=10,
        n_estimators=1000, threshold=None, metric="width", alpha=0.1, max_depth=5, random_state=0)),
    "compare_slicing_robustness": ("CompareSlicingRobustness", dict(
        features=REQ, dataset="test", metric=None, method="uniform", bins=10, n_estimators=1000, threshold=None,
        n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1, random_state=0)),
    "compare_robustness": ("CompareRobustness", dict(
        dataset="test", metric=None, n_repeats=10, perturb_features=None, perturb_method="normal", noise_levels=0.1,
        random_state=0)),
    "compare_reliability": ("CompareReliability", dict(
        train_dataset="test", test_dataset="test", test_size=0.5, alpha=0.1, max_depth=5, random_state=0)),
    "compare_resilience": ("CompareResilience", dict(
        dataset="test", method="worst-sample", metric=None, alphas=None, n_clusters=10, random_state=0)),
    "compare_residual_cluster": ("CompareResidualCluster", dict(
        dataset="test", response_type="abs_residual", metric=None, n_clusters=10, cluster_method="ltc",
        kmedoids_method="pam", sample_size=2000, n_estimators=100, max_depth=5, random_state=0, n_repeats=10,
        perturb_features=None, perturb_method="normal", noise_level=0.1, alpha=0.1)),
    "compare_fairness": ("CompareFairness", dict(
        group_config=REQ, favorable_label=1, dataset="test", metric=None, threshold=None)),
    "compare_slicing_fairness": ("CompareSlicingFairness", dict(
        group_config=REQ, features=REQ, favorable_label=1, dataset="test", metric=None, method="uniform", bins=10,
        n_estimators=1000, threshold=None)),
}


@pytest.fixture
def recorder(stand_in):
    """Replaces every comparison class by one that records how it was built and run."""
    calls = []

    def fake(class_name):
        class Recorder:
            def __init__(self, **kwargs):
                calls.append((class_name, "init", kwargs))

            def run(self, **kwargs):
                calls.append((class_name, "run", list(kwargs.items())))
                return object()

        return Recorder

    for class_name, _ in OPERATIONS.values():
        stand_in(getattr(base, class_name), fake(class_name))
    return calls


@pytest.mark.parametrize("operation", list(OPERATIONS))
def test_every_parameter_goes_on_by_keyword_in_declared_order(operation, recorder):
    class_name, parameters = OPERATIONS[operation]
    ds, models = object(), []
    required = {name: ("x1" if name == "features" else hash_list_dict({"g": {}}))
                for name, default in parameters.items() if default is REQ}
    getattr(Comparer(ds, models), operation)(**required)
    expected = [(name, required.get(name, default)) for name, default in parameters.items()]
    assert recorder == [(class_name, "init", {"dataset": ds, "model": models}), (class_name, "run", expected)]
    assert recorder[0][2]["model"] is models


def test_memo_per_spelling_and_per_instance(recorder):
    c = Comparer(object(), [])
    first = c.compare_accuracy_table()
    assert c.compare_accuracy_table() is first
    by_keyword = c.compare_accuracy_table(train_dataset="train")
    assert by_keyword is not first and c.compare_accuracy_table(train_dataset="train") is by_keyword
    assert c.compare_accuracy_table("train") is not by_keyword
    # Equal numbers of different kinds meet one entry.
    ten = c.compare_resilience(n_clusters=10)
    assert c.compare_resilience(n_clusters=10.0) is ten
    assert Comparer(object(), []).compare_accuracy_table() is not first
    runs = [call for call in recorder if call[1] == "run"]
    assert len(runs) == 5


def test_fairness_is_never_kept_and_takes_a_plain_mapping(recorder):
    c = Comparer(object(), [])
    config = {"g": {"feature": "sex", "protected": "F", "reference": "M"}}
    assert c.compare_fairness(config) is not c.compare_fairness(config)
    # The memoised comparisons take the plain mapping and a list as well.
    assert c.compare_slicing_fairness(config, "x1") is c.compare_slicing_fairness(dict(config), "x1")
    assert c.compare_accuracy_table(metric=["MSE", "R2"]) is c.compare_accuracy_table(metric=("MSE", "R2"))
    assert [call[0] for call in recorder if call[1] == "run"] == ["CompareFairness", "CompareFairness",
                                                                 "CompareSlicingFairness", "CompareAccuracyTable"]


def test_a_failing_call_keeps_nothing(stand_in):
    outcomes = [ValueError("boom"), "result"]

    class Flaky:
        def __init__(self, **kwargs):
            pass

        def run(self, **kwargs):
            outcome = outcomes.pop(0)
            if isinstance(outcome, Exception):
                raise outcome
            return outcome

    stand_in(base.CompareAccuracyTable, Flaky)
    c = Comparer(object(), [])
    with pytest.raises(ValueError, match="boom"):
        c.compare_accuracy_table()
    assert c.compare_accuracy_table() == "result" and c.compare_accuracy_table() == "result"


def test_real_comparisons_through_the_facade(reg, groups):
    ds, models = reg
    c = Comparer(ds, models)
    first = c.compare_accuracy_table()
    again = c.compare_accuracy_table(train_dataset="train")
    assert c.compare_accuracy_table() is first and again is not first
    assert again.table.equals(first.table) and again.value == first.value
    assert c.compare_resilience(n_clusters=10.0) is c.compare_resilience(n_clusters=10.0)
    assert c.compare_accuracy_table(metric=["MSE"]) is c.compare_accuracy_table(metric=("MSE",))
    assert list(c.compare_accuracy_table(metric=("R2", "MSE")).options) == ["R2", "MSE"]

    before = copy.deepcopy(groups)
    groups = hash_list_dict(groups)
    sliced = c.compare_slicing_fairness(groups, "x1", bins=4)
    assert c.compare_slicing_fairness(groups, "x1", bins=4) is sliced
    assert groups == before
    assert c.compare_fairness(group_config=groups) is not c.compare_fairness(group_config=groups)
