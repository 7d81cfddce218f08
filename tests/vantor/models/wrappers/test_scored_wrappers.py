import numpy as np
import pandas as pd
import pytest

from vantor.data.base import DataSetBase
from vantor.models import VtScoredClassifier, VtScoredRegressor


@pytest.fixture(scope="module")
def dataset():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"x1": rng.normal(size=20), "x2": rng.normal(size=20), "y": (np.arange(20) % 2) * 1.0})
    frame["pred"] = frame["x1"] * 2
    frame["proba"] = np.linspace(0, 1, 20)
    ds = DataSetBase()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_prediction("pred")
    ds.set_prediction_proba("proba")
    ds.set_random_split(test_ratio=0.25, random_state=0)
    return ds


def _column(ds, split, name):
    rows = ds.get_data(dataset=split, active_sample=True, active_feature=False)
    return np.asarray(rows)[:, ds.all_feature_names.index(name)].astype(float)


def test_regressor_serves_the_matching_split(dataset):
    model = VtScoredRegressor(dataset)
    assert model.name == "VtScoredRegressor" and model.prediction_name == "pred" and model.is_fitted_
    assert dataset.feature_names == ["x1", "x2"]
    for split in ("main", "train", "test"):
        X = dataset.get_X_y_data(dataset=split)[0]
        np.testing.assert_allclose(np.asarray(model.predict(X), dtype=float), _column(dataset, split, "pred"))
    explicit = VtScoredRegressor(dataset, prediction_name="proba", name="s")
    np.testing.assert_allclose(np.asarray(explicit.predict(dataset.train_x), dtype=float),
                               _column(dataset, "train", "proba"))


@pytest.mark.parametrize("change", [lambda X: X[1:], lambda X: X[::-1], lambda X: pd.DataFrame(X, columns=["a", "b"]),
                                    lambda X: X.astype(np.float32)])
def test_anything_but_the_same_rows_matches_nothing(dataset, change):
    with pytest.raises(ValueError, match=r"^Prediction for this X not available\.$"):
        VtScoredRegressor(dataset).predict(change(dataset.train_x))
    with pytest.raises(ValueError, match=r"^Prediction proba for this X not available\.$"):
        VtScoredClassifier(dataset).predict_proba(change(dataset.train_x))


def test_classifier_columns_and_labels(dataset):
    model = VtScoredClassifier(dataset)
    assert model.classes_ == [0, 1] and model.name == "VtScoredClassifier"
    p = _column(dataset, "test", "proba")
    proba = model.predict_proba(dataset.test_x)
    np.testing.assert_allclose(proba, np.column_stack([1 - p, p]))
    np.testing.assert_array_equal(model.predict(dataset.test_x), (p > 0.5).astype(int))


def test_stored_quarters_give_their_complements():
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [0.0, 1.0, 0.0], "p": [0.25, 0.75, 0.5]}))
    ds.set_target("y")
    model = VtScoredClassifier(ds, prediction_proba_name="p")
    X = ds.get_X_y_data("main")[0]
    np.testing.assert_allclose(model.predict_proba(X), [[0.75, 0.25], [0.25, 0.75], [0.5, 0.5]])
    assert model.predict(X).tolist() == [0, 1, 0]


def test_missing_prediction_columns():
    ds = DataSetBase()
    ds.load_dataframe(pd.DataFrame({"x": [1.0, 2.0], "y": [0.0, 1.0]}))
    ds.set_target("y")
    with pytest.raises(ValueError, match=r"^prediction_name is not specified and dataset also does not set prediction_name$"):
        VtScoredRegressor(ds)
    with pytest.raises(ValueError, match="^prediction_proba_name is not specified"):
        VtScoredClassifier(ds)
    with pytest.raises(ValueError):
        VtScoredRegressor(ds, prediction_name="nope").predict(ds.get_X_y_data("main")[0])


@pytest.mark.parametrize("cls, settings, param", [
    (VtScoredRegressor, {"dataset": object()}, "dataset"),
    (VtScoredRegressor, {"prediction_name": 3}, "prediction_name"),
    (VtScoredRegressor, {"name": 1.5}, "name"),
    (VtScoredClassifier, {"dataset": "ds"}, "dataset"),
    (VtScoredClassifier, {"prediction_proba_name": ["proba"]}, "prediction_proba_name"),
    (VtScoredClassifier, {"name": object()}, "name"),
])
def test_settings_are_refused_by_name_as_the_model_is_made(dataset, cls, settings, param):
    given = {"dataset": dataset, **settings}
    with pytest.raises(ValueError, match=rf"The '{param}' parameter of {cls.__name__} must be"):
        cls(**given)
