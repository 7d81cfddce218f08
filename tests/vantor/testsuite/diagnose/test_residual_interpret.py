"""The residual interpretation for real: a boosted model of the absolute residuals, its data set
and a test suite over the two, on a temporary tracking store."""

import numpy as np
import pandas as pd
import pytest
from sklearn.linear_model import LinearRegression

from vantor.data.local_dataset import LocalDataSet
from vantor.models import VtSKLearnRegressor
from vantor.testsuite.diagnose.residual_interpret import ResidualInterpret


def _fitted(columns):
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(200, len(columns))), columns=columns)
    frame["y"] = frame.iloc[:, 0] + np.abs(frame.iloc[:, 1]) + rng.normal(0, 0.1, 200)
    ds = LocalDataSet(name="resid")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(random_state=0)
    X, y, _ = ds.get_X_y_data("train")
    return ds, VtSKLearnRegressor(LinearRegression(), name="ols").fit(X, y.ravel())


def test_run_builds_the_residual_model_data_set_and_suite(mlflow_home):
    ds, model = _fitted(["x1", "x2", "x3"])
    result = ResidualInterpret(ds, model).run(learning_rate=0.05)

    assert list(result.value) == ["Model", "DataSet", "TestSuite", "Feature Importance", "Effect Importance"]
    assert result.inputs == {"dataset": "test", "n_estimators": 100, "max_depth": 2,
                             "xgb_kwargs": {"learning_rate": 0.05}}
    assert list(result.options) == ["feature_importance", "effect_importance"]

    residual_ds = result.value["DataSet"]
    assert residual_ds.target_feature_name == "abs.res"
    X, y, _ = ds.get_X_y_data("test")
    expected = np.abs(y.ravel() - model.predict(X))
    # The residual model was fitted on the test rows: they are the train split of its data set.
    _, residual, _ = residual_ds.get_X_y_data("train")
    np.testing.assert_allclose(residual.ravel(), expected, rtol=1e-12)
    # The suite over the residual data set runs the usual tests.
    table = result.value["TestSuite"].diagnose_accuracy_table().table
    assert list(table.index) == ["train", "test", "GAP"]

    # The suite is built under its default name (its experiment is made when it first uses
    # the store).
    assert result.value["TestSuite"].experiment_name == "testsuite"


def test_an_input_named_like_the_residual_gets_a_free_name(mlflow_home):
    ds, model = _fitted(["abs.res", "x2"])
    result = ResidualInterpret(ds, model).run(n_estimators=10)
    assert result.value["DataSet"].target_feature_name == "abs.res_1"
    assert "abs.res" in result.value["DataSet"].feature_names


def test_other_task_types_are_refused(mlflow_home, monkeypatch):
    ds, model = _fitted(["x1", "x2"])
    monkeypatch.setattr(LocalDataSet, "task_type", property(lambda self: "Ranking"))
    with pytest.raises(ValueError, match="Regression.*Classification|Classification.*Regression"):
        ResidualInterpret(ds, model).run()
