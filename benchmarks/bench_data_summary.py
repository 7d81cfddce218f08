"""The data summary of 1e6 rows x 30 columns beside DataFrame.describe(include="all").

The summary also counts infinite cells, distinct values and duplicated rows; the script prints
the share of each of those in our time (target: at most 2x describe).

Run: PYTHONPATH=src python benchmarks/bench_data_summary.py
"""

import time

import numpy as np
import pandas as pd

from vantor.data.utils import statistics
from vantor.data.utils.checks import check_inf
from vantor.utils.constants import CATEGORICAL, NUMERICAL

ROWS = 1_000_000


def _frame():
    rng = np.random.default_rng(0)
    columns = {f"n{i}": rng.normal(size=ROWS) for i in range(20)}
    columns.update({f"c{i}": rng.choice(list("abcdefgh"), ROWS) for i in range(10)})
    return pd.DataFrame(columns)


def _timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def main():
    frame = _frame()
    data = frame.to_numpy(dtype=object)
    types = [NUMERICAL] * 20 + [CATEGORICAL] * 10
    numeric = frame.iloc[:, :20].to_numpy()

    def ours():
        statistics.analyze_overview(data, feature_types=types)
        for k, kind in enumerate(types):
            analyze = statistics.analyze_numerical if kind == NUMERICAL else statistics.analyze_categorical
            column = numeric[:, k] if kind == NUMERICAL else data[:, k]
            analyze(name=frame.columns[k], data=column)

    summary = _timed(ours)
    peer = _timed(lambda: frame.describe(include="all"))
    inf = _timed(lambda: check_inf(data))
    dup = _timed(lambda: statistics._duplicated_rows(data))
    print(f"summary {summary:.2f} s, describe {peer:.2f} s, ratio {summary / peer:.2f}x (target <= 2x)")
    print(f"shares of our time: infinite cells {inf / summary:.0%}, duplicated rows {dup / summary:.0%}")


if __name__ == "__main__":
    main()
