"""The fairness test and the cut-off trade-off on a 1e6-row binary split with two groups (2e4 rows
by default: fairlearn's loop takes minutes at full size and over a minute at 5e4), beside fairlearn.

- ``MitigateUnFairThresholding.run()`` (20 cut-offs) against a loop over the same cut-offs of
  fairlearn ``MetricFrame`` (selection rate and accuracy) per group, the probabilities predicted
  once (target: at most the peer's time);
- ``FairnessTest.run()``'s measures and KS distances against ``MetricFrame`` (selection rate) per
  group plus ``scipy.stats.ks_2samp`` of the probabilities, with the predictions (target: at most
  the peer's time); its two ECDF charts are timed apart;
- fairlearn's ``ThresholdOptimizer`` fitted on the same rows, for scale only: it searches one
  threshold per group, which the trade-off test does not;
- the fairness test's costs beyond its arithmetic on 10,000 HMDA-like test rows (race, ethnicity,
  sex and age as protected columns, five groups, a logistic regression): ``FairnessTest.run()``
  beside the arithmetic it cannot skip, timed in turn in one process - the model's probabilities,
  the group rates and AIR, each group's distributions, the points of its chart and its KS
  statistic and exact p-value (SciPy's lattice count, which the chart's title shows; its time is
  printed apart). Target: under 5 ms beyond that arithmetic. Its floor, measured in the same run:
  the charts' points made as the Python number lists their options hold, and freed.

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
from _report import median_time, paired_median_times, report, sized
from vantor.data.base import DataSetBase
from vantor.models import VtSKLearnClassifier
from vantor.testsuite.diagnose.fairness import FairnessTest
from vantor.testsuite.diagnose.mitigate_unfair_thresholding import MitigateUnFairThresholding
from vantor.testsuite.utils.curves import reduce_steps
from vantor.testsuite.utils.distance_utils import ecdf
from vantor.testsuite.utils.fairness_utils import calculate_metric, parse_group_config, protected_rows
from vantor.utils.distances import ks_test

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
    return _fitted("bench-fair", frame, "y", N_TRAIN, pd.DataFrame({"sex": sex, "age": age}))


def _fitted(name, frame, target, n_train, protected):
    """A classification data set of `frame` (its first `n_train` rows the training split, the rest
    the test split) with its protected columns, and a logistic regression fitted on it."""
    ds = DataSetBase(name=name)
    ds.load_dataframe(frame)
    ds.set_target(target)
    ds.set_task_type("Classification")
    ds.set_train_idx(np.arange(n_train))
    ds.set_test_idx(np.arange(n_train, len(frame)))
    ds.set_protected_data(protected)
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnClassifier(LogisticRegression(), name="logit").fit(X, y.ravel())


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


HMDA_GROUPS = {
    "Black": {"feature": "race", "protected": "Black", "reference": "White"},
    "Asian": {"feature": "race", "protected": "Asian", "reference": "White"},
    "Hispanic": {"feature": "ethnicity", "protected": "Hispanic", "reference": "Not Hispanic"},
    "Female": {"feature": "sex", "protected": "Female", "reference": "Male"},
    "Older": {"feature": "age", "protected": {"lower": 62, "lower_inclusive": True}, "reference": {"upper": 62}},
}


def _hmda_like(n_test=10_000, n_train=4_000):
    """A mortgage-application data set of HMDA's shape: five numeric features, whether the loan
    is denied, and race (a few missing), ethnicity, sex and age (a few missing) as protected columns."""
    rng = np.random.default_rng(0)
    n = n_train + n_test
    race = rng.choice(["White", "Black", "Asian", "Native", None], n, p=[0.6, 0.15, 0.15, 0.05, 0.05])
    age = rng.integers(18, 90, n).astype(float)
    age[rng.random(n) < 0.02] = np.nan
    frame = pd.DataFrame({"loan": rng.gamma(3, 60, n), "income": rng.gamma(2, 40, n), "dti": rng.uniform(0, 60, n),
                          "ltv": rng.uniform(30, 100, n), "term": rng.choice([180.0, 360.0], n)})
    frame["denied"] = (frame.loan / frame.income / 4 + frame.dti / 40 + rng.normal(0, 0.5, n)
                       + 0.2 * (race == "Black") > 1.6).astype(int)
    protected = pd.DataFrame({"race": race, "ethnicity": rng.choice(["Hispanic", "Not Hispanic"], n, p=[0.2, 0.8]),
                              "sex": rng.choice(["Female", "Male"], n), "age": age})
    return _fitted("bench-hmda", frame, "denied", n_train, protected)


def fixed_costs():
    """Median seconds of the test's run, of its arithmetic alone and of the exact KS p-values in it."""
    ds, model = _hmda_like()
    X, y, _ = ds.get_X_y_data("test")
    y = y.ravel()
    weights = FairnessTest(ds, model).run(group_config=HMDA_GROUPS).value

    def arithmetic():
        proba = model.predict_proba(X)
        labels = np.asarray(model.classes_)[np.argmax(proba, axis=1)]
        for record in weights.values():
            calculate_metric(metric="AIR", y=y, prediction=labels, protected=record["protected"],
                             reference=record["reference"], favorable_label=1)
            reference, protected = proba[record["reference"] == 1.0, 1], proba[record["protected"] == 1.0, 1]
            for sample in (reference, protected):
                reduce_steps(ecdf(sample)[1])
            ks_test(reference, protected)

    samples = [(model.predict_proba(X)[record["reference"] == 1.0, 1], model.predict_proba(X)[record["protected"] == 1.0, 1])
               for record in weights.values()]

    def p_values():
        for reference, protected in samples:
            ks_test(reference, protected)

    curves = [(ecdf(reference), ecdf(protected)) for reference, protected in samples]

    def charts():
        # Drawn together, as the run draws them.
        FairnessTest._visualize_ecdfs({f"g{i}": dict(refx=refx, refy=refy, prox=prox, proy=proy, metric_score=0.1,
                                                     p_value=0.5, group_name="g")
                                       for i, ((refx, refy), (prox, proy)) in enumerate(curves)})

    steps = [[(x[kept], y[kept]) for x, y in pair for kept in [reduce_steps(y)]] for pair in curves]

    def point_lists():
        # What the charts' options hold of their points, as Python lists: each line's numbers
        # paired into its [x, y] points and, on the axes, the last line's x and y values (lists
        # of the same numbers).
        for pair in steps:
            for x, y in pair:
                xs, ys = x.tolist(), y.tolist()
                list(map(list, zip(xs, ys)))
            list(xs), list(ys)

    repeats = 15
    run, alone = paired_median_times(lambda: FairnessTest(ds, model).run(group_config=HMDA_GROUPS), arithmetic,
                                     repeats=repeats)
    def reductions():
        # The steps' reduction each chart makes of its lines, which the arithmetic holds.
        for pair in curves:
            for _, y in pair:
                reduce_steps(y)

    parts = {"the five ECDF charts": median_time(charts, repeats=repeats) - median_time(reductions, repeats=repeats),
             "the groups' parsing": median_time(lambda: parse_group_config(protected_rows(ds, "test"),
                                                                           ds.protected_feature_names, HMDA_GROUPS),
                                                repeats=repeats)}
    parts["of the charts, their points as the options' lists"] = median_time(point_lists, repeats=repeats)
    return run, alone, median_time(p_values, repeats=repeats), parts


