import numpy as np
import pandas as pd
import pytest
from sklearn.model_selection import train_test_split

from vantor.data.base import DataSetBase
from vantor.data.subsampling import SubSampling, SubsampleRandom


@pytest.fixture
def ds():
    data_set = DataSetBase()
    data_set.load_dataframe(
        pd.DataFrame({"x": np.arange(40.0), "g": ["a", "b", "c", "d"] * 10, "y": np.arange(40) % 2})
    )
    return data_set


def draw(ds, **kwargs):
    return SubSampling(dataset=ds).subsample_random(**kwargs)


def test_default_draw_matches_the_splitter(ds):
    result = draw(ds)
    expected = train_test_split(np.arange(40), test_size=0.2, random_state=0)[1]
    assert result.key == "subsample_random" and result.data == "dataset"
    np.testing.assert_array_equal(result.value["sample_idx"], expected)
    assert list(result.value) == ["sample_idx"] and result.options is None
    assert result.inputs == {"dataset": "main", "sample_size": 0.2, "shuffle": True, "stratify": None, "random_state": 0}
    np.testing.assert_array_equal(draw(ds).value["sample_idx"], expected)


def test_sizes_order_and_refusals(ds):
    assert draw(ds, shuffle=False, sample_size=3).value["sample_idx"].tolist() == [37, 38, 39]
    assert len(draw(ds, sample_size=1).value["sample_idx"]) == 1
    for bad in ({"sample_size": 1.0}, {"sample_size": 40}, {"stratify": "g", "shuffle": False}):
        with pytest.raises(ValueError):
            draw(ds, **bad)
    with pytest.raises(ValueError, match="nope"):
        draw(ds, stratify="nope")


def test_stratified_draw_keeps_shares(ds):
    sample = draw(ds, sample_size=0.5, stratify="g").value["sample_idx"]
    assert pd.Series(ds.data["g"].to_numpy()[sample]).value_counts().tolist() == [5, 5, 5, 5]


def test_train_and_test_draw_from_their_own_rows(ds):
    ds.set_train_idx(np.array([30, 31, 32, 33, 34, 35, 36, 37, 38, 39]))
    ds.set_test_idx(np.array([0, 1, 2, 3, 4]))
    sample = draw(ds, dataset="train", sample_size=0.5).value["sample_idx"]
    assert sorted(sample) == sorted(train_test_split(np.arange(10), test_size=0.5, random_state=0)[1])
    chosen = np.asarray(ds.raw_train_idx)[sample]
    ds.set_active_samples("train", sample)
    assert ds.train_idx.tolist() == sorted(chosen.tolist())
    ds.set_active_samples("train", None)
    stratified = draw(ds, dataset="train", sample_size=0.4, stratify="y").value["sample_idx"]
    assert sorted(ds.data["y"].to_numpy()[np.asarray(ds.raw_train_idx)[stratified]]) == [0, 0, 1, 1]


def test_unsplit_and_unknown_splits(ds):
    with pytest.raises(ValueError, match="split it first"):
        draw(ds, dataset="test")
    with pytest.raises(ValueError, match="nope not found."):
        SubsampleRandom(dataset=ds).run(dataset="nope")
