"""A per-row list kept as its array: read, compared, copied and stored as the plain list."""

import copy
import json
import pickle

import numpy as np
import pytest

from vantor.utils.array_list import ArrayList
from vantor.utils.helper import NumpyEncoder

_RNG = np.random.default_rng(0)
_ARRAYS = {
    "float rows": _RNG.normal(size=(7, 3)),
    "F-ordered rows": np.asfortranarray(_RNG.normal(size=(7, 3))),
    "integers": np.arange(7, dtype=np.int64) * 3,
    "booleans": np.array([True, False, True]),
    "float32": np.array([0.1, 2.5], dtype=np.float32),
    "objects": np.array(["a", 1, None], dtype=object),
    "no rows": np.empty((0, 4)),
    "texts": np.array(["x", "yz"]),
}


@pytest.mark.parametrize("name", list(_ARRAYS))
def test_reads_as_the_plain_list(name):
    array = _ARRAYS[name]
    plain, values = array.tolist(), ArrayList(array.copy())
    assert values == plain and plain == values and not values != plain
    assert len(values) == len(plain) and list(values) == plain and repr(values) == repr(plain)
    if plain:
        assert values[0] == plain[0] and values[-1:] == plain[-1:] and values.index(plain[1]) == 1
    assert values + [0] == plain + [0] and [0] + values == [0] + plain
    # The list's other reads: a copy of its own, repetition, order against lists.
    duplicate = values.copy()
    assert type(duplicate) is list and duplicate == plain and duplicate is not values.tolist()
    assert values * 2 == plain * 2 and 2 * values == 2 * plain
    assert (values < plain + [0], values <= plain, values >= plain, values > plain) == (True, True, True, False)
    # NumPy gets what it makes of the list: same dtype, shape and values.
    expected, got = np.asarray(plain), np.asarray(values)
    assert got.dtype == expected.dtype and got.shape == expected.shape
    assert np.array_equal(got.astype(object), expected.astype(object))
    assert np.asarray(values, dtype=object).dtype == object
    # Stored as the list itself.
    assert json.dumps({"v": values}, cls=NumpyEncoder) == json.dumps({"v": plain}, cls=NumpyEncoder)
    loaded = pickle.loads(pickle.dumps(values))
    assert type(loaded) is list and loaded == plain
    assert copy.deepcopy(values) == plain and copy.copy(values) == plain


def test_rows_are_taken_when_read_and_the_values_stay_as_made():
    source = _RNG.normal(size=(6, 2))
    rows = np.array([4, 0, 5])
    values = ArrayList(source, rows=rows)
    assert len(values) == 3 and values == source[rows].tolist()
    array = np.asarray(values)
    array[:] = 0  # a caller's array is its own
    assert values == source[rows].tolist()
    assert values.tolist() is values.tolist()
    assert ArrayList(np.arange(3)) != [0, 1] and ArrayList(np.arange(3)) != "abc"
    with pytest.raises(TypeError):
        hash(values)
