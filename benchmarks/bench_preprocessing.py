"""The preprocessing queue on 1e6 x 30 rows (20 numerical columns with gaps, 10 text columns):
impute, min-max scale and one-hot encode by `ds.preprocess()` beside the same scikit-learn
ColumnTransformer (SimpleImputer + MinMaxScaler, OneHotEncoder(drop="first")).

Targets: `preprocess` at most 2x `fit_transform` (the queue also stores each step's frame and
retypes the columns for the data set: that share is printed), `ds.transform` of 1e6 new rows
at most 1.5x `transform`.

Run: python benchmarks/bench_preprocessing.py   (BENCH_ROWS=200000 for a quick check)
"""

import os
import time

from _report import scratch_folder  # noqa: E402

os.environ.setdefault("MLFLOW_HOME", scratch_folder("bench-mlflow-"))

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from sklearn.compose import ColumnTransformer  # noqa: E402
from sklearn.impute import SimpleImputer  # noqa: E402
from sklearn.pipeline import make_pipeline  # noqa: E402
from sklearn.preprocessing import MinMaxScaler, OneHotEncoder  # noqa: E402

import vantor  # noqa: E402
from _report import report, sized
from vantor.data.preprocessing import _step as step_module  # noqa: E402
from vantor.data.preprocessing import base as queue_module  # noqa: E402

ROWS = int(os.environ.get("BENCH_ROWS", sized(200_000, 1_000_000)))
NUMERICAL = [f"n{i}" for i in range(20)]
CATEGORICAL = [f"c{i}" for i in range(10)]


def frame(seed):
    rng = np.random.default_rng(seed)
    numbers = rng.normal(size=(ROWS, len(NUMERICAL)))
    numbers[rng.uniform(size=numbers.shape) < 0.05] = np.nan
    data = pd.DataFrame(numbers, columns=NUMERICAL)
    levels = np.array([f"level_{k}" for k in range(8)], dtype=object)
    for name in CATEGORICAL:
        data[name] = levels[rng.integers(0, len(levels), size=ROWS)]
    return data


def timed(func):
    start = time.perf_counter()
    result = func()
    return time.perf_counter() - start, result


def counting(module, name, spent):
    """Wrap ``module.name`` so that its time adds up in ``spent[name]``."""
    real = getattr(module, name)

    def wrapper(*args, **kwargs):
        start = time.perf_counter()
        try:
            return real(*args, **kwargs)
        finally:
            spent[name] = spent.get(name, 0.0) + time.perf_counter() - start

    setattr(module, name, wrapper)
    return real


def main():
    train, new = frame(0), frame(1)
    ds = vantor.DataSet(name="bench")
    ds.load_dataframe(train)
    ds.set_target(None)
    ds.impute_missing(features=NUMERICAL, add_indicators=False)
    ds.scale_numerical()
    ds.encode_categorical(method="onehot")

    spent = {}
    real_rebuild = counting(queue_module, "rebuild_meta_info", spent)
    real_read = counting(step_module, "read_columns", spent)
    ours, _ = timed(ds.preprocess)
    queue_module.rebuild_meta_info, step_module.read_columns = real_rebuild, real_read

    peer = ColumnTransformer([
        ("num", make_pipeline(SimpleImputer(), MinMaxScaler()), NUMERICAL),
        ("cat", OneHotEncoder(drop="first", handle_unknown="ignore"), CATEGORICAL),
    ], sparse_threshold=0)
    theirs, expected = timed(lambda: peer.fit_transform(train))
    names = NUMERICAL + [n for n in ds.all_feature_names if n not in NUMERICAL]
    difference = np.max(np.abs(ds.data[names].to_numpy(dtype=np.float64) - expected))

    print(f"{ROWS:,} x 30 (20 numerical with gaps, 10 text): impute, min-max, one-hot; ratio = ours / peer")
    print(f"{'ds.preprocess()':<40}{ours:>9.2f}{theirs:>9.2f}{ours / theirs:>8.2f}  fit_transform (target <= 2)")
    report("ds.preprocess() / fit_transform", ours / theirs, 2.0)
    print(f"{'  of which retyping the columns':<40}{spent['rebuild_meta_info']:>9.2f}{'':>9}"
          f"{spent['rebuild_meta_info'] / ours:>8.2f}  share of ours")
    print(f"{'  of which reading the fitting rows':<40}{spent['read_columns']:>9.2f}{'':>9}"
          f"{spent['read_columns'] / ours:>8.2f}  share of ours")
    ours_t, replayed = timed(lambda: ds.transform(new))
    theirs_t, expected_t = timed(lambda: peer.transform(new))
    difference_t = np.max(np.abs(replayed[names].to_numpy(dtype=np.float64) - expected_t))
    print(f"{'ds.transform(new rows)':<40}{ours_t:>9.2f}{theirs_t:>9.2f}{ours_t / theirs_t:>8.2f}  "
          f"transform (target <= 1.5)")
    print(f"max |difference|: fit {difference:.1e}, transform {difference_t:.1e}")


if __name__ == "__main__":
    main()
