"""Registering and loading a data set, beside `DataFrame.to_parquet` and `read_parquet` of the
same frame.

The frame is the one a user registers most: 20 float columns, a text column and a 0/1 target,
100,000 rows in the default run and 1,000,000 with `FULL=1` (or `make bench FULL=1`).
`DataSet.register` writes it as CSV files with the record of its column types and their
digests; `load_registered_data` reads it back (in another data set) exactly, which is checked
with `assert_frame_equal`. Target: register + load at most 3 times the parquet round trip.

A line for information times `to_df()` (a frame of the caller's own over the held columns,
which copies a column only when the caller writes into it) against pandas' shallow copy of the
held frame, the least a frame of its own takes; and the caller's first write into one column.

A further line, for information, does the same for a mixed-type frame (codes "000", texts like
"NA", nullable integers, a categorical, zoned and naive date-times), whose exact round trip is
checked too.

Run: python benchmarks/bench_dataset_registry.py      (BENCH_ROWS=20000 for a quick check)
"""

import logging
import os
import shutil
import tempfile

import numpy as np
import pandas as pd
from _report import FULL, median_time, paired_median_times, report, sized

FULL_RUN = FULL or os.environ.get("FULL", "") not in ("", "0")
N_ROWS = int(os.environ.get("BENCH_ROWS", 1_000_000 if FULL_RUN else sized(100_000, 1_000_000)))
TARGET = 3.0


def _plain_frame(n):
    rng = np.random.default_rng(0)
    columns = {f"x{i}": rng.normal(size=n) * 10.0 ** rng.integers(-3, 4) for i in range(20)}
    columns["segment"] = rng.choice(["retail", "corporate", "public", "private banking"], n).astype(object)
    columns["target"] = rng.integers(0, 2, n)
    return pd.DataFrame(columns)


def _mixed_frame(n):
    rng = np.random.default_rng(1)
    columns = {f"f{i}": rng.normal(size=n) * 10.0 ** rng.integers(-6, 6, n) for i in range(12)}
    columns["large"] = rng.integers(0, 10**9, n)
    columns["count"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 50, n)), dtype="Int64")
    columns["code"] = np.char.zfill(rng.integers(0, 300, n).astype(str), 3).astype(object)
    columns["answer"] = rng.choice(["NA", "null", "yes", "no", ""], n).astype(object)
    columns["grade"] = pd.Categorical(rng.choice(["A", "B", "C", "D"], n))
    columns["when"] = pd.date_range("2021-03-01", periods=n, freq="53s", tz="Europe/Paris")
    columns["day"] = pd.date_range("2000-01-01", periods=n, freq="h")
    return pd.DataFrame(columns)


def _measure(vantor, name, frame, folder):
    ds = vantor.DataSet(name=name)
    ds.load_dataframe(frame)
    ds.set_random_split()
    back = vantor.DataSet()
    ds.list_registered_data()  # the store is opened once, outside the timings

    def register_and_load():
        ds.register(override=True)
        back.load_registered_data(name)

    path = os.path.join(folder, name + ".parquet")

    def parquet():
        frame.to_parquet(path)
        pd.read_parquet(path)

    ours, peer = paired_median_times(register_and_load, parquet, repeats=3)
    pd.testing.assert_frame_equal(back.raw_data, ds.raw_data)
    # The caller's frame as the data set reads it: nullable integers with gaps as floats.
    nullable = [name for name, kind in frame.dtypes.items() if isinstance(kind, pd.api.extensions.ExtensionDtype)
                and kind.kind in "iub"]
    pd.testing.assert_frame_equal(back.raw_data, frame.astype({name: "float64" for name in nullable}))
    return ours, peer


def _hand_out(vantor, frame, calls=2000):
    ds = vantor.DataSet(name="handed")
    ds.load_dataframe(frame)

    def handed():
        for _ in range(calls):
            ds.to_df()

    def shallow():
        for _ in range(calls):
            ds._data.copy(deep=False)

    ours, floor = paired_median_times(handed, shallow, repeats=7)
    frame_of_caller = ds.to_df()
    written = median_time(lambda: frame_of_caller.loc.__setitem__((0, "x0"), 1.0), repeats=1)
    pd.testing.assert_frame_equal(ds.to_df(), frame)
    report("to_df() / a shallow copy of the held frame", ours / floor, None,
           detail=f"to_df {ours / calls * 1e6:.1f} us, shallow copy {floor / calls * 1e6:.1f} us, "
                  f"the first write into a column {written * 1e3:.1f} ms")


def main():
    # A full run writes gigabytes: both folders go when the run ends.
    store = tempfile.mkdtemp(prefix="vantor-bench-dataset-")
    folder = tempfile.mkdtemp(prefix="vantor-bench-parquet-")
    try:
        _run(store, folder)
    finally:
        shutil.rmtree(store, ignore_errors=True)
        shutil.rmtree(folder, ignore_errors=True)


def _run(store, folder):
    os.environ["MLFLOW_HOME"] = store
    import vantor

    logging.disable(logging.CRITICAL)
    plain = _plain_frame(N_ROWS)
    ours, peer = _measure(vantor, "bench", plain, folder)
    print(f"{N_ROWS} x {plain.shape[1]} frame (20 floats, a text, a 0/1 target)")
    report("data set register + load / to_parquet + read_parquet", ours / peer, TARGET,
           detail=f"ours {ours:.3f} s, parquet {peer:.3f} s")
    _hand_out(vantor, plain)
    mixed_rows = max(1, N_ROWS // 4)
    mixed = _mixed_frame(mixed_rows)
    ours, peer = _measure(vantor, "bench-mixed", mixed, folder)
    report(f"mixed-type data set ({mixed_rows} rows) register + load / parquet round trip", ours / peer, None,
           detail=f"ours {ours:.3f} s, parquet {peer:.3f} s")


if __name__ == "__main__":
    main()
