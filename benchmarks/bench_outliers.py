"""Isolation-forest outlier detection on 1e6 x 30 rows, `ds.detect_outlier_isolation_forest()`,
beside scikit-learn's StandardScaler + IsolationForest fit and score_samples on the same rows.

Target: at most 1.2x (the detection also cuts the rows at the quantile into the two tables and
draws the score histogram).

Run: python benchmarks/bench_outliers.py   (BENCH_ROWS=100000 for a quick check)
"""

import os
import time

from _report import scratch_folder  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", scratch_folder("bench-mlflow-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.ensemble import IsolationForest  # noqa: E402
from sklearn.preprocessing import StandardScaler  # noqa: E402

import vantor  # noqa: E402
from _report import report, sized

ROWS = int(os.environ.get("BENCH_ROWS", sized(200_000, 1_000_000)))
COLUMNS = 30


def timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def main():
    rng = np.random.default_rng(0)
    values = rng.normal(size=(ROWS, COLUMNS))
    values[: ROWS // 100] += 4.0  # one row in a hundred lies apart
    frame = pd.DataFrame(values, columns=[f"x{i}" for i in range(COLUMNS)])
    frame["y"] = rng.normal(size=ROWS)
    ds = vantor.DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_target("y")

    ours, result = timed(ds.detect_outlier_isolation_forest)

    def peer():
        scaled = StandardScaler().fit_transform(values)
        return -IsolationForest(n_estimators=100).fit(scaled).score_samples(scaled)

    theirs, _ = timed(peer)
    print(f"{ROWS:,} x {COLUMNS}: isolation forest of 100 trees; ratio = ours / peer")
    print(f"{'detect_outlier_isolation_forest()':<40}{ours:>9.2f}{theirs:>9.2f}{ours / theirs:>8.2f}  "
          "StandardScaler + IsolationForest fit, score_samples (target <= 1.2)")
    report("detect_outlier_isolation_forest() / StandardScaler + IsolationForest", ours / theirs, 1.2)
    flagged = result.table["outliers"].index
    print(f"rows flagged: {len(flagged):,}, of which among the rows set apart: {np.mean(flagged < ROWS // 100):.2f}")


if __name__ == "__main__":
    main()
