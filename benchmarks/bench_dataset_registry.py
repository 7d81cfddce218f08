"""Registering and loading a 100,000 x 20 mixed-type data set, beside `DataFrame.to_parquet` and
`read_parquet` of the same frame.

The frame holds twelve float columns of random values, two integer columns, a nullable integer
column, a text column of codes ("000" ...), a text column with "NA"-like values, a categorical
column, a tz-aware and a naive date-time column. `DataSet.register` writes it as CSV files with
the record of its column types; `load_registered_data` reads it back exactly. Two ratios:

- register + load beside `to_parquet` + `read_parquet` (the file format a user would pick to keep
  types), reported for information;
- the typed load beside the way the store was read before the column record existed (pandas'
  default CSV parser for the raw and the processed file, then typing the raw frame's columns):
  target at most 1.10.

Run: python benchmarks/bench_dataset_registry.py      (BENCH_ROWS=20000 for a quick check)
"""

import logging
import os
import tempfile

import numpy as np
import pandas as pd
from _report import median_time, report, sized

N_ROWS = int(os.environ.get("BENCH_ROWS", sized(30_000, 100_000)))
TARGET = 1.10


def _frame(n):
    rng = np.random.default_rng(0)
    columns = {f"f{i}": rng.normal(size=n) * 10.0 ** rng.integers(-6, 6, n) for i in range(12)}
    columns["small"] = rng.integers(0, 5, n)
    columns["large"] = rng.integers(0, 10**9, n)
    columns["count"] = pd.array(np.where(rng.random(n) < 0.1, None, rng.integers(0, 50, n)), dtype="Int64")
    columns["code"] = np.char.zfill(rng.integers(0, 300, n).astype(str), 3).astype(object)
    columns["answer"] = rng.choice(["NA", "null", "yes", "no", ""], n).astype(object)
    columns["grade"] = pd.Categorical(rng.choice(["A", "B", "C", "D"], n))
    columns["when"] = pd.date_range("2021-03-01", periods=n, freq="53s", tz="Europe/Paris")
    columns["day"] = pd.date_range("2000-01-01", periods=n, freq="h")
    return pd.DataFrame(columns)


def main():
    os.environ["MLFLOW_HOME"] = tempfile.mkdtemp(prefix="vantor-bench-dataset-")
    import vantor
    from vantor.data.base import COLUMNS_FILE
    from vantor.data.utils.checks import check_type

    logging.disable(logging.CRITICAL)
    frame = _frame(N_ROWS)
    ds = vantor.DataSet(name="bench")
    ds.load_dataframe(frame)
    ds.set_random_split()
    back = vantor.DataSet()

    def register_and_load():
        ds.register(override=True)
        back.load_registered_data("bench")

    ours = median_time(register_and_load)
    pd.testing.assert_frame_equal(back.raw_data, ds.raw_data)

    folder = tempfile.mkdtemp(prefix="vantor-bench-parquet-")
    path = os.path.join(folder, "bench.parquet")

    def parquet():
        frame.to_parquet(path)
        pd.read_parquet(path)

    peer = median_time(parquet)

    typed = median_time(lambda: back.load_registered_data("bench"))
    version = ds.mlflow_client.search_model_versions("name='bench'")[0]
    run_folder = ds.mlflow_client.get_run(version.run_id).info.artifact_uri.replace("file://", "")
    stem = os.path.join(run_folder, "bench")
    os.rename(stem + COLUMNS_FILE, stem + COLUMNS_FILE + ".away")

    def untyped():
        back.load_registered_data("bench")
        check_type(back.raw_data)  # what installing the raw frame did before

    before = median_time(untyped)
    os.rename(stem + COLUMNS_FILE + ".away", stem + COLUMNS_FILE)

    print(f"{N_ROWS} x {frame.shape[1]} mixed-type frame")
    report("data set register + load / to_parquet + read_parquet", ours / peer, None,
           detail=f"ours {ours:.3f} s, parquet {peer:.3f} s")
    report("typed data-set load / default-parser load", typed / before, TARGET,
           detail=f"typed {typed:.3f} s, default parser {before:.3f} s")


if __name__ == "__main__":
    main()
