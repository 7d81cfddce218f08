"""Loading a 1,000,000 x 20 CSV file into a data set, beside `pandas.read_csv` alone.

`DataSetBase.load_csv` reads the file with pandas and then types every column for the meta
information; the ratio shows what the typing adds to the read. The file holds sixteen
floating-point columns, two integer codes and two text columns (one of categories, one of
labels with numbers among them).

Target at most 1.2x.

A table for information: loading a small CSV file one of whose cells is a long note (a text of
numbers and words, as a pasted document is), from 1,000 to 1,000,000 characters, and the time
per character, which stays level: the typing reads a text in one pass.

Run: PYTHONPATH=src python benchmarks/bench_dataset_load.py
"""

import os
import tempfile
import time

import numpy as np
import pandas as pd

from _report import report, sized
from vantor.data.base import DataSetBase

N_ROWS = sized(200_000, 1_000_000)
REPEATS = 5


def _write_csv(path):
    rng = np.random.default_rng(0)
    columns = {f"f{i}": rng.normal(size=N_ROWS).round(5) for i in range(16)}
    columns["code_small"] = rng.integers(0, 4, N_ROWS)
    columns["code_large"] = rng.integers(0, 1000, N_ROWS)
    columns["colour"] = rng.choice(["red", "green", "blue", "amber"], N_ROWS)
    columns["label"] = rng.choice(["a1", "b2", "3", "c4", "5"], N_ROWS)
    pd.DataFrame(columns).to_csv(path, index=False)


def _best(run):
    times = []
    for _ in range(REPEATS):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    with tempfile.TemporaryDirectory() as folder:
        path = os.path.join(folder, "wide.csv")
        _write_csv(path)
        pandas_time = _best(lambda: pd.read_csv(path))
        dataset = DataSetBase()
        ours = _best(lambda: dataset.load_csv(path))
    print(f"pandas.read_csv           {pandas_time:8.3f} s")
    print(f"DataSetBase.load_csv      {ours:8.3f} s")
    print(f"ratio (ours / pandas)     {ours / pandas_time:8.2f}")
    report(f"DataSetBase.load_csv of {N_ROWS} x 20 / pandas.read_csv", ours / pandas_time, 1.2,
           detail=f"ours {ours:.3f} s, pandas {pandas_time:.3f} s")
    print("column types:", dict(zip(dataset.all_feature_names[16:], dataset.all_feature_types[16:])))
    _long_notes()


def _long_notes():
    print(f"{'note length':>12} {'load_csv':>10} {'per 1e6 characters':>20}")
    with tempfile.TemporaryDirectory() as folder:
        for length in (1_000, 10_000, 100_000, 1_000_000):
            note = ("on 12 May, 3 of 4 items 2021 " * (length // 29 + 1))[:length]
            path = os.path.join(folder, f"note-{length}.csv")
            pd.DataFrame({"note": [note, "2021-05-12", "12/05/2021"] * 3, "x": range(9)}).to_csv(path, index=False)
            dataset = DataSetBase()
            took = _best(lambda: dataset.load_csv(path))
            print(f"{length:>12} {took:>9.4f}s {took / length * 1e6:>19.4f}s")


if __name__ == "__main__":
    main()
