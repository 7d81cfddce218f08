"""What the interaction screening's binning reads of a 1e6 x 20 float64 array.

Ours: ``preclean_X``, ``unify_feature_names`` and one full ``unify_columns`` walk, once with the
screening's own types (15 "continuous", 5 "nominal" columns of 10 values) and once with every type
"auto". Beside it, plain NumPy quantile binning of the same array: per column ``np.quantile`` at 32
levels and ``np.digitize``. Targets: at most 0.25x with the screening's types, at most 1x with "auto".

Run: PYTHONPATH=src python benchmarks/bench_screening_cleaning.py
"""

import time

import numpy as np

from _report import report, sized
from vantor.models.gaminet.interaction_screening._clean_x import (
    preclean_X,
    unify_columns,
    unify_feature_names,
)

N_ROWS = sized(200_000, 1_000_000)
N_CONTINUOUS = 15
N_NOMINAL = 5
REPEATS = 5


def _data():
    rng = np.random.default_rng(0)
    continuous = rng.normal(size=(N_ROWS, N_CONTINUOUS))
    nominal = rng.integers(0, 10, size=(N_ROWS, N_NOMINAL)).astype(np.float64)
    return np.hstack([continuous, nominal])


def _ours(X, types):
    names = [f"x{k}" for k in range(X.shape[1])]
    X, n_samples = preclean_X(X, names, types, X.shape[0])
    names = unify_feature_names(X, names, types)
    for feature_type, col, _, _ in unify_columns(X, [(k, None) for k in range(len(names))], names, types):
        assert len(col) == n_samples, feature_type


def _numpy_binning(X):
    levels = np.linspace(0.0, 1.0, 33)[1:-1]
    for k in range(X.shape[1]):
        cuts = np.quantile(X[:, k], levels)
        np.digitize(X[:, k], cuts)


def _best(fn, *args):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        fn(*args)
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    X = _data()
    screening_types = ["continuous"] * N_CONTINUOUS + ["nominal"] * N_NOMINAL
    auto_types = ["auto"] * X.shape[1]
    peer = _best(_numpy_binning, X)
    print(f"numpy quantile binning            {peer * 1000:8.1f} ms")
    for label, types, target in (("screening types", screening_types, 0.25), ("every type auto", auto_types, 1.0)):
        ours = _best(_ours, X, types)
        print(f"ours, {label:<27} {ours * 1000:8.1f} ms   ratio {ours / peer:5.3f}x (target <= {target}x)")
        report(f"cleaning, {label} / peer", ours / peer, target)


if __name__ == "__main__":
    main()
