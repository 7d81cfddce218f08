"""GLM trees beside LightGBM's linear trees, and the compiled split scan beside its NumPy form.

Ours and LightGBM (`linear_tree=True`) on the same 80/20 splits, both at THREADS threads
(OMP_NUM_THREADS, default 2), fitted in turn, median fit time of REPEATS runs (the single
trees TREE_REPEATS, the classifier CLASSIFIER_REPEATS) and the test score:

- one tree, `VtGLMTreeRegressor(max_depth=3, min_samples_leaf=50)` beside one LightGBM tree of
  the same shape (depth 3, 8 leaves, 50 rows per leaf, learning rate 1), on diabetes and
  BikeSharing: target at most 2x its time;
- `VtGLMTreeClassifier()` beside `LGBMClassifier(linear_tree=True)`, both with their defaults, on
  breast cancer: at most 1.5x one fit (test ROC AUC printed beside);
- the same classifier on three real sets (breast cancer, ISLR's `Default` with `student` coded
  0/1, the Palmer penguins' sex), 5 stratified folds (seed 0; every run fits all five: the
  target is on the mean over the folds, which one fold's AUC misstates either way): the compiled split
  search beside the scikit-learn one it replaces (the same tree searched by refitting
  `LogisticRegression` on every side) and LightGBM. Targets: mean AUC at most 0.002 below the scikit-learn search's, fit
  time (median over the folds) at most 3x LightGBM's; the AUC of every fold is printed. No
  ratio times the scikit-learn search, most of the script's time (the library's own fits):
  its folds, those of the three sets handed out at once, are fitted first, THREADS at a time in
  worker processes of one thread each (its printed time is a worker's), and the timed fits
  follow in turn. The
  unpenalised side fits on breast cancer's raw columns mostly stop at their iteration cap,
  where the iterate is set by rounding (both searches run the same L-BFGS), so the spread of
  the compiled search's mean AUC over COLUMN_ORDERS orders of the same columns is printed
  beside, for scale;
- `VtGLMTreeBoostRegressor()` beside `LGBMRegressor(linear_tree=True)`, defaults, on 2e4 (full:
  1e5) x 20 piecewise-linear rows, diabetes and BikeSharing: at most 1.5x, test R² within 0.02 of
  LightGBM's. The defaults differ: LightGBM grows 100 trees of 31 leaves at learning rate 0.1
  (20 rows a leaf, no penalty) on all rows, ours depth-one trees at learning rate 1 (50 rows a
  leaf, lasso leaves) stopped early on a fifth of the rows. So both ratios are printed again
  with LightGBM at the booster's settings (target at most 3x): 100 rounds at most, learning
  rate 1, two leaves of 50 rows, fitted on the booster's training part and stopped after 6
  rounds without a lower loss on its validation part (our rule; LightGBM then predicts with its
  best round, ours keeps the rounds up to the stop). Even so LightGBM computes less: its leaf
  models take only the features split on along the leaf's path (one, at depth one), ours every
  feature, and it scores splits on histograms of constant leaves where ours scores fitted linear
  sides. On the piecewise rows ours is timed once more with a finer split grid (`n_split_grid=100`,
  `reg_lambda=0.01`) beside LightGBM's defaults, and on BikeSharing with deeper rounds at a smaller rate
  that search every column (`BIKE_SETTING`: the defaults' rounds of depth one add one cut of one
  column each, and the hour's peaks and their change between working days take more; the time
  of that row is printed for scale). Ours and LightGBM are fitted in turn;
- every fit-time row above prints a floor: the time our timed fits spend inside their compiled
  calls (split scans, column orders, the leaves' and sides' fits; median over the same fits)
  over LightGBM's time; what the row takes beyond it is the interpreter's work between the
  calls (the trees' and rounds' bookkeeping, NumPy's steps on the rows);
- the compiled scan of one node (10 features, grid 20) beside the same search in NumPy (the
  regressor's incremental scorer run the Python way): at least 20x.

Run: python benchmarks/bench_glmtree.py   (VANTOR_BENCH_FULL=1 for five repeats and 1e5 rows)
"""

import os
import time
from concurrent.futures import ProcessPoolExecutor
from multiprocessing import get_context