def main():
    run, alone, p_values, parts = fixed_costs()
    charts, parsing = parts["the five ECDF charts"], parts["the groups' parsing"]
    points = parts["of the charts, their points as the options' lists"]
    report("fairness test on 10,000 HMDA-like rows, five groups: ms beyond its arithmetic", (run - alone) * 1e3, 5.0,
           floor=points * 1e3,
           detail=f"run {run * 1e3:.1f} ms, its arithmetic {alone * 1e3:.1f} ms, of which the exact KS p-values "
                  f"{p_values * 1e3:.1f} ms; beyond it: "
                  + ", ".join(f"{name} {seconds * 1e3:.1f} ms" for name, seconds in parts.items())
                  + f", the rest {(run - alone - charts - parsing) * 1e3:.1f} ms"
                  + f"; floor {points * 1e3:.1f} ms: the charts' points as the Python number lists their options "
                    "are, made and freed (about 20,000 [x, y] pairs of the steps and the axes' values), the format's "
                    "own cost. The charts (beyond the reduction of their steps, which the arithmetic holds): "
                    "each chart's two steps filled into a copy of one line chart's tree taken once (lumeplot's "
                    "LineStencil), beside their points the axes' limits, rounded side by side for the five charts; "
                    "the parsing: text columns compared by "
                    "codes found once per held column, number ranges by their arrays; the rest: the bar chart "
                    "(filled into a bar stencil), the test's set-up, its labels' coding and table, and the result "
                    "freed")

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
    drawn = fairness_module.FairnessTest._visualize_ecdfs
    fairness_module.FairnessTest._visualize_ecdfs = staticmethod(lambda curves: dict.fromkeys(curves))
    try:
        ours, res = _timed(lambda: FairnessTest(ds, model).run(group_config=GROUPS))
    finally:
        fairness_module.FairnessTest._visualize_ecdfs = staticmethod(drawn)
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
