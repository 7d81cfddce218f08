import copy
import json
import pickle

import numpy as np
import pandas as pd
import pytest

from vantor import DataSet
from vantor.data.meta_info import PositionList


@pytest.fixture
def split_set():
    ds = DataSet(name="positions")
    ds.load_dataframe(pd.DataFrame({"a": np.arange(10.0), "y": np.arange(10) % 2}))
    ds.set_train_idx(train_idx=np.array([8, 2, 5, 0]))
    ds.set_test_idx(test_idx=np.array([1, 3]))
    return ds


@pytest.mark.parametrize(
    "change, expected",
    [
        (lambda p: p.__setitem__(0, 9), [0, 2, 5, 9]),
        (lambda p: p.__delitem__(slice(0, 2)), [0, 5]),
        (lambda p: p.__iadd__([7]), [0, 2, 5, 7, 8]),
        (lambda p: p.__imul__(2), [0, 2, 5, 8]),
        (lambda p: p.append(4), [0, 2, 4, 5, 8]),
        (lambda p: p.extend([6, 6]), [0, 2, 5, 6, 8]),
        (lambda p: p.insert(1, 9), [0, 2, 5, 8, 9]),
        (lambda p: p.pop(), [2, 5, 8]),
        (lambda p: p.remove(2), [0, 5, 8]),
        (lambda p: p.clear(), []),
        (lambda p: p.sort(), [0, 2, 5, 8]),
    ],
)
def test_a_stored_split_changed_in_place_is_read_as_changed(split_set, change, expected):
    stored = split_set.raw_train_idx
    assert isinstance(stored, list) and stored == [8, 2, 5, 0]
    np.testing.assert_array_equal(split_set.train_idx, [0, 2, 5, 8])
    change(stored)
    np.testing.assert_array_equal(split_set.train_idx, expected)
    if expected:
        np.testing.assert_array_equal(split_set.get_X_y_data("train")[0].ravel(), expected)


def test_read_positions_are_fresh_arrays_and_copies_are_plain_lists(split_set):
    rows = split_set.train_idx
    rows[0] = 99  # the caller's own array: the stored split is not touched
    np.testing.assert_array_equal(split_set.train_idx, [0, 2, 5, 8])
    stored = split_set.raw_train_idx
    for back in (pickle.loads(pickle.dumps(stored)), copy.deepcopy(stored), copy.copy(stored)):
        assert type(back) is list and back == [8, 2, 5, 0]
    assert json.dumps(stored) == "[8, 2, 5, 0]"
    assert PositionList(np.array([3, 3, 1], dtype=np.int32)).sorted_distinct().tolist() == [1, 3]


@pytest.mark.parametrize("positions", [[3, 1, 2], [5, 5, 1, 5], [-1, 3, 2, -1], [10**12, 1, 1], [7], []])
def test_the_ascending_positions_are_the_distinct_ones(positions):
    ascending = PositionList(np.array(positions, dtype=int)).sorted_distinct()
    np.testing.assert_array_equal(ascending, np.unique(np.array(positions, dtype=int)))
    assert ascending.dtype == np.dtype(int) and not ascending.flags.writeable


@pytest.mark.parametrize("inactive", [None, [3, 8]])
def test_active_rows_without_a_copy_are_only_read(inactive):
    """Without a copy the active rows may be the kept read-only positions themselves; with one
    (every public read) they are an array of the caller's own. Both hold the same positions."""
    from vantor.data.meta_info import positions_without

    kept = PositionList([9, 3, 5, 8, 0])
    shared, owned = positions_without(kept, inactive, copy=False), positions_without(kept, inactive)
    np.testing.assert_array_equal(shared, owned)
    assert owned.flags.writeable and not np.shares_memory(owned, kept.sorted_distinct())
    if inactive is None:
        assert shared is kept.sorted_distinct() and not shared.flags.writeable
