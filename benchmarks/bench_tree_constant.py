"""Constant-leaf unwrapping against the libraries' own decompositions, and its kernels.

- XGBoost regressor of 200 trees over 10 features on 100,000 rows (20,000 by default): unwrapping
  (depth 2 through the dispatcher, depth 3 through ``InterpretXGBoot``) plus ``_predict_effect``
  of every effect on the rows, against ``pred_contribs=True``, ``pred_interactions=True`` and SHAP's
  ``TreeExplainer`` values and interaction values (on a tenth of the rows, scaled up; so too
  ``pred_interactions`` in the default run, where it alone would take most of a minute; the two
  interaction decompositions on a twentieth in the default run).
- A depth-2 random forest of 200 trees against ``shap.TreeExplainer``; a depth-2 LightGBM
  against ``predict(pred_contrib=True)``.
- The effect lookup and purification kernels against their NumPy references.

Targets: at most the fastest library decomposition (1x); the kernels at least 10x faster.

Run: THREADS=2 python benchmarks/bench_tree_constant.py
"""

import os
import time

import numpy as np

THREADS = int(os.environ.get("THREADS", "2"))
os.environ["OMP_NUM_THREADS"] = str(THREADS)

import shap  # noqa: E402
from xgboost import DMatrix  # noqa: E402

from _report import FULL, report, sized  # noqa: E402
from vantor import _native  # noqa: E402
from vantor.models.wrappers.builtin.lightgbm import VtLGBMRegressor  # noqa: E402
from vantor.models.wrappers.builtin.randomforest import VtRandomForestRegressor  # noqa: E402
from vantor.models.wrappers.builtin.xgboost import VtXGBRegressor  # noqa: E402
from vantor.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot  # noqa: E402
from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree  # noqa: E402

ROWS, FEATURES, TREES = sized(20_000, 100_000), 10, 200
# The interaction decompositions, linear in the rows and never the fastest peer, are timed on a
# tenth of the rows (a twentieth in the default run) and scaled up.
INTERACTION_SHARE = sized(20, 10)


def _timed(fn):
    start = time.perf_counter()
    result = fn()
    return time.perf_counter() - start, result


def _best(fn, repeats=3):
    return min(_timed(fn)[0] for _ in range(repeats))


def _data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(ROWS, FEATURES))
    y = X[:, 0] * X[:, 1] + np.sin(X[:, 2]) + X[:, 3:].sum(axis=1) + rng.normal(scale=0.1, size=ROWS)
    return X, y


def _unwrap_and_predict(make, model, X):
    names = [f"x{i}" for i in range(X.shape[1])]
    unwrapper = make(model, names, ["numerical"] * X.shape[1])
    unwrapper.fit(X)
    for group in unwrapper.effects_.values():
        for item in group.values():
            unwrapper._predict_effect(item["fidx"], X)


def _line(label, ours, peers):
    fastest = min(peers.values())
    text = ", ".join(f"{name} {t:.2f} s" for name, t in peers.items())
    print(f"{label}: ours {ours:.2f} s; {text}; ours / fastest = {ours / fastest:.2f}")
    report(f"{label} unwrap + effects / fastest library decomposition", ours / fastest, 1.0,
           detail=f"ours {ours:.2f} s; {text}")


