"""The tarnel transformers beside the peer a user would pick instead, on 100,000 x 20 float32
rows (10,000 in the default run; the spectral embedding on 5,000), and each compiled kernel
beside its NumPy reference. Every ratio is printed for scale, without a target.

Run: python benchmarks/bench_tarnel.py [products] [geometry] [forests]
Set TARNEL_BENCH_ROWS to change the number of rows.
"""

import os
import statistics
import sys
import time
import tracemalloc
from itertools import combinations

import numpy as np
from scipy.stats import rankdata  # noqa: F401 - keeps SciPy's import time out of the timings

from _report import sized
from vantor import _native
from vantor.data.feature_engineering import tarnel
from vantor.data.feature_engineering.tarnel._common import combination_array

ROWS = int(os.environ.get("TARNEL_BENCH_ROWS", sized(10_000, 100_000)))
COLUMNS = 20
REPEATS = 3


def best(func, repeats=REPEATS):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        func()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def peak_mb(func):
    tracemalloc.start()
    func()
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return peak / 2**20


def report(name, ours, peer, peer_name, repeats=REPEATS):
    t_ours, _ = best(ours, repeats)
    t_peer, _ = best(peer, repeats)
    print(f"{name:<34}{t_ours:>9.3f}{t_peer:>9.3f}{t_ours / t_peer:>8.2f}  {peer_name}")


def header(title):
    print(f"\n== {title}")
    print(f"{'':<34}{'ours s':>9}{'peer s':>9}{'ratio':>8}  peer")


