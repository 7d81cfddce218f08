"""Candidate values of one numeric search row, with the ranges it refuses."""

import numpy as np
import pytest

from vantor.dashboard.panels.model_tune_panel import ModelTunePanel


def space(*args, **kwargs):
    return ModelTunePanel._get_search_space(None, *args, **kwargs)


@pytest.mark.parametrize("args, kwargs, expected", [
    ((1, 10, 5), {"integer": True}, [1, 3, 5, 7, 9]),
    ((0, 1, 5), {}, [0.0, 0.25, 0.5, 0.75, 1.0]),
    ((1, 3, 3), {"integer": True}, [1, 2, 3]),
    ((1, 1000, 4), {"integer": True, "transform": "Logarithmic"}, [1, 10, 100, 1000]),
    ((0, 1, 3), {"transform": "Logarithmic"}, [1e-16, 1e-08, 1.0]),
    # Rounded to the bounds' places as well as the step's: every value stays in [Min, Max].
    ((0.25, 0.75, 2), {}, [0.25, 0.75]),
    ((0.05, 1.05, 3), {}, [0.05, 0.55, 1.05]),
    ((0.25, 0.25, 3), {}, [0.25, 0.25, 0.25]),
    # One point is Min, whatever the rest says.
    ((2.6, 1, 1), {"integer": True, "transform": "Exponential"}, [3]),
    ((5, 1, 1), {}, [5]),
])
def test_candidate_values(args, kwargs, expected):
    values = space(*args, **kwargs)
    assert values == pytest.approx(expected, rel=1e-12)
    if kwargs.get("integer"):
        assert all(type(value) is int for value in values)


def test_log_and_exponential_scales():
    assert space(0.001, 10, 5, transform="Logarithmic") == pytest.approx(list(np.logspace(-3, 1, 5)), rel=1e-15)
    assert np.round(space(0, 1, 5, transform="Exponential"), 4).tolist() == [0.0, 0.5119, 0.7404, 0.8893, 1.0]
    dense = space(0.1, 0.9, None, method="Random")
    assert len(dense) == 10000 and dense[0] == 0.1 and dense[-1] == 0.9
    assert all(0.1 <= value <= 0.9 for value in dense)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1, 5, None), {"integer": True, "method": "Random"}, "n_grid cannot be None when type is integer"),
    ((0.1, 0.5, None), {"method": "Grid"}, "n_grid cannot be None when method is grid"),
    ((0, 1, 0), {}, "n_grid must larger than 0"),
    ((2, 1, 3), {}, "Min value cannot be larger than max value"),
    ((1, 3, 5), {"integer": True}, r"n_grid of integer should be less than \(max-min\)"),
    ((-0.5, 1, 3), {"transform": "Logarithmic"}, "Logarithm scale only allows value larger than 0"),
    ((0, 10, 3), {"transform": "Exponential"}, r"Exponential scale only allows range \[0,10\)"),
])
def test_refused_ranges(args, kwargs, message):
    with pytest.raises(ValueError, match=message):
        space(*args, **kwargs)