# Before NumPy loads: its BLAS sizes its thread pool once, from this variable.
THREADS = int(os.environ.setdefault("OMP_NUM_THREADS", "2"))

import lightgbm  # noqa: E402
import numpy as np  # noqa: E402
from lightgbm import LGBMClassifier, LGBMRegressor, early_stopping  # noqa: E402
from sklearn.datasets import load_breast_cancer  # noqa: E402
from sklearn.metrics import r2_score, roc_auc_score  # noqa: E402
from sklearn.model_selection import StratifiedKFold, train_test_split  # noqa: E402

from vantor import _native  # noqa: E402
from vantor.models.glmtree.glmtree import VtGLMTreeClassifier, VtGLMTreeRegressor  # noqa: E402
from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostRegressor  # noqa: E402

from _model_data import REGRESSION, breast_cancer, default_rows, penguin_rows, regression  # noqa: E402
from _report import CallClock, median_time, paired_median_times, report, sized  # noqa: E402

REPEATS = sized(3, 5)
TREE_REPEATS = sized(15, 25)
CLASSIFIER_REPEATS = sized(5, 9)
COLUMN_ORDERS = sized(8, 24)
FOLDS = 5  # of the 5 stratified folds, the first FOLDS are fitted
SCAN_ROWS = sized(20000, 100000)
PIECEWISE_ROWS = sized(20000, 100000)


# The compiled calls of the GLM trees' fits: split scans, sorts, leaf and side fits.
COMPILED_CALLS = ("glm_split_scan", "glm_logistic_split_scan", "glm_lasso_leaves", "glm_lasso_leaf",
                  "glm_sort_orders", "glm_node_orders", "glm_child_orders", "glm_split_positions", "lasso_fit",
                  "logistic_fit")


def _paired_with_floor(ours, peer, repeats):
    """The median times of `ours` and `peer` called in turn (`paired_median_times`), and the median
    time those very calls of `ours` spent inside the compiled calls (`COMPILED_CALLS`): the fit's
    floor, its own interpreter work (bookkeeping, NumPy's steps between the calls) left out. The
    clock adds under a microsecond a compiled call to our side."""
    clock = CallClock()
    originals = {name: getattr(_native, name) for name in COMPILED_CALLS}
    spent = []

    def clocked():
        before = clock.seconds
        ours()
        spent.append(clock.seconds - before)

    try:
        for name, original in originals.items():
            setattr(_native, name, clock.wrap(original))
        t_ours, t_peer = paired_median_times(clocked, peer, repeats)
    finally:
        for name, original in originals.items():
            setattr(_native, name, original)
    return t_ours, t_peer, float(np.median(spent))


def _floor_text(compiled, t_peer):
    return f"floor {compiled / t_peer:.2f}: ours' compiled calls alone {compiled:.3f} s"


def _compare(label, ours, peer, split, time_target, repeats, score="R2"):
    # Fits of milliseconds to a fraction of a second: ours and LightGBM fitted in turn, so that
    # a change of the machine's load falls on both sides of the ratio.
    X, Xt, y, yt = split
    t_ours, t_peer, compiled = _paired_with_floor(lambda: ours.fit(X, y), lambda: peer.fit(X, y), repeats)
    if score == "R2":
        s_ours, s_peer = r2_score(yt, ours.predict(Xt)), r2_score(yt, peer.predict(Xt))
    else:
        s_ours = roc_auc_score(yt, ours.predict_proba(Xt)[:, 1])
        s_peer = roc_auc_score(yt, peer.predict_proba(Xt)[:, 1])
    report(f"{label}, fit time / LightGBM {lightgbm.__version__}", t_ours / t_peer, time_target,
           floor=compiled / t_peer,
           detail=f"ours {t_ours:.3f} s {score} {s_ours:.4f}, LightGBM {t_peer:.3f} s {score} {s_peer:.4f}; "
           + _floor_text(compiled, t_peer))


