"""The feature-engineering queue on 100,000 x 20 rows (bivector, whitening, density and phase
steps) beside the same transformers in a scikit-learn FeatureUnion with "passthrough".

Targets: the queue at most 2x (it also retypes every column after each step), the transform of
new rows at most 1.3x.

Run: python benchmarks/bench_feature_engineering.py
"""

import numpy as np
import pandas as pd
from sklearn.pipeline import FeatureUnion

from _report import CallClock, paired_median_times, report
from vantor.data.base import DataSetBase
from vantor.data.feature_engineering import base as queue_module
from vantor.data.feature_engineering.base import FeatureEngineering
from vantor.data.feature_engineering.tarnel import BivectorFeatures, CoordinationDensity, PhaseEncoder, RotorWhitening

ROWS, COLUMNS = 100_000, 20


def frame(seed):
    rng = np.random.default_rng(seed)
    values = rng.normal(size=(ROWS, COLUMNS)) @ rng.normal(size=(COLUMNS, COLUMNS)) / 4
    data = pd.DataFrame(values.astype(np.float32), columns=[f"x{i}" for i in range(COLUMNS)])
    data["y"] = (values[:, 0] > 0).astype(float)
    return data


def main():
    train, new = frame(0), frame(1)
    features = [f"x{i}" for i in range(COLUMNS)]
    held = {}

    def fresh_queue():
        # A queue runs on a data set of its own: its run adds the engineered columns to it.
        ds = DataSetBase(name="bench")
        ds.load_dataframe(train)
        queue = FeatureEngineering(ds)
        queue.fe_bivector(features=features)
        queue.fe_whitening(features=features)
        queue.fe_density(features=features)
        queue.fe_phase_encoder(features=features)
        held["ds"], held["queue"] = ds, queue

    union = FeatureUnion([
        ("passthrough", "passthrough"),
        ("bivector", BivectorFeatures(max_features=300, selection="variance")),
        ("whitening", RotorWhitening()),
        ("density", CoordinationDensity()),
        ("phase", PhaseEncoder()),
    ])
    X = train[features].to_numpy(dtype=np.float32)
    # A first call of either side pays what a process pays once (imports, the first touch of the
    # memory its large arrays take), which a later call of the other side would not: each side is
    # called once untimed, then three times in turn, each run of the queue on a fresh data set.
    def run_queue():
        held["queue"].engineer(held["ds"].data)
        held["ran"] = held["queue"]

    fresh_queue()
    run_queue()
    union.fit_transform(X)
    # The meta-information rebuild inside the runs, timed by wrapping it.
    rebuild, repeats = CallClock(), 3
    real_rebuild = queue_module.FeatureEngineering._rebuilt_meta_info
    queue_module.FeatureEngineering._rebuilt_meta_info = rebuild.wrap(real_rebuild)
    try:
        ours, peer = paired_median_times(run_queue, lambda: union.fit_transform(X), repeats=repeats,
                                         prepare=fresh_queue)
    finally:
        queue_module.FeatureEngineering._rebuilt_meta_info = real_rebuild
    rebuilt = rebuild.seconds / repeats
    print(f"{ROWS:,} x {COLUMNS}: bivector, whitening, density, phase steps; ratio = ours / peer")
    print(f"{'engineer (run 4 steps)':<36}{ours:>9.3f}{peer:>9.3f}{ours / peer:>8.2f}  FeatureUnion.fit_transform")
    report("engineer, 4 steps / FeatureUnion.fit_transform", ours / peer, 2.0,
           detail=f"ours {ours:.3f} s, peer {peer:.3f} s, meta-information rebuild {rebuilt:.3f} s")
    print(f"{'  of which meta-information rebuild':<36}{rebuilt:>9.3f}{'':>9}{rebuilt / ours:>8.2f}  share of ours")
    # The new rows go through the steps of the queue's last timed run.
    queue = held["ran"]
    X_new = new[features].to_numpy(dtype=np.float32)
    # One call of either is about a second: the median of three calls in turn keeps a change
    # of the machine's load on both sides.
    ours_t, peer_t = paired_median_times(lambda: queue.transform(new), lambda: union.transform(X_new), repeats=3)
    print(f"{'transform (1e5 new rows)':<36}{ours_t:>9.3f}{peer_t:>9.3f}{ours_t / peer_t:>8.2f}  FeatureUnion.transform")
    report("transform of new rows / FeatureUnion.transform", ours_t / peer_t, 1.3,
           detail=f"ours {ours_t:.3f} s, peer {peer_t:.3f} s")


if __name__ == "__main__":
    main()
