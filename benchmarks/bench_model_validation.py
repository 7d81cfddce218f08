"""What the models' input checks cost at prediction time.

On 1e5 x 20 rows, the checks the public prediction runs first (fitted state, width, column
names, finite values where the model needs them) beside a bare prediction of the same fitted
model without them:

- `VtXGBRegressor(n_estimators=100)`: beside the wrapped `XGBRegressor.predict`;
- `VtXGBClassifier(n_estimators=100)`: beside `XGBClassifier.predict_proba`;
- `VtGLMTreeRegressor(max_depth=3)`: beside its unchecked read-out `get_raw_output`.

Target: the checks cost at most 5 % of the bare prediction. A model that needs finite values
(the GLM tree) has every value of the rows read by its check: one pass over the 16 MB of rows
(`np.einsum("ij->", X)`, the sum the check decides by), timed in turn with the bare prediction
as the checks are, is that row's measured floor. The checks are timed on their own;
the public call (checks plus prediction) is printed beside them, but on a loaded machine the
difference of two such times is noise. Each time is the best of 15 runs, taken in turn with its
counterpart. The size is the same in the default and the full run.

Run: python benchmarks/bench_model_validation.py
"""

import os
import time

# Before NumPy loads: its BLAS sizes its thread pool once, from this variable.
os.environ.setdefault("OMP_NUM_THREADS", "2")

import numpy as np  # noqa: E402

from vantor.models import VtGLMTreeRegressor, VtXGBClassifier, VtXGBRegressor  # noqa: E402
from vantor.models.base import allows_nan  # noqa: E402

from _report import report  # noqa: E402

N_ROWS = 100_000
N_FEATURES = 20
REPEATS = 15
TARGET = 0.05


def _best_of_alternating(*funcs):
    """The best time of each function over runs taken in turn, so all meet the same load."""
    best = [np.inf] * len(funcs)
    for _ in range(REPEATS):
        for position, func in enumerate(funcs):
            start = time.perf_counter()
            func()
            best[position] = min(best[position], time.perf_counter() - start)
    return best


def _data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    y = X[:, :5] @ np.array([1.0, -0.5, 0.8, 0.3, -0.2]) + np.where(X[:, 5] > 0, X[:, 6], 0.0)
    return X, y + 0.1 * rng.normal(size=n)


def _compare(label, model, X, public, bare):
    # The finite check must read every value once: no check of them costs less than that read.
    reads = not allows_nan(model)
    timed = (lambda: model._validate_predict_inputs(X), bare) + ((lambda: np.einsum("ij->", X)),) * reads
    t_checks, t_bare, *t_read = _best_of_alternating(*timed)
    t_public = _best_of_alternating(public, lambda: None)[0]
    floor = t_read[0] / t_bare if reads else None
    read = f", floor: one read of the rows {t_read[0] * 1e3:.2f} ms" if reads else ""
    report(f"{label} checks / bare prediction", t_checks / t_bare, TARGET, floor=floor,
           detail=f"checks {t_checks * 1e3:.2f} ms, bare {t_bare * 1e3:.1f} ms, public call {t_public * 1e3:.1f} ms"
           + read)


def main():
    X, y = _data(N_ROWS)
    labels = (y > np.median(y)).astype(int)
    print(f"{N_ROWS} rows x {N_FEATURES} features, {os.environ['OMP_NUM_THREADS']} threads")
    xgb = VtXGBRegressor(n_estimators=100, max_depth=6, random_state=0).fit(X, y)
    xgb_classifier = VtXGBClassifier(n_estimators=100, max_depth=6, random_state=0).fit(X, labels)
    glm_tree = VtGLMTreeRegressor(max_depth=3, random_state=0).fit(X, y)
    _compare("VtXGBRegressor.predict", xgb, X, lambda: xgb.predict(X), lambda: xgb.estimator.predict(X))
    _compare("VtXGBClassifier.predict_proba", xgb_classifier, X, lambda: xgb_classifier.predict_proba(X),
             lambda: xgb_classifier.estimator.predict_proba(X))
    _compare("VtGLMTreeRegressor.predict", glm_tree, X, lambda: glm_tree.predict(X),
             lambda: glm_tree.get_raw_output(X))


if __name__ == "__main__":
    main()