def bench_xgboost(X, y):
    for depth, make in ((2, InterpretEnsembleTree), (3, InterpretXGBoot)):
        model = VtXGBRegressor(max_depth=depth, n_estimators=TREES, n_jobs=THREADS).fit(X, y)
        booster = model.get_booster()
        ours, _ = _timed(lambda: _unwrap_and_predict(make, model, X))
        part, few = X[:ROWS // 10], X[:ROWS // INTERACTION_SHARE]
        dm = DMatrix(X)
        interaction_rows, interaction_scale = (dm, 1) if FULL else (DMatrix(few), INTERACTION_SHARE)
        peers = {"pred_contribs": _timed(lambda: booster.predict(dm, pred_contribs=True))[0],
                 "pred_interactions": interaction_scale
                 * _timed(lambda: booster.predict(interaction_rows, pred_interactions=True))[0]}
        explainer = shap.TreeExplainer(booster)
        peers["shap values"] = _timed(lambda: explainer.shap_values(part))[0] * 10
        peers["shap interactions"] = (_timed(lambda: explainer.shap_interaction_values(few))[0]
                                      * INTERACTION_SHARE)
        _line(f"XGBoost depth {depth}", ours, peers)


def bench_forest_and_lightgbm(X, y):
    forest = VtRandomForestRegressor(max_depth=2, n_estimators=TREES, n_jobs=THREADS, random_state=0).fit(X, y)
    ours, _ = _timed(lambda: _unwrap_and_predict(InterpretEnsembleTree, forest, X))
    explainer = shap.TreeExplainer(forest.estimator)
    _line("Random forest depth 2", ours, {"shap values": _timed(lambda: explainer.shap_values(X))[0]})
    lgbm = VtLGBMRegressor(max_depth=2, n_estimators=TREES, n_jobs=THREADS, verbose=-1).fit(X, y)
    ours, _ = _timed(lambda: _unwrap_and_predict(InterpretEnsembleTree, lgbm, X))
    _line("LightGBM depth 2", ours, {"pred_contrib": _timed(lambda: lgbm.estimator.predict(X, pred_contrib=True))[0]})


def bench_kernels():
    rng = np.random.default_rng(1)
    # The kernels keep their full size in every run: they take a fraction of a second.
    X = rng.normal(size=(1_000_000, 4))
    splits = [np.concatenate([[-np.inf], np.sort(rng.normal(size=63)), [np.inf]]) for _ in range(2)]
    values = rng.normal(size=(64, 64))
    inner = np.concatenate([s[1:-1] for s in splits])
    offsets = np.array([0, 63, 126], dtype=np.int64)
    fidx = np.array([0, 1], dtype=np.int64)
    ours = _best(lambda: _native.effect_lookup(X, fidx, inner, offsets, values, True, False, THREADS))
    ref = _best(lambda: values[np.searchsorted(splits[0][1:-1], X[:, 0]), np.searchsorted(splits[1][1:-1], X[:, 1])])
    print(f"Lookup of {len(X):,} rows in a 64 x 64 table: kernel {ours:.3f} s, NumPy {ref:.3f} s, "
          f"speed-up {ref / ours:.1f}x")
    report("effect lookup kernel, speed-up over NumPy", ref / ours, 10.0, at_least=True,
           detail=f"kernel {ours:.3f} s, NumPy {ref:.3f} s")
    table = rng.normal(size=(24, 24, 24))
    weights = np.ones_like(table)

    def reference():
        mat = table.copy()
        for k in range(3):
            moved = np.moveaxis(mat, k, -1)
            w = np.moveaxis(weights, k, -1)
            means = np.empty(moved.shape[:-1])
            for p in np.ndindex(*moved.shape[:-1]):
                means[p] = (w[p] * moved[p]).sum() / w[p].sum()
            mat = mat - np.expand_dims(means, k)

    def kernel():
        mat = table.copy()
        for k in range(3):
            _native.purify_axis(mat, weights, np.zeros(mat.shape[:k] + mat.shape[k + 1:]), k, THREADS)

    ours = _best(kernel)
    ref = _best(reference)
    print(f"Purification pass of a 24^3 table: kernel {ours * 1e3:.2f} ms, slice loop {ref * 1e3:.1f} ms, "
          f"speed-up {ref / ours:.0f}x")
    report("purification kernel, speed-up over the slice loop", ref / ours, 10.0, at_least=True,
           detail=f"kernel {ours * 1e3:.2f} ms, loop {ref * 1e3:.1f} ms")


if __name__ == "__main__":
    X, y = _data()
    bench_kernels()
    bench_xgboost(X, y)
    bench_forest_and_lightgbm(X, y)
