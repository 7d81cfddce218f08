"""FAST interaction strengths of all 1,225 pairs of a 1e5 x 50 table.

Two tasks, each with initial scores: a regression and a binary classification. Printed: our
time split into cleaning, binning, buffer and detector, and beside it the floor of the same
native work (the engine's cuts, discretisation, data-set fill and the detector over every pair,
called directly on prepared arrays), with the ratio of the two; each the median of five runs,
ours and the floor's in turn. The ranking must be the same
as the floor's, which the script checks.

Run: PYTHONPATH=src python benchmarks/bench_measure_interactions.py
"""

import time
from itertools import combinations

import numpy as np

from _report import report, sized
from vantor.models.gaminet.interaction_screening import _measure_interactions as measure
from vantor.models.gaminet.interaction_screening._native import InteractionDetector, Native

N_ROWS = sized(20_000, 100_000)
N_FEATURES = 50
MAX_BINS = 32
PAIRS = 5


def _data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, N_FEATURES))
    signal = X[:, 0] * X[:, 1] + 0.5 * X[:, 2] * X[:, 3] + X[:, 4]
    regression = signal + 0.1 * rng.normal(size=N_ROWS)
    binary = (signal + rng.normal(size=N_ROWS) > 0).astype(np.float64)
    return X, regression, binary, X[:, 4].copy()


def _timed(phases, name, function):
    def run(*args, **kwargs):
        start = time.perf_counter()
        try:
            return function(*args, **kwargs)
        finally:
            phases[name] = phases.get(name, 0.0) + time.perf_counter() - start

    return run


def _ours(X, y, init_score):
    phases = {}
    saved = {name: getattr(measure, name) for name in ("construct_bins", "bin_native_by_dimension", "rank_interactions")}
    for name, label in (("construct_bins", "binning"), ("bin_native_by_dimension", "buffer"),
                        ("rank_interactions", "detector")):
        setattr(measure, name, _timed(phases, label, saved[name]))
    try:
        start = time.perf_counter()
        result = measure.measure_interactions(X, y, init_score=init_score)
        total = time.perf_counter() - start
    finally:
        for name, function in saved.items():
            setattr(measure, name, function)
    phases["cleaning"] = total - sum(phases.values())
    return result, total, phases


def _floor(X, y, init_score, n_classes, objective):
    """The native work alone, on arrays already in the engine's form."""
    native = Native.get_native_singleton()
    start = time.perf_counter()
    columns = [np.ascontiguousarray(X[:, k]) for k in range(N_FEATURES)]
    binned = []
    for col in columns:
        cuts = native.cut_quantile(col, 1, 0, MAX_BINS - 3)
        binned.append((len(cuts) + 3, native.discretize(col, cuts)))
    n_bytes = native.measure_dataset_header(N_FEATURES, 0, 1)
    n_bytes += sum(native.measure_feature(n_bins, False, False, False, bins) for n_bins, bins in binned)
    targets = y.astype(np.int64) if n_classes > 0 else y
    n_bytes += (native.measure_classification_target(n_classes, targets) if n_classes > 0
                else native.measure_regression_target(targets))
    dataset = np.empty(n_bytes, dtype=np.ubyte)
    native.fill_dataset_header(N_FEATURES, 0, 1, dataset)
    for n_bins, bins in binned:
        native.fill_feature(n_bins, False, False, False, bins, dataset)
    if n_classes > 0:
        native.fill_classification_target(n_classes, targets, dataset)
    else:
        native.fill_regression_target(targets, dataset)
    strengths = []
    with InteractionDetector(dataset, None, init_score, False, objective, None) as detector:
        for pair in combinations(range(N_FEATURES), 2):
            strengths.append((detector.calc_interaction_strength(pair, Native.InteractionFlags_Pure, 1048576, 2), pair))
    strengths.sort(reverse=True)
    return [(pair, strength) for strength, pair in strengths], time.perf_counter() - start


def main():
    X, regression, binary, scores = _data()
    for task, y, n_classes, objective in (("regression", regression, -1, "rmse"),
                                          ("binary", binary, 2, "log_loss")):
        # Ours and the floor in turn, the medians of each: a busy moment of the machine then
        # falls on both sides instead of on one run of one side.
        runs = []
        for _ in range(PAIRS):
            ours, total, phases = _ours(X, y, scores)
            floor, floor_time = _floor(X, y, scores, n_classes, objective)
            runs.append((total, phases, floor_time))
        total = float(np.median([run[0] for run in runs]))
        floor_time = float(np.median([run[2] for run in runs]))
        phases = {name: float(np.median([run[1][name] for run in runs])) for name in runs[0][1]}
        same = [pair for pair, _ in ours] == [pair for pair, _ in floor]
        gap = max(abs(a - b) / max(abs(b), 1e-300) for (_, a), (_, b) in zip(ours, floor))
        split = ", ".join(f"{name} {phases[name] * 1000:.0f} ms" for name in ("cleaning", "binning", "buffer", "detector"))
        print(f"{task:<10} ours {total * 1000:7.0f} ms ({split})")
        print(f"{'':<10} native floor {floor_time * 1000:7.0f} ms   ratio {total / floor_time:5.2f}x (target <= 1.1x)")
        report(f"interaction screening, {task} / native floor", total / floor_time, 1.1)
        print(f"{'':<10} same ranking: {same}; largest relative strength gap {gap:.2e}")
        assert same, "the ranking differs from the native floor's"


if __name__ == "__main__":
    main()
