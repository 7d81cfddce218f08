"""Routing 1e5 rows to sequential leaf indices beside each library's own leaf prediction.

The translation from raw leaf ids is one gather per tree, so ``extract_regions`` should take at
most 1.2 times the library's leaf call it wraps. CatBoost's indexes already are the sequential
ones, but its report is uint32: its float splits are routed in the compiled core instead, written
straight as int64. The two are timed in alternation, so a
change of the machine's load falls on both, after one untimed call of each; each figure is the
median of 15 runs (9 in the default run).

Run: PYTHONPATH=src python benchmarks/bench_directrs_regions.py
"""

from _report import paired_median_times, report, sized

import catboost as cb
import lightgbm as lgb
import numpy as np
import xgboost as xgb

from vantor.models.directrs.tree_parsers import _get_parser

N_ROWS = sized(100_000, 100_000)
REPEATS = sized(9, 15)


def main():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(N_ROWS, 10))
    y = X[:, 0] * X[:, 1] + X[:, 2]
    models = {
        "xgboost": (xgb.XGBRegressor(n_estimators=100, max_depth=4, n_jobs=2).fit(X[:5000], y[:5000]),
                    lambda m: m.get_booster().predict(xgb.DMatrix(X), pred_leaf=True)),
        "lightgbm": (lgb.LGBMRegressor(n_estimators=100, num_leaves=16, verbose=-1, n_jobs=2).fit(X[:5000], y[:5000]),
                     lambda m: m.predict(X, pred_leaf=True)),
        "catboost": (cb.CatBoostRegressor(iterations=100, depth=4, verbose=0, allow_writing_files=False,
                                          thread_count=2).fit(X[:5000], y[:5000]),
                     lambda m: m.calc_leaf_indexes(X)),
    }
    for name, (model, own) in models.items():
        parser = _get_parser(model)
        parser.parse(model)
        # One untimed call of each side: the first leaf prediction of a process pays what the
        # library does once (XGBoost's took 120-420 ms where the next ones took 80-130 ms), and
        # that fell on whichever side the alternation started with, ours.
        parser.extract_regions(model, X, 100)
        own(model)
        ours, peer = paired_median_times(lambda: parser.extract_regions(model, X, 100), lambda: own(model), REPEATS)
        report(f"{name} extract_regions / leaf prediction", ours / peer, 1.2,
               detail=f"ours {ours * 1e3:.1f} ms, peer {peer * 1e3:.1f} ms, {N_ROWS:,} rows")


if __name__ == "__main__":
    main()
