"""Every dtype a pandas user holds, nullable and Arrow-backed ones among them, with and without
gaps, along the whole road: each step runs, or is refused in words naming the way on."""

import re
import warnings

import numpy as np
import pandas as pd
import pytest

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtDecisionTreeClassifier
from vantor.models.local_model_zoo import LocalModelZoo

pytestmark = [pytest.mark.pandas3, pytest.mark.usefixtures("fresh_store")]

N = 40


def _column(dtype, gaps):
    rng = np.random.default_rng(5)
    ints, floats = rng.integers(0, 9, N), rng.normal(size=N)
    gap = (np.arange(N) % 7 == 3) & gaps
    if dtype == "datetime":
        return pd.Series(pd.date_range("2020-01-01", periods=N)).mask(gap)
    if dtype == "category":
        return pd.Series(pd.Categorical(np.where(gap, None, np.array(list("abc"))[ints % 3])))
    if dtype in ("string", "string[pyarrow]"):
        return pd.Series(np.where(gap, None, np.array(list("abc"))[ints % 3]), dtype=dtype)
    if dtype == "boolean":
        return pd.Series(np.where(gap, None, ints % 2 == 1), dtype="boolean")
    values = pd.Series(np.where(gap, None, ints if "int" in dtype.lower() else floats), dtype=object)
    if dtype in ("int64", "float64"):
        return values.astype("float64" if gaps or dtype == "float64" else "int64")
    return values.astype(dtype)


DTYPES = ["int64", "float64", "Int64", "Float64", "boolean", "string", "category", "datetime",
          "int64[pyarrow]", "double[pyarrow]", "string[pyarrow]"]


def _zoo_training(ds):
    zoo = LocalModelZoo(ds, experiment_name="dtype-zoo")
    zoo.add_model(VtDecisionTreeClassifier(max_depth=2), name="tree")
    zoo.train("tree")


def _registered_and_loaded(ds):
    ds.register(override=True)
    back = LocalDataSet()
    back.load_registered_data("dtype-zoo")
    for name in ("raw_data", "data"):
        pd.testing.assert_frame_equal(getattr(back, name), getattr(ds, name))


STEPS = {
    "load": lambda ds: ds.get_X_y_data("train"),
    "summary": lambda ds: ds.summary(),
    "eda_1d": lambda ds: ds.eda_1d("c"),
    "eda_2d": lambda ds: ds.eda_2d("c", "x"),
    "eda_3d": lambda ds: ds.eda_3d("c", "x", "z"),
    "eda_correlation": lambda ds: ds.eda_correlation(),
    "eda_pca": lambda ds: ds.eda_pca(),
    "encoding": lambda ds: (ds.encode_categorical(method="onehot"), ds.preprocess()),
    "imputation": lambda ds: (ds.impute_missing(), ds.preprocess()),
    "engineering": lambda ds: (ds.fe_whitening(), ds.engineer_features()),
    "outliers": lambda ds: ds.detect_outlier_isolation_forest(n_estimators=10),
    "zoo training": _zoo_training,
    "register + load": _registered_and_loaded,
}

_DATES_NO_INPUT = r"The feature 'c' holds dates, and models take numbers: make it inactive with set_inactive_features"
_TEXT_NO_INPUT = r"Column 'c' \(position 0\) of X holds text .* encode it as numbers first"

# The cells refused, and in which words; every other cell runs.
REFUSED = {
    ("datetime", "load"): _DATES_NO_INPUT,
    ("datetime", "outliers"): _DATES_NO_INPUT,
    ("datetime", "zoo training"): _DATES_NO_INPUT,
    ("datetime", "eda_1d"): r"c is of type date, which cannot be visualized using eda_1d",
    ("datetime", "imputation"): r"The column 'c' is 'date' and holds dates: the 'mean' imputation takes numbers\. "
                                r"Impute it with method='most_frequent'",
    **{(dtype, "zoo training"): _TEXT_NO_INPUT for dtype in ("string", "category", "string[pyarrow]")},
}

# The NumPy kind each dtype is read as (with gaps, where it differs).
KINDS = {"int64": "i", "float64": "f", "Int64": "i", "Float64": "f", "boolean": "b", "int64[pyarrow]": "i",
         "double[pyarrow]": "f", "datetime": "M"}


@pytest.mark.parametrize("gaps", [False, True], ids=["without gaps", "with gaps"])
@pytest.mark.parametrize("dtype", DTYPES)
def test_every_step_takes_the_dtype_or_refuses_it_in_words(dtype, gaps):
    frame = pd.DataFrame({"c": _column(dtype, gaps), "x": np.linspace(0, 1, N), "z": np.cos(np.arange(N)),
                          "y": np.arange(N) % 2})
    assert frame["c"].isna().any() == gaps

    def loaded():
        ds = LocalDataSet(name="dtype-zoo")
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_random_split(random_state=0)
        return ds

    held = loaded().data["c"]
    # Read as the NumPy kind it stands for, its gaps NumPy's missing values.
    kind = KINDS.get(dtype)
    if kind is not None:
        assert held.dtype.kind == ("f" if gaps and kind in "ib" else kind)
    assert held.isna().sum() == frame["c"].isna().sum() and not any(value is pd.NA for value in held)
    pd.testing.assert_series_equal(held.isna(), frame["c"].isna())

    outcomes = {}
    for step, run in STEPS.items():
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                run(loaded())
        except Exception as error:
            outcomes[step] = f"{type(error).__name__}: {error}"
    refused = {step: REFUSED[dtype, step] for step in STEPS if (dtype, step) in REFUSED}
    assert set(outcomes) == set(refused), outcomes
    for step, words in refused.items():
        assert re.search(words, outcomes[step]) and outcomes[step].startswith("ValueError"), outcomes[step]
