"""Association measures against their worked values and the peer implementations."""

import numpy as np
import pandas as pd
import pytest
from scipy import stats
from sklearn.metrics import normalized_mutual_info_score

from vantor.data.utils.correlation import (
    calculate_corr, convert, correlation_ratio, symmetric_theil_u, theils_u, xicor)
from vantor.data.utils.preprocess import clean_nan_inf, preprocess_data


@pytest.mark.parametrize("x,y,expected", [
    ([1, 2, 3, 4], [1, 2, 3, 4], 0.4), ([1, 2, 3, 4], [4, 3, 2, 1], 0.4),
    ([1, 2, 3, 4, 5], [2, 1, 4, 3, 5], 0.125), ([1, 2, 3, 4], [1, 1, 2, 2], 0.5),
])
def test_xicor_matches_the_tie_corrected_coefficient(x, y, expected):
    assert xicor(x, y) == pytest.approx(expected)
    assert xicor(x, y) == pytest.approx(stats.chatterjeexi(x, y).statistic)
    assert np.isnan(xicor([1, 2, 3], [5, 5, 5]))


def test_uncertainty_coefficients():
    x, y = [0, 0, 1, 1, 2, 2], [0, 0, 1, 1, 1, 1]
    assert theils_u(x, y) == pytest.approx(0.579380, abs=1e-6) and theils_u(y, x) == pytest.approx(1.0)
    assert symmetric_theil_u(x, y) == pytest.approx(0.733680, abs=1e-6)
    assert symmetric_theil_u(x, y) == pytest.approx(normalized_mutual_info_score(x, y, average_method="arithmetic"))
    texts = ["a", "a", "b", "b", "c", "c"]
    assert symmetric_theil_u(texts, ["p", "p", "q", "q", "q", "q"]) == pytest.approx(0.733680, abs=1e-6)
    assert theils_u([3, 3, 3], [0, 1, 2]) == 1.0


def test_correlation_ratio():
    assert correlation_ratio([0, 0, 1], [10, 20, 30]) == pytest.approx(np.sqrt(0.75))
    assert correlation_ratio([0, np.nan, 1, 1], [1, 2, 3, 3]) == pytest.approx(np.sqrt(0.96))
    assert correlation_ratio([0, 0, 1, 1], [5, 5, 7, 7]) == 1.0
    assert correlation_ratio([np.nan, np.nan], [1, 2]) == 0.0
    groups = [np.array([1.0, 2.0, 4.0]), np.array([3.0, 7.0]), np.array([6.0, 8.0, 9.0, 10.0])]
    f = stats.f_oneway(*groups).statistic
    k, n = 3, 9
    eta2 = f * (k - 1) / (f * (k - 1) + n - k)
    labels = np.repeat(["a", "b", "c"], [3, 2, 4])
    assert correlation_ratio(labels, np.concatenate(groups)) ** 2 == pytest.approx(eta2)
    with pytest.raises(TypeError, match="cannot handle data conversion"):
        convert(3)


@pytest.mark.parametrize("method", ["pearson", "spearman", "kendall"])
def test_numerical_table_equals_pandas(method):
    frame = pd.DataFrame(np.random.default_rng(0).normal(size=(60, 4)), columns=list("abcd"))
    frame["b"] += frame["a"] ** 2
    table = calculate_corr(frame.to_numpy(), list("abcd"), list("abcd"), ["numerical"] * 4, method)
    assert np.allclose(table.to_numpy(), frame.corr(method=method).to_numpy())


def test_table_rules():
    data = np.array([[1.0, 0, "u", 5], [2.0, 0, "u", 6], [3.0, 1, "v", 7], [5.0, 1, "w", 8]], dtype=object)
    names = ["n", "c", "t", "m"]
    types = ["numerical", "categorical", "categorical", "mixed"]
    table = calculate_corr(data, names, names, types, method="not used")
    assert table.loc["n", "c"] == pytest.approx(correlation_ratio([0, 0, 1, 1], [1.0, 2.0, 3.0, 5.0]))
    assert table.loc["c", "t"] == pytest.approx(symmetric_theil_u([0, 0, 1, 1], ["u", "u", "v", "w"]))
    assert np.isnan(table.loc["n", "m"]) and table.loc["m", "m"] == 1.0
    with pytest.raises(ValueError, match="method must be one of"):
        calculate_corr(data, ["n", "n"], names, types, method="cosine")
    xi = calculate_corr(np.array([[1.0, 2.0], [2.0, 1.0], [3.0, 4.0], [4.0, 3.0], [5.0, 5.0]]),
                        ["a", "b"], ["a", "b"], ["numerical"] * 2, "xicor")
    assert xi.loc["b", "a"] == xi.loc["a", "b"] == pytest.approx(0.125)


def test_preparation_helpers():
    X = np.array([[1.0, "a"], [2.0, "b"], [3.0, "c"], [4.0, "a"]], dtype=object)
    scaled, transform = preprocess_data(X, ["numerical", "categorical"])
    assert scaled.shape == (4, 3) and np.allclose(transform(X), scaled)
    with pytest.raises(ValueError):
        transform(np.array([[1.0, "z"]], dtype=object))
    rows = clean_nan_inf([[1, 2], [np.inf, 3], [4, np.nan]], [0])
    assert rows.shape == (2, 2) and np.isnan(rows[1, 1])
    assert clean_nan_inf([[1, 2], [np.inf, 3], [4, np.nan]]).tolist() == [[1, 2]]


@pytest.mark.parametrize("dtype", [np.float64, np.float32])
@pytest.mark.parametrize("clean_features", [None, [], [0, 2]])
def test_a_float_matrix_is_cleaned_as_its_frame_is(dtype, clean_features):
    rng = np.random.default_rng(3)
    x = rng.normal(size=(400, 4)).astype(dtype)
    x[rng.random(x.shape) < 0.05] = np.nan
    x[rng.random(x.shape) < 0.05] = np.inf
    x[rng.random(x.shape) < 0.05] = -np.inf
    x[0, 1] = -0.0
    fast, framed = clean_nan_inf(x, clean_features), clean_nan_inf(pd.DataFrame(x), clean_features)
    assert fast.dtype == framed.dtype and fast.shape == framed.shape
    assert fast.tobytes() == framed.tobytes()
