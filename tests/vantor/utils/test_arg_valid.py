import numpy as np
import pandas as pd
import pytest

from vantor.exceptions import InvalidArgument
from vantor.utils.arg_valid import validate_features

NAMES = ["x", "y", "z"]


@pytest.mark.parametrize(
    "features",
    [None, "x", ("x",), ("x", "y"), (("x",),), (("x",), ("y",), ("z",)), ("x", ("y",), "z"), ("x", "x")],
)
def test_accepted_forms(features):
    assert validate_features(features=features, feature_names=NAMES) == features


@pytest.mark.parametrize("features, read", [
    (["x"], ("x",)), (["x", "y"], ("x", "y")), ([["x"], ["y"]], (("x",), ("y",))), ([("x",), ("z",)], (("x",), ("z",))),
    ((["x"], ["y"]), (("x",), ("y",))),
])
def test_lists_read_as_tuples(features, read):
    assert validate_features(features=features, feature_names=NAMES) == read


@pytest.mark.parametrize(
    "features, message",
    [
        ("w", "Feature 'w' is not in the provided feature_names list: name one of 'x', 'y', 'z'."),
        (("x", "y", "z"), "features tuple must contain 1 or 2 elements."),
        # element rules come before the count rule
        (("x", "y", "w"), "Feature 'w' is not in the provided feature_names list: name one of"),
        (("x", 123), "Invalid type int in features tuple."),
        (
            (("x", "y"),),
            "Invalid element ('x', 'y') in features tuple. "
            "Elements must be strings or single-element string tuples.",
        ),
        (((1,),), "Invalid element (1,) in features tuple."),
        (((),), "Invalid element () in features tuple."),
        ((("w",),), "Feature 'w' is not in the provided feature_names list: name one of"),
        (["x", "y", "w"], "Feature 'w' is not in the provided feature_names list"),
        (3, "features must be a string, tuple, list or None, got a int."),
        (np.array(["x"]), "features must be a string, tuple, list or None, got a ndarray: pass its names as a "
                          "tuple or a list (tuple(features))."),
        (pd.Index(["x"]), "features must be a string, tuple, list or None, got a Index: pass its names"),
        ((), "features tuple must contain 1 or 2 elements."),
    ],
)
def test_rejected_forms(features, message):
    with pytest.raises(InvalidArgument) as info:
        validate_features(features=features, feature_names=NAMES)
    assert str(info.value).startswith(message)
