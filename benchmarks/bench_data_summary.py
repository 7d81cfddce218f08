"""`DataSet.summary()` beside `DataFrame.describe(include="all")` plus the counts the summary
also gives: missing and infinite cells, distinct values per column and duplicated rows.

1e6 rows x 30 columns (20 numerical, 10 categorical of eight letters); 2e5 rows in the default
run. One thread on both sides. Target: at most 2x.

Run: PYTHONPATH=src python benchmarks/bench_data_summary.py
"""

import numpy as np
import pandas as pd
from threadpoolctl import threadpool_limits

from _report import median_time, report, sized
from vantor.data.local_dataset import LocalDataSet

ROWS = sized(200_000, 1_000_000)


def _frame():
    rng = np.random.default_rng(0)
    columns = {f"n{i}": rng.normal(size=ROWS) for i in range(20)}
    columns.update({f"c{i}": rng.choice(list("abcdefgh"), ROWS) for i in range(10)})
    return pd.DataFrame(columns)


def _describe_and_counts(frame):
    frame.describe(include="all")
    frame.isna().sum()
    frame.isin([np.inf, -np.inf]).sum()
    frame.nunique()
    frame.duplicated(keep=False).sum()


def main():
    frame = _frame()
    ds = LocalDataSet(name="bench-summary")
    ds.load_dataframe(frame)
    with threadpool_limits(1):
        summary = median_time(ds.summary)
        peer = median_time(lambda: _describe_and_counts(frame))
    report("DataSet.summary() / describe plus counts", summary / peer, 2.0,
           detail=f"ours {summary:.2f} s, peer {peer:.2f} s, {ROWS:,} rows x 30 columns")


if __name__ == "__main__":
    main()
