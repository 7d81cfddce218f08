"""ALE of one numerical feature, and of a pair, on 1e6 rows beside PyALE's ale.

A linear model's prediction exposes the engines' own cost (grid 20, band on for one feature);
the effects are compared and the time ratio printed (target for one feature: at most 1x).

Run: PYTHONPATH=src python benchmarks/bench_ale.py
"""

import time

import numpy as np
import pandas as pd

from _report import report, sized
from vantor.testsuite.explain.ale_engine import ale

ROWS = sized(200_000, 1_000_000)
WEIGHTS = np.array([1.0, -2.0, 0.5, 0.0])


class _Linear:
    def predict(self, X):
        return np.asarray(X, dtype=np.float64) @ WEIGHTS


def _timed(fn):
    t0 = time.perf_counter()
    result = fn()
    return time.perf_counter() - t0, result


def main():
    try:
        from PyALE import ale as peer_ale
    except Exception as exc:  # the peer is optional
        print(f"PyALE skipped: {exc}")
        return
    rng = np.random.default_rng(0)
    X = pd.DataFrame(rng.normal(size=(ROWS, 4)), columns=["a", "b", "c", "d"])
    model = _Linear()
    ours_s, ours = _timed(lambda: ale(X, model.predict, ["a"], feature_type="numerical"))
    peer_s, peer = _timed(lambda: peer_ale(X=X, model=model, feature=["a"], feature_type="continuous",
                                           grid_size=20, include_CI=True, plot=False))
    print(f"1-D: ours {ours_s:.2f} s, PyALE {peer_s:.2f} s, ratio {ours_s / peer_s:.2f}x (target <= 1x); "
          f"max |eff difference| {np.max(np.abs(ours['eff'].to_numpy() - peer['eff'].to_numpy())):.1e}")
    report("ALE of one feature / PyALE", ours_s / peer_s, 1.0)
    ours_s, _ = _timed(lambda: ale(X, model.predict, ["a", "b"]))
    peer_s, _ = _timed(lambda: peer_ale(X=X, model=model, feature=["a", "b"], grid_size=20, plot=False))
    print(f"2-D: ours {ours_s:.2f} s, PyALE {peer_s:.2f} s, ratio {ours_s / peer_s:.2f}x")


if __name__ == "__main__":
    main()
