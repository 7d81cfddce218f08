"""A user's data on the road from the data set to test results: a "no"/"yes" target, a date
column and a text category. Every test scores the same as on the copy whose target is 0/1."""

import importlib.util

import numpy as np
import pandas as pd
import pytest
from sklearn.tree import DecisionTreeClassifier

import vantor
from vantor.data.utils.loading import load_builtin_data
from vantor.models import VtGAMINetClassifier, VtSKLearnClassifier, VtXGBClassifier

# GAMI-Net joins the road where PyTorch is installed.
HAS_TORCH = importlib.util.find_spec("torch") is not None
MODELS = ("xgb", "gaminet", "tree") if HAS_TORCH else ("xgb", "tree")
GAMINET = dict(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), max_epochs=(2, 2, 2),
               mlp_sample_size=50, n_jobs=1, interact_num=2, random_state=0)

GROUPS = {"gender": {"feature": "Gender", "protected": 0, "reference": 1}}
CALLS = [
    ("diagnose_accuracy_table", {}),
    ("diagnose_slicing_accuracy", {"features": "Balance"}),
    ("diagnose_reliability", {}),
    ("diagnose_robustness", {"n_repeats": 2}),
    ("diagnose_robustness", {"metric": "ACC", "n_repeats": 2}),
    ("diagnose_slicing_robustness", {"features": "Region", "n_repeats": 2}),
    ("diagnose_slicing_reliability", {"features": "Opened"}),
    ("explain_pfi", {"n_repeats": 2}),
    ("explain_ale", {"features": "Balance"}),
    ("diagnose_residual_analysis", {"features": "Balance"}),
    ("diagnose_residual_cluster", {}),
    ("diagnose_weakness_region", {}),
    ("diagnose_resilience", {}),
    ("diagnose_fairness", {"group_config": GROUPS}),
    ("diagnose_slicing_fairness", {"features": "Balance", "group_config": GROUPS}),
    ("diagnose_mitigate_unfair_binning", {"group_config": GROUPS}),
]
COMPARISONS = [("compare_slicing_accuracy", {"features": "Balance"}), ("compare_reliability", {}),
               ("compare_residual_cluster", {}), ("compare_fairness", {"group_config": GROUPS})]


def _frame(labels):
    frame = load_builtin_data("SimuCredit").iloc[:600].reset_index(drop=True)
    rng = np.random.default_rng(0)
    frame.insert(0, "Opened", pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 900, 600), unit="D"))
    frame.insert(1, "Region", rng.choice(["north", "south", "east"], 600))
    frame["Status"] = np.asarray(labels)[frame["Status"].to_numpy()]
    return frame


def _road(labels):
    ds = vantor.DataSet(name="credit")
    ds.load_dataframe(_frame(labels))
    ds.set_random_split(random_state=0)
    ds.set_protected_data(ds.raw_data[["Gender"]])
    with pytest.raises(ValueError, match="^The feature 'Opened' holds dates, and models take numbers"):
        ds.get_X_y_data("train")
    ds.set_inactive_features(["Opened"])
    ds.encode_categorical(features=["Region"], method="ordinal")
    ds.preprocess()
    zoo = vantor.ModelZoo(ds, name="text-labels")
    zoo.add_model(VtXGBClassifier(name="xgb", max_depth=2, n_estimators=20, random_state=0))
    if HAS_TORCH:
        zoo.add_model(VtGAMINetClassifier(name="gaminet", **GAMINET))
    zoo.add_model(VtSKLearnClassifier(DecisionTreeClassifier(max_depth=3, random_state=0), name="tree"))
    zoo.train_all(silent=True)
    models = [zoo.get_model(name) for name in zoo.list_model_names()]
    results = {}
    for model in models:
        suite = vantor.TestSuite(ds, model)
        for position, (call, kwargs) in enumerate(CALLS):
            results[model.name, position] = getattr(suite, call)(**kwargs)
    suite = vantor.TestSuite(ds, models=models)
    for call, kwargs in COMPARISONS:
        results[call] = getattr(suite, call)(**kwargs)
    return ds, models, results


@pytest.fixture(scope="module")
def roads():
    return _road([0, 1]), _road(["no", "yes"])


def test_text_labels_are_the_model_classes(roads):
    _, (ds, models, _) = roads
    assert ds.task_type == "Classification" and ds.target_feature_type == "categorical"
    assert [list(model.classes_) for model in models] == [["no", "yes"]] * len(MODELS)


@pytest.mark.parametrize("key", [(name, position) for name in MODELS for position in range(len(CALLS))]
                         + [call for call, _ in COMPARISONS], ids=str)
def test_every_result_equals_the_one_of_the_coded_copy(roads, key):
    (_, _, coded), (_, _, text) = roads
    ours, theirs = text[key], coded[key]
    if isinstance(theirs.table, dict):
        assert ours.table.keys() == theirs.table.keys()
        for name in theirs.table:
            pd.testing.assert_frame_equal(ours.table[name], theirs.table[name])
    else:
        pd.testing.assert_frame_equal(ours.table, theirs.table)
    if key[1:] == (0,):
        # The accuracy table scores finite numbers, not the NaN of a failed conversion.
        assert np.isfinite(ours.table.to_numpy(dtype=float)).all()