def _piecewise(n, seed=0):
    """Rows whose target is linear in six features with two slope changes (x0 at 0.1, x2 at -0.3)."""
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 20))
    y = (X[:, :6] @ np.array([1.0, -0.5, 0.8, 0.3, -0.2, 0.6])
         + np.where(X[:, 0] > 0.1, 2.0 * X[:, 1], -X[:, 1])
         + np.where(X[:, 2] > -0.3, 1.5 * X[:, 3], 0.5 * X[:, 4])
         + 0.1 * rng.normal(size=n))
    cut = int(0.8 * n)
    return X[:cut], X[cut:], y[:cut], y[cut:]


def _one_tree(name):
    _compare(f"one GLM tree of depth 3, leaves of 50, {name}",
             VtGLMTreeRegressor(max_depth=3, min_samples_leaf=50),
             LGBMRegressor(linear_tree=True, n_estimators=1, max_depth=3, num_leaves=8, min_child_samples=50,
                           learning_rate=1.0, verbose=-1, n_jobs=THREADS),
             regression(name), 2, TREE_REPEATS)


def _classifier():
    _compare("GLM-tree classifier, breast cancer", VtGLMTreeClassifier(),
             LGBMClassifier(linear_tree=True, verbose=-1, n_jobs=THREADS), breast_cancer(), 1.5, CLASSIFIER_REPEATS,
             score="ROC AUC")


class _LibrarySearch(VtGLMTreeClassifier):
    """The same classifier searched without the compiled scan: scikit-learn refits every side."""

    def _split_kernel_applies(self):
        return False


CLASSIFICATION_SETS = {"breast cancer": lambda: load_breast_cancer(return_X_y=True),
                       "ISLR Default": default_rows, "penguins (sex)": penguin_rows}


def _folds_of(X, y):
    return [fold for _, fold in zip(range(FOLDS), StratifiedKFold(5, shuffle=True, random_state=0).split(X, y))]


def _fold_score(make, X, y, train, test):
    """The AUC of `make()` fitted on the fold's training rows, and the fit's time."""
    model = make()
    start = time.perf_counter()
    model.fit(X[train], y[train])
    elapsed = time.perf_counter() - start
    return roc_auc_score(y[test], model.predict_proba(X[test])[:, 1]), elapsed


def _summary(scores):
    # The folds' (AUC, fit time) pairs as the AUCs and the median fit time.
    aucs, times = zip(*scores)
    return np.array(aucs), float(np.median(times))


def _fold_scores(make, X, y):
    """AUC of every one of the first FOLDS of 5 stratified folds and the median fit time, the
    folds fitted in turn."""
    return _summary([_fold_score(make, X, y, train, test) for train, test in _folds_of(X, y)])


def _reference_scores(sets, pool):
    """`_fold_scores` of the scikit-learn search on each of `sets` (name -> (X, y)), the folds of
    all the sets handed to the worker processes of `pool` at once, the longest first: a worker
    free at the end of one set's folds takes the next set's instead of waiting for the other's
    last fold."""
    pending = {name: [pool.submit(_fold_score, _LibrarySearch, X, y, train, test) for train, test in _folds_of(X, y)]
               for name, (X, y) in sets.items()}
    return {name: _summary([fold.result() for fold in folds]) for name, folds in pending.items()}


def _one_thread():
    # A worker of the reference searches: one thread each, the workers side by side on the cores.
    os.environ["VANTOR_NUM_THREADS"] = "1"
    from threadpoolctl import threadpool_limits

    threadpool_limits(1)


def _reference_pool():
    """Worker processes for the scikit-learn search, which no ratio times: its folds (most of the
    script's time, in the library's own fits) are fitted THREADS at a time, with the same AUCs."""
    return ProcessPoolExecutor(THREADS, mp_context=get_context("spawn"), initializer=_one_thread)


def _folds():
    return "5-fold" if FOLDS == 5 else f"{FOLDS} of 5 folds"


def _lightgbm_classifier():
    return LGBMClassifier(linear_tree=True, verbose=-1, n_jobs=THREADS)


