import json

import numpy as np

from lumeplot.render.renderer import _page_json


def test_numpy_values_are_encoded_like_plain_ones():
    tree = {
        "data": np.array([[1.5, 2.0], [3.0, 4.25]]),
        "ints": np.arange(3, dtype=np.int32),
        "column": np.array([[1, 2], [3, 4]])[:, 1],  # not contiguous
        "texts": np.array(["a", None], dtype=object),
        "scalars": [np.float32(0.5), np.int64(7), np.bool_(True)],
        1: "int key",
    }
    assert json.loads(_page_json(tree)) == {
        "data": [[1.5, 2.0], [3.0, 4.25]],
        "ints": [0, 1, 2],
        "column": [2, 4],
        "texts": ["a", None],
        "scalars": [0.5, 7, True],
        "1": "int key",
    }


def test_no_raw_less_than_sign_and_missing_numbers_become_null():
    text = _page_json({"name": "</script><b>", "values": np.array([np.nan, 1.0, np.inf])})
    assert "<" not in text
    assert json.loads(text) == {"name": "</script><b>", "values": [None, 1.0, None]}


def test_integers_beyond_64_bits_still_encode():
    assert json.loads(_page_json({"big": 2**70, "name": "<"})) == {"big": 2**70, "name": "<"}
