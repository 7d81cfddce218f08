import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.data.preprocessing.imputataion import IndicatorImputer


def test_missing_and_special_indicators_then_fill():
    frame = pd.DataFrame({"x": [1.0, 999.0, np.nan, 3.0]})
    imputer = IndicatorImputer(special_values=[999]).fit(frame)
    assert list(imputer.get_feature_names_out()) == ["x", "x_missing_nan", "x_special_999"]
    out = imputer.transform(frame)
    assert list(out.columns) == ["x", "x_missing_nan", "x_special_999"]
    np.testing.assert_array_equal(out["x"], [1.0, 2.0, 2.0, 3.0])
    np.testing.assert_array_equal(out["x_missing_nan"], [0.0, 0.0, 1.0, 0.0])
    np.testing.assert_array_equal(out["x_special_999"], [0.0, 1.0, 0.0, 0.0])
    assert (out.dtypes == np.float64).all()
    assert frame["x"].isna().sum() == 1  # the input is left alone


@pytest.mark.parametrize(
    "strategy, values, fill",
    [("mean", [1.0, 2.0, 6.0, np.nan], 3.0), ("median", [1.0, 2.0, 6.0, np.nan], 2.0),
     ("most_frequent", [5.0, 4.0, 5.0, 4.0, np.nan], 4.0), ("most_frequent", ["b", "a", "b", "a", None], "a"),
     ("constant", ["b", None], "zz"), ("mean", ["1", "3", None], 2.0)],
)
def test_fill_values(strategy, values, fill):
    imputer = IndicatorImputer(strategy=strategy, fill_value="zz" if strategy == "constant" else None)
    imputer.fit(pd.DataFrame({"c": values}))
    assert imputer.imputation_values_ == {"c": fill}


def test_text_columns_stay_text_and_indicators_keep_their_types():
    frame = pd.DataFrame({"g": ["a", None, "?", "a"]})
    imputer = IndicatorImputer(strategy="most_frequent", special_values=["?"]).fit(frame)
    out = imputer.transform(frame)
    assert list(out["g"]) == ["a", "a", "a", "a"]
    assert out["g_missing_nan"].dtype.kind == "i" and out["g_special_?"].dtype == bool


def test_arrays_options_and_clone():
    X = np.array([[1.0, 5.0], [np.nan, 5.0]])
    imputer = IndicatorImputer(add_indicators=False).fit(X)
    assert imputer.feature_names_ == [0, 1] and imputer.indicator_columns_ == {0: ["0_missing_nan"]}
    assert list(imputer.get_feature_names_out()) == [0, 1]
    assert list(imputer.transform(X).columns) == [0, 1]
    # A special value absent at fit time still gets filled; a column without gaps gets no indicator.
    imputer = IndicatorImputer(special_values=[7.0]).fit(X)
    np.testing.assert_array_equal(imputer.transform(np.array([[7.0, np.nan]])).to_numpy(), [[1.0, 5.0, 0.0]])
    assert clone(IndicatorImputer(special_values=[1])).special_values == [1]


def test_failures():
    with pytest.raises(ValueError, match=r"^`fill_value` must be specified when `strategy='constant'`\.$"):
        IndicatorImputer(strategy="constant").fit(pd.DataFrame({"x": [1.0]}))
    imputer = IndicatorImputer(strategy="mean")
    with pytest.raises(TypeError, match="^Imputation strategy 'mean' is not supported for non-numeric data types.$"):
        imputer.fit(pd.DataFrame({"a": [1.0, np.nan], "g": ["u", None]}))
    assert imputer.imputation_values_ == {"a": 1.0} and not hasattr(imputer, "feature_names_")
    with pytest.raises(TypeError):
        IndicatorImputer(special_values=999).fit(pd.DataFrame({"x": [1.0]}))
    with pytest.raises(NotFittedError):
        IndicatorImputer().transform(pd.DataFrame({"x": [1.0]}))
    with pytest.raises(KeyError, match="x"):
        IndicatorImputer().fit(pd.DataFrame({"x": [1.0]})).transform(pd.DataFrame({"y": [1.0]}))