def _classifier_folds(name, X, y, library_scores):
    # `library_scores`: the scikit-learn search's, fitted before on its own (its workers would
    # share the cores with the timed fits); the timed fits follow in turn.
    scores = {label: library_scores if make is None else _fold_scores(make, X, y) for label, make in (
        ("compiled", VtGLMTreeClassifier), ("scikit-learn", None), ("LightGBM", _lightgbm_classifier))}
    folds = "; ".join(f"{label} {aucs.mean():.4f} ({' '.join(f'{a:.4f}' for a in aucs)}) {t:.3f} s"
                      for label, (aucs, t) in scores.items())
    (ours, t_ours), (library, _), (_, t_peer) = scores.values()
    report(f"GLM-tree classifier, {name} {X.shape[0]} x {X.shape[1]}, {_folds()} AUC below the scikit-learn search",
           library.mean() - ours.mean(), 0.002, detail=f"mean (folds) fit: {folds}")
    report(f"GLM-tree classifier, {name}, fit time / LightGBM over the folds", t_ours / t_peer, 3,
           detail=f"ours {t_ours:.3f} s, LightGBM {t_peer:.3f} s")
    if name == "breast cancer":
        means = [_fold_scores(VtGLMTreeClassifier, X[:, np.random.default_rng(seed).permutation(X.shape[1])], y)[0]
                 .mean() for seed in range(1, COLUMN_ORDERS)]
        means.append(ours.mean())
        report(f"GLM-tree classifier, {name}: spread of the compiled search's {_folds()} AUC over {COLUMN_ORDERS} "
               "column orders", max(means) - min(means), None,
               detail=f"mean {np.mean(means):.4f}, from {min(means):.4f} to {max(means):.4f}")


class _LightGBMAsTheBooster:
    """LightGBM's linear trees at the booster's settings, fitted and stopped as the booster is."""

    def __init__(self, booster):
        self.booster = booster
        self.model = LGBMRegressor(linear_tree=True, n_estimators=booster.n_estimators,
                                   learning_rate=booster.learning_rate, max_depth=booster.max_depth,
                                   num_leaves=2 ** booster.max_depth, min_child_samples=booster.min_samples_leaf,
                                   verbose=-1, n_jobs=THREADS)

    def fit(self, X, y):
        tr, val = train_test_split(np.arange(len(y)), test_size=self.booster.val_ratio,
                                   random_state=self.booster.random_state)
        self.model.fit(X[tr], y[tr], eval_set=[(X[val], y[val])],
                       callbacks=[early_stopping(self.booster.n_epoch_no_change + 1, verbose=False)])
        return self

    def predict(self, X):
        return self.model.predict(X)


def _boosted_row(label, ours, peer, split, target=1.5):
    # Ours and the peer fitted in turn, so that a change of the machine's load falls on both.
    X, Xt, y, yt = split
    t_ours, t_peer, compiled = _paired_with_floor(lambda: ours.fit(X, y), lambda: peer.fit(X, y), REPEATS)
    s_ours, s_peer = r2_score(yt, ours.predict(Xt)), r2_score(yt, peer.predict(Xt))
    report(f"{label}, fit time / LightGBM {lightgbm.__version__}", t_ours / t_peer, target,
           floor=None if target is None else compiled / t_peer,
           detail=f"ours {t_ours:.3f} s R2 {s_ours:.4f} ({len(ours.estimators_)} trees), "
           f"LightGBM {t_peer:.3f} s R2 {s_peer:.4f}; " + _floor_text(compiled, t_peer))
    return s_peer - s_ours


def _gap_row(label, gap, bound=""):
    report(f"{label}, R2 gap to LightGBM", gap, 0.02, detail=bound)


# The booster's settings that bring its BikeSharing R2 within 0.02 of LightGBM's defaults.
BIKE_SETTING = {"max_depth": 3, "learning_rate": 0.3, "n_epoch_no_change": 10, "n_feature_search": 12}
_BIKE_SETTING_TEXT = ", ".join(f"{key}={value}" for key, value in BIKE_SETTING.items())


