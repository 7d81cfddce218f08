"""Explainers beside the library calls they wrap, on the same rows, grids, seeds and functions.

- partial dependence (one feature, one pair) and permutation importance on 1e5 rows x 20
  features (2e4 rows in the default run, the pair's on the first half of their test rows), an
  XGBoost classifier (target ratio <= 1.0);
- the H-statistic on 5 features, 5000 rows, grid 10, beside a plain NumPy loop (<= 1.1);
- Kernel SHAP of one row with 500 background rows, 10 features (<= 1.1).
Each figure is the median of 5 runs (3 in the default run, where the H-statistic runs once),
ours and the peer's called in turn; Kernel SHAP's of 9 (7 in the default run), a call of a
sixth of a second whose single runs beside a load move by more than its margin. The partial
dependence rows' floor is 1: the explainer runs scikit-learn's `partial_dependence` itself on
the same arguments; so is the SHAP row's: the explainer runs the library's `KernelExplainer`
itself on the same model and row with as many background rows (drawn with its own seed), the
same work for any 500 rows of 10 features (its coalitions are all 1,022 of them, enumerated).

Run: PYTHONPATH=src python benchmarks/bench_explain.py
"""

import copy

import numpy as np
import pandas as pd
import shap
from sklearn.inspection import partial_dependence, permutation_importance

from _report import paired_median_times, report, sized
from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtXGBClassifier
from vantor.testsuite.explain.base import Explainer

REPEATS = sized(3, 5)
SHAP_REPEATS = sized(7, 9)
# Test rows of the pair's partial dependence (all of them in a full run): its 20 x 20 grid
# predicts them 400 times on either side, where ours runs the peer's call itself, so the ratio
# holds on fewer rows (0.97-1.03 on 10,000 and on 5,000).
PAIR_ROWS = sized(5_000, None)


def _setup(rows, n_features):
    rng = np.random.default_rng(0)
    names = [f"x{i}" for i in range(n_features)]
    frame = pd.DataFrame(rng.normal(size=(rows, n_features)), columns=names)
    frame["y"] = (frame.x0 + frame.x1 * frame.x2 + rng.normal(0, 0.5, rows) > 0).astype(int)
    ds = LocalDataSet(name="bench-explain")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split(test_ratio=0.5)
    X, y, _ = ds.get_X_y_data("train")
    model = VtXGBClassifier(n_estimators=50, max_depth=4, n_jobs=2).fit(X, y.ravel())
    return ds, model


def _with_test_rows(ds, rows):
    """A copy of `ds` whose test split is its first `rows` test rows (all of them for None)."""
    twin = copy.deepcopy(ds)
    twin.set_test_idx(np.asarray(ds.test_idx)[:rows])
    return twin


def _report(name, ours, peer, target, repeats=REPEATS, wraps_peer=False):
    ours, peer = paired_median_times(ours, peer, repeats)
    detail = f"ours {ours:.3f} s, peer {peer:.3f} s"
    if wraps_peer:  # ours calls the peer itself on the same arguments: it cannot go under it
        detail += "; floor 1: the explainer runs the peer's call itself" + (
            f", its own work {(ours - peer) * 1e3:.0f} ms" if ours > peer else "")
    report(name, ours / peer, target, detail=detail, floor=1.0 if wraps_peer else None)


def main():
    ds, model = _setup(sized(20_000, 200_000), 20)
    X, y, _ = ds.get_X_y_data("test")
    for label, features, cols, data in (("pdp one feature", "x0", [0], ds),
                                        ("pdp pair", ("x0", "x1"), [0, 1], _with_test_rows(ds, PAIR_ROWS))):
        rows = data.get_X_y_data("test")[0]
        _report(label, lambda: Explainer(data, model).explain_pdp(features=features, sample_size=None),
                lambda: partial_dependence(model, rows, cols, grid_resolution=20, percentiles=(0, 1),
                                           response_method="auto", kind="average"), 1.0, wraps_peer=True)
    _report("pfi", lambda: Explainer(ds, model).explain_pfi(sample_size=None),
            lambda: permutation_importance(model, X, y.ravel(), n_repeats=10, random_state=0), 1.0)

    ds, model = _setup(10_000, 5)
    X, _, _ = ds.get_X_y_data("test")

    def numpy_loop():
        def pd_of(cols, grids):
            out = np.empty([len(g) for g in grids])
            for index in np.ndindex(*out.shape):
                Z = X.copy()
                for c, g, k in zip(cols, grids, index):
                    Z[:, c] = g[k]
                out[index] = model.predict_proba(Z)[:, 1].mean()
            return out

        grids = [np.linspace(X[:, c].min(), X[:, c].max(), 10) for c in range(5)]
        m = model.predict_proba(X)[:, 1].mean()
        curves = [pd_of([c], [grids[c]]) - m for c in range(5)]
        for i in range(5):
            for j in range(i + 1, 5):
                joint = pd_of([i, j], [grids[i], grids[j]]) - m
                np.sum((joint - curves[i][:, None] - curves[j][None, :]) ** 2) / np.sum(joint ** 2)

    # Seconds a side at about half its target ratio: one run of each in the default run.
    _report("hstatistic", lambda: Explainer(ds, model).explain_hstatistic(), numpy_loop, 1.1, sized(1, REPEATS))

    ds, model = _setup(4_000, 10)
    X, _, _ = ds.get_X_y_data("test")
    train, _, _ = ds.get_X_y_data("train")
    np.random.seed(0)
    background = shap.maskers.Independent(train, max_samples=500).data
    names = np.array(ds.feature_names)
    _report("shap", lambda: Explainer(ds, model).explain_shap(),
            lambda: shap.KernelExplainer(model=model.predict_proba, data=background,
                                         feature_names=names).shap_values(X[0], silent=True), 1.1,
            SHAP_REPEATS, wraps_peer=True)


if __name__ == "__main__":
    main()
