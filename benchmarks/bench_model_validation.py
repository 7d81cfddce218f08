"""What the models' input checks cost at prediction time.

On 1e5 x 20 rows, the public `predict` (fitted-state, width, column-name and value checks, then
the prediction) beside a bare prediction of the same fitted model without the checks:

- `VtXGBRegressor(n_estimators=100)`: `predict` beside the wrapped `XGBRegressor.predict`;
- `VtXGBClassifier(n_estimators=100)`: `predict_proba` beside `XGBClassifier.predict_proba`;
- `VtGLMTreeRegressor(max_depth=3)`: `predict` beside its unchecked read-out `get_raw_output`.

Target: the checks cost at most 5 % of the bare prediction. The checks are timed on their own
(the public call, checks plus prediction, is printed beside them, but on a loaded machine the
difference of two such times is noise). Each time is the best of 15 runs, taken in turn with
its counterpart.

Run: python benchmarks/bench_model_validation.py   (VALIDATION_BENCH_ROWS=20000 for a quick run)
"""

import os
import time

import numpy as np

from vantor.models import VtGLMTreeRegressor, VtXGBClassifier, VtXGBRegressor

N_ROWS = int(os.environ.get("VALIDATION_BENCH_ROWS", "100000"))
N_FEATURES = 20
REPEATS = 15
TARGET = 0.05


def _best_of_alternating(first, second):
    """The best time of each function over runs taken in turn, so both meet the same load."""
    best = [np.inf, np.inf]
    for _ in range(REPEATS):
        for position, func in enumerate((first, second)):
            start = time.perf_counter()
            func()
            best[position] = min(best[position], time.perf_counter() - start)
    return best


def _data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, N_FEATURES))
    y = X[:, :5] @ np.array([1.0, -0.5, 0.8, 0.3, -0.2]) + np.where(X[:, 5] > 0, X[:, 6], 0.0)
    return X, y + 0.1 * rng.normal(size=n)


def _row(label, model, X, checked, bare):
    t_checks = _best_of_alternating(lambda: model._validate_predict_inputs(X), lambda: None)[0]
    t_checked, t_bare = _best_of_alternating(checked, bare)
    overhead = t_checks / t_bare
    verdict = "met" if overhead <= TARGET else "missed"
    print(f"{label:<34} checks {t_checks * 1e3:7.2f} ms   bare {t_bare * 1e3:8.1f} ms   "
          f"(public call {t_checked * 1e3:8.1f} ms)   checks/bare {overhead * 100:6.2f} % "
          f"(target <= {TARGET * 100:.0f} %)  {verdict}")
    return label, overhead, verdict


def main():
    X, y = _data(N_ROWS)
    labels = (y > np.median(y)).astype(int)
    print(f"{N_ROWS} rows x {N_FEATURES} features")
    xgb = VtXGBRegressor(n_estimators=100, max_depth=6, random_state=0).fit(X, y)
    xgb_classifier = VtXGBClassifier(n_estimators=100, max_depth=6, random_state=0).fit(X, labels)
    glm_tree = VtGLMTreeRegressor(max_depth=3, random_state=0).fit(X, y)
    rows = [
        _row("VtXGBRegressor.predict", xgb, X, lambda: xgb.predict(X), lambda: xgb.estimator.predict(X)),
        _row("VtXGBClassifier.predict_proba", xgb_classifier, X, lambda: xgb_classifier.predict_proba(X),
             lambda: xgb_classifier.estimator.predict_proba(X)),
        _row("VtGLMTreeRegressor.predict", glm_tree, X, lambda: glm_tree.predict(X),
             lambda: glm_tree.get_raw_output(X)),
    ]
    print()
    print(f"{'benchmark':<34} {'checks/bare':>11}  target   verdict")
    for label, overhead, verdict in rows:
        print(f"{label:<34} {overhead * 100:10.2f} %  <= 5 %   {verdict}")


if __name__ == "__main__":
    main()