def _boosted(name):
    split = _piecewise(PIECEWISE_ROWS) if name == "piecewise" else regression(name)
    label = f"boosted GLM tree, {PIECEWISE_ROWS} x 20 piecewise linear" if name == "piecewise" else \
        f"boosted GLM tree, {name}"
    ours = VtGLMTreeBoostRegressor()
    gap = _boosted_row(label, ours, LGBMRegressor(linear_tree=True, verbose=-1, n_jobs=THREADS), split)
    at_settings = f"{label}, LightGBM at the booster's settings"
    _gap_row(at_settings, _boosted_row(at_settings, ours, _LightGBMAsTheBooster(ours), split, 3))
    bound = ""
    if name == "piecewise":
        # The default 20-point grid puts the cuts at 0.1 and -0.3 near 0.15 and -0.33; a finer
        # grid (and a lighter penalty) places them, at about the same cost.
        finer = f"{label}, ours with n_split_grid=100, reg_lambda=0.01"
        finer_gap = _boosted_row(finer, VtGLMTreeBoostRegressor(n_split_grid=100, reg_lambda=0.01),
                                 LGBMRegressor(linear_tree=True, verbose=-1, n_jobs=THREADS), split)
        _gap_row(finer, finer_gap)
        bound = (f"bound: the defaults' 20-point split grid and penalty 0.1, which miss the cuts; "
                 f"the same booster with n_split_grid=100, reg_lambda=0.01 in this run: gap {finer_gap:.4f}")
    if name == "BikeSharing":
        # Depth-one rounds add one cut of one column a round, so the hour's two daily peaks and
        # their change between working days and the others (most of what LightGBM's 31-leaf
        # trees find) take many rounds; deeper rounds at a smaller rate, whose split search
        # sees every column, find them, at several times the defaults' fit time (printed for
        # scale: the row is there for its R2 gap).
        deeper = f"{label}, ours with {_BIKE_SETTING_TEXT}"
        deeper_gap = _boosted_row(deeper, VtGLMTreeBoostRegressor(**BIKE_SETTING),
                                  LGBMRegressor(linear_tree=True, verbose=-1, n_jobs=THREADS), split, None)
        _gap_row(deeper, deeper_gap)
        bound = (f"bound: the defaults' depth-one rounds at rate 1.0, one cut of one column a round; "
                 f"the same booster with {_BIKE_SETTING_TEXT} in this run: gap {deeper_gap:.4f}")
    _gap_row(label, gap, bound)


class _NumPySearch(VtGLMTreeRegressor):
    """The same regressor searched without the compiled scan."""

    def _split_kernel_applies(self):
        return False


def _scan(n_rows):
    rng = np.random.default_rng(1)
    node_x = rng.normal(size=(n_rows, 10))
    node_y = node_x @ rng.normal(size=10) + np.sin(2 * node_x[:, 0]) + 0.1 * rng.normal(size=n_rows)
    node_sw = np.ones(n_rows)
    features = np.arange(10, dtype=np.int64)
    t_native = median_time(lambda: _native.glm_split_scan(node_x, node_y, node_sw, features, 20, 50), 3)
    rows = _native.glm_split_scan(node_x, node_y, node_sw, features, 20, 50)
    reference = _NumPySearch(min_samples_leaf=50)
    start = time.perf_counter()
    ref_rows = np.vstack([reference._evaluate_split(node_x, node_y, node_sw, 20, f) for f in features])
    t_numpy = time.perf_counter() - start
    same = np.array_equal(rows[:, [0, 1, 5]], ref_rows[:, [0, 1, 5]])
    worst = np.max(np.abs(rows[:, 2:5] - ref_rows[:, 2:5]) / np.abs(ref_rows[:, 2:5]))
    report(f"split scan of one {n_rows}-row node (10 features, grid 20), NumPy / compiled", t_numpy / t_native, 20,
           at_least=True, detail=f"compiled {t_native * 1e3:.1f} ms, NumPy {t_numpy * 1e3:.1f} ms, same splits "
           f"{same}, impurities within {worst:.1e}")


def main():
    print(f"{THREADS} threads on both sides, median of {REPEATS} fits")
    for name in REGRESSION:
        _one_tree(name)
    _classifier()
    sets = {name: rows() for name, rows in CLASSIFICATION_SETS.items()}
    with _reference_pool() as pool:
        library = _reference_scores(sets, pool)
    for name, (X, y) in sets.items():
        _classifier_folds(name, X, y, library[name])
    for name in ("piecewise",) + REGRESSION:
        _boosted(name)
    _scan(SCAN_ROWS)


if __name__ == "__main__":
    main()
