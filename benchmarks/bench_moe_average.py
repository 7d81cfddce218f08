"""Gate-weighted average effect of a feature pair (grid 50 x 50, three logistic gates, 5000
rows) against the plain loop a user would write: set the grid values, ask every gate, normalise
per row and average, one grid point at a time. Target: at most half its time, equal numbers. The
row's floor is the gates' own reads (scikit-learn's predict_proba) of the grid's rows inside ours.
The two sides are timed in turn, three times each; the medians are compared.

Run: PYTHONPATH=src OMP_NUM_THREADS=2 python benchmarks/bench_moe_average.py
"""

import time
from collections import OrderedDict

import numpy as np
from sklearn.linear_model import LogisticRegression

from _report import CallClock, report
from vantor.testsuite.interpret.moe import InterpretMoeFANOVA
from vantor.utils.results import ValidationResult

N_ROWS, GRID = 5000, 50


class _Views:
    """An expert's effect views: one interaction surface of x1 and x2 on a fixed grid."""

    def __init__(self, scale, X):
        self.scale, self.X = scale, X

    def get_main_effects(self):
        return ["x1", "x2", "x3"]

    def get_interactions(self):
        return ["x1 & x2"]

    def run_effects(self, features, dataset, grid_size):
        g1 = np.linspace(self.X[:, 0].min(), self.X[:, 0].max(), grid_size)
        g2 = np.linspace(self.X[:, 1].min(), self.X[:, 1].max(), grid_size)
        return ValidationResult(key="e", value={"Value": [g1, g2], "Effect": self.scale * np.outer(g1, g2)})


class _Expert:
    def __init__(self, scale, X):
        self.views = _Views(scale, X)

    def interpret(self, dataset):
        return self.views


class _Data:
    name, feature_names, feature_types = "bench", ["x1", "x2", "x3"], ["numerical"] * 3

    def __init__(self, X):
        self.X = X

    def get_X_y_data(self, dataset="test"):
        return self.X, None, None


class _Model:
    name = "bench-moe"
    gating_features_index_ = [0, 1, 2]

    def __init__(self, X):
        labels = np.argmax(X[:, :3] @ np.random.default_rng(1).normal(size=(3, 3)), axis=1)
        self.estimators_ = OrderedDict((str(c), _Expert(c + 1.0, X)) for c in range(3))
        self.pr_estimators_ = OrderedDict((str(c), LogisticRegression().fit(X, labels == c)) for c in range(3))


def _plain(model, X):
    g1 = np.linspace(X[:, 0].min(), X[:, 0].max(), GRID)
    g2 = np.linspace(X[:, 1].min(), X[:, 1].max(), GRID)
    effects = [expert.views.scale * np.outer(g1, g2) for expert in model.estimators_.values()]
    rows, out = X.copy(), np.empty((GRID, GRID))
    for i in range(GRID):
        for j in range(GRID):
            rows[:, 0], rows[:, 1] = g1[i], g2[j]
            probs = np.column_stack([g.predict_proba(rows)[:, -1] for g in model.pr_estimators_.values()])
            w = (probs / probs.sum(axis=1, keepdims=True)).mean(axis=0)
            out[i, j] = np.dot(w, [e[i, j] for e in effects]) / w.sum()
    return out


def main():
    X = np.random.default_rng(0).normal(size=(N_ROWS, 3))
    model = _Model(X)
    itp = InterpretMoeFANOVA(_Data(X), model)
    # The floor: the gates' own reads of the grid's rows inside ours (scikit-learn's predict_proba).
    # Both sides timed in turn, three times each (medians), so a busy moment falls on both; the
    # reads are those of the run of ours whose time is the median.
    read, runs = LogisticRegression.predict_proba, []
    for _ in range(3):
        reads = CallClock()
        LogisticRegression.predict_proba = reads.wrap(read)
        try:
            start = time.perf_counter()
            ours = itp.run_effects_moe_average(("x1", "x2"), grid_size=GRID).value["Effect"]
            ours_time = time.perf_counter() - start
        finally:
            LogisticRegression.predict_proba = read
        start = time.perf_counter()
        plain = _plain(model, X)
        runs.append((ours_time, time.perf_counter() - start, reads))
    ours_time, _, reads = sorted(runs, key=lambda run: run[0])[1]
    plain_time = sorted(run[1] for run in runs)[1]
    equal = np.allclose(ours, plain, rtol=1e-12, atol=1e-12)
    print(f"pair at grid {GRID}, 3 gates, {N_ROWS:,} rows: ours {ours_time:.2f} s   plain loop {plain_time:.2f} s   "
          f"ratio {ours_time / plain_time:.2f}   equal {equal}")
    assert equal, "the gate-weighted average differs from the plain loop"
    report(f"run_effects_moe_average, grid {GRID} / plain loop", ours_time / plain_time, 0.5,
           detail=f"ours {ours_time:.2f} s, loop {plain_time:.2f} s; floor {reads.seconds / plain_time:.2f}: the "
                  f"gates' own reads of the {GRID * GRID * N_ROWS:,} grid rows inside ours, {reads.seconds:.2f} s",
           floor=reads.seconds / plain_time)


if __name__ == "__main__":
    main()
