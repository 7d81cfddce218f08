"""Every slice-wise test, of one model or comparing two, lists a feature's segments in edge order:
the rows below the first edge first, those above the last edge after the intervals, and the
missing values last, whichever split the edges were cut on and whichever split holds those rows."""

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtXGBClassifier
from vantor.testsuite.compare.slicing_accuracy import CompareSlicingAccuracy
from vantor.testsuite.compare.slicing_fairness import CompareSlicingFairness
from vantor.testsuite.compare.slicing_overfit import CompareSlicingOverfit
from vantor.testsuite.compare.slicing_reliability import CompareSlicingReliability
from vantor.testsuite.compare.slicing_robustness import CompareSlicingRobustness
from vantor.testsuite.diagnose.slicing_accuracy import SlicingAccuracy
from vantor.testsuite.diagnose.slicing_fairness import SlicingFairness
from vantor.testsuite.diagnose.slicing_overfit import SlicingOverfit
from vantor.testsuite.diagnose.slicing_reliability import SlicingReliability
from vantor.testsuite.diagnose.slicing_robustness import SlicingRobustness

N_TRAIN, N_TEST = 120, 80
# The training rows of "x1" lie in [0, 1]; the test rows of each case reach outside that range.
CASES = {
    "below": dict(test_range=(-0.6, 1.0), train_missing=0, test_missing=0, outer="(-inf, "),
    # the training split has missing values of its own, so its "Missing" must follow "(1.00, inf)"
    "above": dict(test_range=(0.0, 1.6), train_missing=6, test_missing=0, outer=", inf)"),
    "missing": dict(test_range=(-0.3, 1.3), train_missing=0, test_missing=6, outer="Missing"),
}
EDGES = {"x1": [0.0, 0.25, 0.5, 0.75, 1.0]}
GROUPS = {"Sex": {"feature": "sex", "protected": "F", "reference": "M"}}


def _case_data(case):
    rng = np.random.default_rng(7)
    setting = CASES[case]
    x1 = np.r_[rng.uniform(0, 1, N_TRAIN), rng.uniform(*setting["test_range"], N_TEST)]
    x1[: setting["train_missing"]] = np.nan
    x1[N_TRAIN: N_TRAIN + setting["test_missing"]] = np.nan
    frame = pd.DataFrame({"x1": x1, "x2": rng.normal(size=len(x1))})
    frame["y"] = ((np.nan_to_num(x1) + frame.x2 + rng.normal(0, 0.5, len(x1))) > 0.5).astype(int)
    ds = LocalDataSet(name=f"edge-order-{case}")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_train_idx(np.arange(N_TRAIN))
    ds.set_test_idx(np.arange(N_TRAIN, N_TRAIN + N_TEST))
    ds.set_protected_data(pd.DataFrame({"sex": rng.choice(["F", "M"], len(x1))}))
    X, y, _ = ds.get_X_y_data("train")
    models = [VtXGBClassifier(name=name, n_estimators=8, max_depth=depth, n_jobs=1, random_state=0).fit(X, y.ravel())
              for name, depth in (("deep", 3), ("stump", 1))]
    return ds, models


@pytest.fixture(scope="module", params=list(CASES))
def case(request):
    return request.param, *_case_data(request.param)


RELIABILITY = dict(train_dataset="train", test_dataset="test", bins=4, max_depth=2)
ROBUSTNESS = dict(method="precompute", bins=EDGES, n_repeats=2)
RUNS = {
    # edges of the training range given (accuracy, robustness, fairness) or cut on the training split
    "accuracy": (SlicingAccuracy, CompareSlicingAccuracy, dict(method="precompute", bins=EDGES)),
    "overfit uniform": (SlicingOverfit, CompareSlicingOverfit, dict(bins=4)),
    "overfit quantile": (SlicingOverfit, CompareSlicingOverfit, dict(method="quantile", bins=4)),
    "overfit auto-xgb1": (SlicingOverfit, CompareSlicingOverfit, dict(method="auto-xgb1", bins=4, n_estimators=10)),
    "overfit precompute": (SlicingOverfit, CompareSlicingOverfit, dict(method="precompute", bins=EDGES)),
    "reliability": (SlicingReliability, CompareSlicingReliability, RELIABILITY),
    "robustness": (SlicingRobustness, CompareSlicingRobustness, ROBUSTNESS),
    "fairness": (SlicingFairness, CompareSlicingFairness, dict(method="precompute", bins=EDGES, group_config=GROUPS)),
}


def _ranks(segments):
    return [0 if s.startswith("(-inf, ") else 3 if s == "Missing" else 2 if s.endswith(", inf)") else 1
            for s in segments]


def _lower(segment):
    return float(segment[1:].split(",")[0])


def _lists(value):
    """Every list of records in a result's value: per model and per group where it has them."""
    if isinstance(value, list):
        return [value]
    return [records for part in value.values() for records in _lists(part)]


def _charts(options):
    return [options] if "series" in options else [chart for part in options.values() for chart in _charts(part)]


def _ticks(chart):
    bars = [s for s in chart["series"] if s["type"] == "bar"]
    return [point["value"][0] for point in bars[-1]["data"]]


@pytest.mark.parametrize("run", list(RUNS))
@pytest.mark.parametrize("comparing", [False, True], ids=["one model", "two models"])
def test_segments_stand_in_edge_order(case, run, comparing):
    name, ds, models = case
    single, comparison, kwargs = RUNS[run]
    test = comparison(ds, models) if comparing else single(ds, models[0])
    result = test.run(features="x1", **kwargs)
    for records in _lists(result.value):
        segments = [record["Segment"] for record in records]
        assert any(CASES[name]["outer"] in s for s in segments), segments
        assert _ranks(segments) == sorted(_ranks(segments)), segments
        inner = [_lower(s) for s in segments if _ranks([s]) == [1]]
        assert inner == sorted(inner), segments
    for chart in _charts(result.options):
        ticks = _ticks(chart)
        assert _ranks(ticks) == sorted(_ranks(ticks)) and len(ticks) == len(_lists(result.value)[0]), ticks
