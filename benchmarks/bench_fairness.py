"""The fairness test and the cut-off trade-off on a 1e6-row binary split with two groups (2e4 rows
by default: fairlearn's loop takes minutes at full size and over a minute at 5e4), beside fairlearn.

- ``MitigateUnFairThresholding.run()`` (20 cut-offs) against a loop over the same cut-offs of
  fairlearn ``MetricFrame`` (selection rate and accuracy) per group, the probabilities predicted
  once (target: at most the peer's time);
- ``FairnessTest.run()``'s measures and KS distances against ``MetricFrame`` (selection rate) per
  group plus ``scipy.stats.ks_2samp`` of the probabilities, with the predictions (target: at most
  the peer's time); its two ECDF charts are timed apart;
- fairlearn's ``ThresholdOptimizer`` fitted on the same rows, for scale only: it searches one
  threshold per group, which the trade-off test does not.

Run: PYTHONPATH=src python benchmarks/bench_fairness.py   (VANTOR_BENCH_FULL=1 for 1e6 rows)
     BENCH_ROWS=100000 ... for a quick check at a reduced size.
"""

import os
import time

import numpy as np
import pandas as pd
from fairlearn.metrics import MetricFrame, selection_rate
from fairlearn.postprocessing import ThresholdOptimizer
from scipy.stats import ks_2samp
from sklearn.linear_model import LogisticRegression
from sklearn.metrics import accuracy_score

import vantor.testsuite.diagnose.fairness as fairness_module
from _report import report, sized
from vantor.data.base import DataSetBase
from vantor.models import VtSKLearnClassifier
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from vantor.testsuite.utils.distance_utils import ecdf

N_ROWS = int(os.environ.get("BENCH_ROWS", sized(20_000, 1_000_000)))
N_TRAIN = 20_000
GROUPS = {
    "Sex": {"feature": "sex", "protected": "F", "reference": "M"},
    "Age": {"feature": "age", "protected": {"lower": 50}, "reference": {"upper": 50, "upper_inclusive": True}},
}


def _data():
    rng = np.random.default_rng(0)
    n = N_TRAIN + N_ROWS
    frame = pd.DataFrame(rng.normal(size=(n, 5)), columns=[f"x{i}" for i in range(5)])
    sex = rng.choice(["F", "M"], size=n)
    age = rng.integers(18, 80, size=n).astype(float)
    frame["x1"] += (sex == "M")
    frame["y"] = (frame.x0 + 0.5 * frame.x1 + 0.02 * (age - 50) + rng.normal(0, 0.5, n) > 0.3).astype(int)
    ds = DataSetBase(name="bench-fair")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_train_idx(np.arange(N_TRAIN))
    ds.set_test_idx(np.arange(N_TRAIN, n))
    ds.set_protected_data(pd.DataFrame({"sex": sex, "age": age}))
    X, y, _ = ds.get_X_y_data("train")
    model = VtSKLearnClassifier(LogisticRegression(), name="logit").fit(X, y.ravel())
    return ds, model


def _timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def _peer_groups(ds):
    """Per group, the fairlearn sensitive feature: "protected", "reference" or "other"."""
    protected = ds.get_protected_data("test")
    sex, age = protected[:, 0], protected[:, 1].astype(float)
    return {"Sex": np.where(sex == "F", "protected", "reference"),
            "Age": np.where(age > 50, "protected", "reference")}


def _peer_thresholding(model, X, y, groups, cutoffs):
    proba = model.predict_proba(X)[:, 1]
    air = {}
    for cutoff in cutoffs:
        decisions = (proba > cutoff).astype(int)
        for name, sensitive in groups.items():
            frame = MetricFrame(metrics={"selection_rate": selection_rate, "accuracy": accuracy_score},
                                y_true=y, y_pred=decisions, sensitive_features=sensitive)
            rates = frame.by_group["selection_rate"]
            air[cutoff, name] = rates["protected"] / rates["reference"]
    return air


def _peer_fairness(model, X, y, groups):
    labels = model.predict(X)
    proba = model.predict_proba(X)[:, 1]
    out = {}
    for name, sensitive in groups.items():
        rates = MetricFrame(metrics=selection_rate, y_true=y, y_pred=labels, sensitive_features=sensitive).by_group
        out[name] = (rates["protected"] / rates["reference"],
                     ks_2samp(proba[sensitive == "reference"], proba[sensitive == "protected"]).statistic)
    return out


def main():
    ds, model = _data()
    X, y, _ = ds.get_X_y_data("test")
    y = y.ravel()
    groups = _peer_groups(ds)
    print(f"{N_ROWS} rows, {len(GROUPS)} groups")

    ours, res = _timed(lambda: MitigateUnFairThresholding(ds, model).run(group_config=GROUPS))
    cutoffs = list(res.value)
    peer, air = _timed(lambda: _peer_thresholding(model, X, y, groups, cutoffs))
    worst = max(abs(res.table["Fairness"].loc[c, g] - air[c, g]) for c, g in air)
    print(f"thresholding, 20 cut-offs   ours {ours:7.2f} s   fairlearn MetricFrame loop {peer:7.2f} s"
          f"   ratio {ours / peer:5.2f}   (largest AIR difference {worst:.1e})")
    report("fairness thresholding, 20 cut-offs / fairlearn MetricFrame loop", ours / peer, 1.0)

    # The measures and distances alone: the ECDF charts are drawn apart below.
    drawn = fairness_module.FairnessTest._visualize_ecdf
    fairness_module.FairnessTest._visualize_ecdf = staticmethod(lambda **kwargs: None)
    try:
        ours, res = _timed(lambda: FairnessTest(ds, model).run(group_config=GROUPS))
    finally:
        fairness_module.FairnessTest._visualize_ecdf = staticmethod(drawn)
    peer, expected = _timed(lambda: _peer_fairness(model, X, y, groups))
    worst = max(max(abs(res.value[g]["fairness_metric"] - expected[g][0]), abs(res.value[g]["distance"] - expected[g][1]))
                for g in expected)
    print(f"fairness measures and KS    ours {ours:7.2f} s   MetricFrame + ks_2samp     {peer:7.2f} s"
          f"   ratio {ours / peer:5.2f}   (largest difference {worst:.1e})")
    report("fairness measures and KS / MetricFrame + ks_2samp", ours / peer, 1.0)

    proba = model.predict_proba(X)[:, 1]

    def charts():
        for record in res.value.values():
            reference, protected = proba[record["reference"] == 1.0], proba[record["protected"] == 1.0]
            (refx, refy), (prox, proy) = ecdf(reference), ecdf(protected)
            FairnessTest._visualize_ecdf(refx, refy, prox, proy, record["distance"], 0.0, "g")

    chart_time, _ = _timed(charts)
    print(f"ECDF charts (apart)         {chart_time:7.2f} s")

    optimizer = ThresholdOptimizer(estimator=model.estimator, constraints="demographic_parity", prefit=True,
                                   predict_method="predict_proba")
    scale, _ = _timed(lambda: optimizer.fit(X, y, sensitive_features=groups["Sex"]))
    print(f"fairlearn ThresholdOptimizer fit (per-group thresholds, for scale) {scale:7.2f} s")


if __name__ == "__main__":
    main()
