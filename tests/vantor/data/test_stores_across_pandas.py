"""A data set registered under either pandas major loads equal under the running one: each
store under ``pandas_stores`` was written by one major (``make_pandas_stores.py`` writes it)."""

import tarfile

import pandas as pd
import pytest

from make_pandas_stores import NAME, TEST, TRAIN, every_kind, protected, store_of

pytestmark = pytest.mark.pandas3


@pytest.mark.parametrize("major", [2, 3])
def test_a_store_written_on_either_pandas_major_loads_equal(major, tmp_path, monkeypatch):
    with tarfile.open(store_of(major)) as packed:
        packed.extractall(tmp_path, filter="data")
    monkeypatch.setenv("MLFLOW_HOME", str(tmp_path / "store"))
    from vantor.data.local_dataset import LocalDataSet

    ds = LocalDataSet()
    ds.load_registered_data(NAME)
    # Text, categories and dates in the running major's own dtypes; a missing text stays
    # missing, an empty text and the text "NA" stay texts. A nullable integer column with gaps
    # stored by an earlier release is read, as every load reads one, as floats with NaN.
    expected = every_kind().assign(maybe=lambda frame: frame["maybe"].astype("float64"))
    pd.testing.assert_frame_equal(ds.raw_data, expected, check_exact=True)
    assert ds._data is ds._raw_data
    pd.testing.assert_frame_equal(ds.protected_data, protected(), check_exact=True)
    assert (ds.train_idx.tolist(), ds.test_idx.tolist(), ds.target_feature_name) == (TRAIN, TEST, "y")