def data(rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    X = (rng.normal(size=(rows, COLUMNS)) @ rng.normal(size=(COLUMNS, COLUMNS)) / 4).astype(np.float32)
    y_class = (X[:, 0] + X[:, 1] ** 2 > 0.5).astype(np.float64)
    y_reg = (X[:, 0] - X[:, 2] + 0.1 * rng.normal(size=rows)).astype(np.float64)
    return X, y_class, y_reg


def _variance_ranked(products, cap):
    return products[:, np.argsort(products.var(axis=0))[-cap:]]


def _numpy_product_variances(X, combos):
    out = np.empty(len(combos), dtype=np.float32)
    for t, combo in enumerate(combos):
        column = X[:, combo[0]] * X[:, combo[1]]
        for c in combo[2:]:
            column = column * X[:, c]
        out[t] = column.var()
    return out


def bench_products(X):
    from sklearn.preprocessing import PolynomialFeatures

    header(f"products, {len(X):,} x {COLUMNS}")
    pairs = PolynomialFeatures(2, interaction_only=True, include_bias=False)
    report("BivectorFeatures()", lambda: tarnel.BivectorFeatures().fit_transform(X),
           lambda: pairs.fit_transform(X), "PolynomialFeatures(2, interaction_only)")
    report("BivectorFeatures(50, variance)",
           lambda: tarnel.BivectorFeatures(50, "variance").fit_transform(X),
           lambda: _variance_ranked(pairs.fit_transform(X)[:, COLUMNS:], 50), "PolynomialFeatures + np.var ranking")
    report("SymmetricBivector()", lambda: tarnel.SymmetricBivector().fit_transform(X),
           lambda: PolynomialFeatures(2, include_bias=False).fit_transform(X), "PolynomialFeatures(2)")
    report("SelectiveBivector(40 pairs)",
           lambda: tarnel.SelectiveBivector(list(combinations(range(COLUMNS), 2))[:40]).fit_transform(X),
           lambda: pairs.fit_transform(X)[:, COLUMNS : COLUMNS + 40], "PolynomialFeatures, columns kept")

    def wedge_peer():
        products = pairs.fit_transform(X)[:, COLUMNS:]
        keep = np.argsort(products.var(axis=0))[-50:]
        X64 = X.astype(np.float64)
        gram = X64.T @ X64
        i, j = np.array(list(combinations(range(COLUMNS), 2)))[keep].T
        a, b, c = gram[i, i], gram[j, j], gram[i, j]
        return products[:, keep] * (np.sqrt(np.maximum(a * b - c * c, 0)) / (np.sqrt(a * b) + 1e-10))

    report("WedgeBivector(50)", lambda: tarnel.WedgeBivector(50).fit_transform(X), wedge_peer,
           "PolynomialFeatures + ranking + Gram weights")
    triples = PolynomialFeatures(3, interaction_only=True, include_bias=False)
    n_pairs = COLUMNS * (COLUMNS - 1) // 2
    report("TripletShape()", lambda: tarnel.TripletShape().fit_transform(X),
           lambda: _variance_ranked(triples.fit_transform(X)[:, COLUMNS + n_pairs :], 50),
           "PolynomialFeatures(3, interaction_only) + np.var ranking", repeats=1)
    quads = combination_array(COLUMNS, 4)
    report("QuadrupletShape()", lambda: tarnel.QuadrupletShape().fit_transform(X),
           lambda: np.prod(X[:, quads[np.argsort(_numpy_product_variances(X, quads))[-30:]]], axis=2),
           "NumPy product columns + np.var ranking", repeats=1)

    header("kernel: product variances (float32 columns, double sums)")
    for k in (2, 3, 4):
        combos = combination_array(COLUMNS, k)
        report(f"product_variances k={k} ({len(combos)})", lambda: _native.product_variances(X, combos),
               lambda: _numpy_product_variances(X, combos), "NumPy product column + var", repeats=1)


def _part_grade_ratio(whitened, triples, scale):
    i, j = np.triu_indices(whitened.shape[1], 1)
    e2 = np.abs(whitened[:, i] * whitened[:, j]).sum(axis=1)
    t = triples.T
    e3 = np.abs(whitened[:, t[0]] * whitened[:, t[1]] * whitened[:, t[2]]).sum(axis=1) * scale
    return (e3 / (e2 + 1e-8)).astype(np.float32)[:, None]


def _part_blade_energies(points, idx, chosen, scale):
    V = points[idx]
    e1 = np.linalg.norm(V, axis=2).sum(axis=1)
    a, b = np.triu_indices(idx.shape[1], 1)
    Va, Vb = V[:, a], V[:, b]
    q = (Va * Va).sum(2) * (Vb * Vb).sum(2) - (Va * Vb).sum(2) ** 2
    e2 = np.sqrt(np.maximum(q, 0.0)).sum(axis=1)
    T = V[:, chosen]
    gram = np.einsum("ntad,ntbd->ntab", T, T)
    e3 = scale * np.sqrt(np.maximum(np.linalg.det(gram), 0.0)).sum(axis=1)
    return np.column_stack([e1, e2, e3])


def bench_geometry(X, y_class, y_reg):
    from sklearn.covariance import EmpiricalCovariance
    from sklearn.decomposition import PCA
    from sklearn.neighbors import KernelDensity

    header(f"rotation, shear, shape, row geometry, {len(X):,} x {COLUMNS}")
    report("RotorWhitening()", lambda: tarnel.RotorWhitening().fit_transform(X),
           lambda: PCA(whiten=True).fit_transform(X), "PCA(whiten=True)")

    def shear_peer():
        cov = np.cov(X, rowvar=False)
        beta = cov / np.diag(cov)
        np.fill_diagonal(beta, 0)
        return X - X @ beta.T

    report("PairwiseShear()", lambda: tarnel.PairwiseShear().fit_transform(X), shear_peer, "NumPy cov + matmul")
    bins = np.searchsorted(np.percentile(y_reg, [20, 40, 60, 80]), y_reg, side="right")

    def contextual_peer():
        out = np.empty(X.shape, dtype=np.float32)
        for b in range(5):
            rows = bins == b
            out[rows] = shear_peer_of(X[rows])
        return out

    def shear_peer_of(part):
        cov = np.cov(part, rowvar=False)
        beta = cov / np.diag(cov)
        np.fill_diagonal(beta, 0)
        return part - part @ beta.T

    report("ContextualShear(n_contexts=5)", lambda: tarnel.ContextualShear(5).fit_transform(X, y_reg),
           contextual_peer, "NumPy cov + matmul per bin")
    ratio = tarnel.GradeRatioShape().fit(X)
    report("GradeRatioShape()", lambda: tarnel.GradeRatioShape().fit_transform(X),
           lambda: _part_grade_ratio(ratio.whitener_.transform(X), ratio.triplet_indices_, ratio.scale_),
           "gathered pair and triple matrices")

    def mahalanobis_peer():
        return np.column_stack([
            np.sqrt(EmpiricalCovariance().fit(X[y_class == c]).mahalanobis(X)) for c in (0.0, 1.0)
        ])

    report("MultiGradeShape()", lambda: tarnel.MultiGradeShape().fit_transform(X, y_class), mahalanobis_peer,
           "EmpiricalCovariance().mahalanobis per class")

    def soft_peer():
        z = -mahalanobis_peer()
        z -= z.max(axis=1, keepdims=True)
        e = np.exp(z)
        return e / e.sum(axis=1, keepdims=True)

    report("ContextShape()", lambda: tarnel.ContextShape().fit_transform(X, y_class), soft_peer,
           "EmpiricalCovariance().mahalanobis + softmax")
    density = tarnel.CoordinationDensity().fit(X)
    report("CoordinationDensity()", lambda: tarnel.CoordinationDensity().fit_transform(X),
           lambda: KernelDensity(kernel="gaussian", bandwidth=density.sigma_).fit(density.X_ref_).score_samples(X),
           "KernelDensity(gaussian) on the same references", repeats=1)

    def phase_peer():
        thresholds = np.percentile(X, np.linspace(0, 100, 5), axis=0).T.astype(np.float32)
        low, span = X.min(axis=0), np.ptp(X, axis=0)
        theta = np.pi * (X - low) / span
        phi = np.pi * (thresholds - low[:, None]) / span[:, None]
        return np.cos(theta[:, :, None] - phi[None]).reshape(len(X), -1)

    report("PhaseEncoder()", lambda: tarnel.PhaseEncoder().fit_transform(X), phase_peer, "NumPy broadcast cosines")

    def kinematics_peer():
        series = X.reshape(len(X), 5, 4)
        v = series[:, 1:] - series[:, :-1]
        s = np.sqrt((v * v).sum(axis=2))
        cos = (v[:, :-1] * v[:, 1:]).sum(axis=2) / (s[:, :-1] * s[:, 1:] + 1e-10)
        return np.hstack([v[:, -1], v[:, -1] - v[:, -2], s.mean(1, keepdims=True), (s * s).sum(1, keepdims=True),
                          cos.mean(1, keepdims=True)])

    report("KinematicsTransformer(5, 4)", lambda: tarnel.KinematicsTransformer(5, 4).fit_transform(X),
           kinematics_peer, "NumPy differences and norms")

    blade = tarnel.BladeSpectrum().fit(X)
    neighbours = blade.nn_.kneighbors(blade.X_train_w_, n_neighbors=11, return_distance=False)
    chosen = np.array(list(combinations(range(11), 3)))[np.random.RandomState(42).choice(165, 50, replace=False)]

    def blade_peer():
        idx = blade.nn_.kneighbors(blade.whitener_.transform(X), n_neighbors=11, return_distance=False)
        return _part_blade_energies(blade.X_train_w_, idx, chosen, 3.3)

    report("BladeSpectrum().transform", lambda: blade.transform(X), blade_peer,
           "kneighbors + vectorised NumPy energies", repeats=1)
    ours_mb = peak_mb(lambda: blade.transform(X))
    peer_mb = peak_mb(blade_peer)
    print(f"{'  peak traced memory, MB':<34}{ours_mb:>9.0f}{peer_mb:>9.0f}{ours_mb / peer_mb:>8.2f}")
    header("kernel: blade energies")
    points = np.ascontiguousarray(blade.X_train_w_)
    report("blade_energies (k=11, 50 triples)", lambda: _native.blade_energies(points, neighbours, chosen, 3.3),
           lambda: _part_blade_energies(points, neighbours, chosen, 3.3), "vectorised NumPy energies", repeats=1)


def _numpy_proximity(a, b, chunk=200):
    K = np.zeros((len(a), len(b)), dtype=np.float32)
    for start in range(0, len(a), chunk):
        K[start : start + chunk] = (a[start : start + chunk, None, :] == b[None]).mean(axis=2)
    return K


def bench_forests(X, y_class, y_reg):
    from catboost import CatBoostClassifier
    from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor
    from sklearn.manifold import SpectralEmbedding

    header(f"forest transformers, {len(X):,} x {COLUMNS}")

    # The leaves of the timed forests of 100 trees, kept for the proximity kernels below.
    leaves_of = {}

    def forest_peer(n_estimators, max_depth, rows=None, y=y_class):
        Xs, ys = (X, y) if rows is None else (X[:rows], y[:rows])
        forest = RandomForestClassifier(n_estimators=n_estimators, max_depth=max_depth, random_state=42, n_jobs=-1)
        leaves_of[n_estimators, max_depth, rows] = forest.fit(Xs, ys).apply(Xs)
        return leaves_of[n_estimators, max_depth, rows]

    report("RFProximityTransformer()", lambda: tarnel.RFProximityTransformer().fit_transform(X, y_class),
           lambda: forest_peer(100, 6), "forest fit + apply", repeats=1)
    report("DirectRSTransformer()", lambda: tarnel.DirectRSTransformer().fit_transform(X, y_class),
           lambda: forest_peer(50, 4), "forest fit + apply", repeats=1)
    report("DirectRSTransformer() regression", lambda: tarnel.DirectRSTransformer().fit_transform(X, y_reg),
           lambda: RandomForestRegressor(n_estimators=50, max_depth=4, random_state=42, n_jobs=-1)
           .fit(X, y_reg).apply(X), "forest fit + apply", repeats=1)
    rows = 5000
    Xs, ys = X[:rows], y_class[:rows]

    def spectral_peer():
        leaves = forest_peer(100, 6, rows)
        K = _native.forest_proximity(leaves, leaves, symmetric=True)
        return SpectralEmbedding(n_components=10, affinity="precomputed", random_state=0).fit_transform(K)

    report("SpectralProximity() 5,000 rows", lambda: tarnel.SpectralProximityTransformer().fit_transform(Xs, ys),
           spectral_peer, "forest + proximity + SpectralEmbedding(precomputed)", repeats=1)

    header("kernel: forest proximity")
    leaves = leaves_of[100, 6, rows]
    report("self 5,000 x 5,000, 100 trees", lambda: tarnel.tree_ops._build_proximity(leaves, leaves),
           lambda: _numpy_proximity(leaves, leaves), "chunked NumPy equality mean", repeats=1)
    all_leaves = leaves_of[100, 6, None]
    landmarks = all_leaves[np.random.RandomState(42).choice(len(X), 50, replace=False)]
    report(f"{len(X):,} rows x 50 landmarks", lambda: tarnel.tree_ops._build_proximity(all_leaves, landmarks),
           lambda: _numpy_proximity(all_leaves, landmarks), "chunked NumPy equality mean", repeats=1)

    header(f"tree rotor and shear, {len(X):,} x {COLUMNS}")

    def catboost_fit(iterations, learning_rate):
        CatBoostClassifier(iterations=iterations, depth=4, learning_rate=learning_rate, verbose=False,
                           random_seed=42, allow_writing_files=False).fit(X, y_class)

    report("TreeRotor()", lambda: tarnel.TreeRotor().fit_transform(X, y_class), lambda: catboost_fit(1, 0.1),
           "CatBoost fit alone")
    report("TreeShear()", lambda: tarnel.TreeShear().fit_transform(X, y_class), lambda: catboost_fit(1, 1.0),
           "CatBoost fit alone")


def main():
    groups = set(sys.argv[1:]) or {"products", "geometry", "forests"}
    X, y_class, y_reg = data()
    print(f"tarnel {tarnel.__version__}: {ROWS:,} rows, {COLUMNS} float32 columns, OMP_NUM_THREADS="
          f"{os.environ.get('OMP_NUM_THREADS', 'unset')}; ratio = ours / peer (best of {REPEATS} or 1 run)")
    if "products" in groups:
        bench_products(X)
    if "geometry" in groups:
        bench_geometry(X, y_class, y_reg)
    if "forests" in groups:
        bench_forests(X, y_class, y_reg)


if __name__ == "__main__":
    main()
