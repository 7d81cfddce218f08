import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits
from scipy.stats import pearsonr
from sklearn.inspection import permutation_importance

import vantor
from vantor.data.feature_selection.base import FeatureSelection
from vantor.exceptions import DatasetNotSplitted
from vantor.models import VtXGBClassifier, VtXGBRegressor

N = 80


@pytest.fixture(scope="module", autouse=True)
def few_threads():
    """The boosted models run tiny fits: a wide OpenMP team left by earlier tests only spins."""
    with threadpool_limits(limits=2, user_api="openmp"):
        yield


def _frame(rng):
    x1 = rng.normal(size=N)
    x2 = rng.normal(size=N)
    return pd.DataFrame({
        "x1": x1, "x2": x2, "noise": rng.normal(size=N),
        "mixed": np.where(np.arange(N) % 7 == 0, "none", (np.arange(N) % 13).astype(str)).astype(object),
        "y": 2 * x1 - x2 + 0.3 * rng.normal(size=N),
    })


@pytest.fixture(scope="module")
def ds():
    data_set = vantor.DataSet(name="fs")
    data_set.load_dataframe(_frame(np.random.default_rng(0)))
    data_set.set_target("y")
    data_set.set_random_split(test_ratio=0.25, random_state=0)
    return data_set


def test_correlation_selection(ds):
    result = ds.feature_select_corr()
    assert result.key == "data_fs_corr" and result.data == "fs"
    assert result.inputs == {"dataset": "train", "method": "pearson", "threshold": 0.2, "random_state": 0}
    table = result.table
    assert list(table.columns) == ["Name", "Importance", "Selected"]
    X, y, _ = ds.get_X_y_data("train")
    expected = {name: abs(pearsonr(X[:, i].astype(float), y.astype(float))[0])
                for i, name in enumerate(["x1", "x2", "noise"])}
    for name, value in expected.items():
        assert table.set_index("Name").loc[name, "Importance"] == pytest.approx(value)
    # Sorted, largest first, the positions kept as labels; a mixed column has no measure.
    assert list(table["Name"]) == sorted(expected, key=expected.get, reverse=True) + ["mixed"]
    assert list(table.index[:3]) == [["x1", "x2", "noise"].index(n) for n in table["Name"][:3]]
    assert np.isnan(table["Importance"].iloc[-1]) and not table["Selected"].iloc[-1]
    assert result.value["selected"] == [n for n in ["x1", "x2", "noise"] if expected[n] > 0.2]
    assert result.options["title"]["text"] == "Feature Selection (Correlation)"
    bars = result.options["series"][0]
    assert bars["markLine"]["data"][0]["xAxis"] == 0.2

    # An importance equal to the threshold does not pass; random_state is only recorded.
    level = table.set_index("Name").loc["x2", "Importance"]
    again = ds.feature_select_corr(threshold=level, random_state=5)
    assert "x2" not in again.value["selected"] and again.inputs["random_state"] == 5
    pd.testing.assert_series_equal(again.table["Importance"], table["Importance"])


def test_correlation_of_categorical_columns_and_errors(ds):
    frame = _frame(np.random.default_rng(1)).assign(k=np.arange(N) % 3)
    data_set = vantor.DataSet()
    data_set.load_dataframe(frame[["x1", "k", "y"]])
    data_set.set_target("y")
    result = data_set.feature_select_corr(dataset="main", method="spearman")
    assert set(result.table["Name"]) == {"x1", "k"} and result.table["Importance"].notna().all()
    with pytest.raises(DatasetNotSplitted):
        data_set.feature_select_corr()
    with pytest.raises(ValueError, match="^nowhere not found.$"):
        ds.feature_select_xgbpfi(dataset="nowhere")
    with pytest.raises(TypeError):
        ds.feature_select_corr(sample_size=10)


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_permutation_importance_selection(task):
    frame = _frame(np.random.default_rng(2)).drop(columns="mixed")
    if task == "Classification":
        frame["y"] = (frame["y"] > frame["y"].median()).astype(int)
    data_set = vantor.DataSet()
    data_set.load_dataframe(frame)
    data_set.set_target("y")
    data_set.set_random_split(random_state=0)
    result = data_set.feature_select_xgbpfi(n_repeats=3)
    assert result.key == "data_fs_xgbpfi" and data_set.task_type == task
    X, y, _ = data_set.get_X_y_data("train")
    model = (VtXGBRegressor if task == "Regression" else VtXGBClassifier)(max_depth=2, n_estimators=500)
    model.fit(X.astype(float), y)
    mean = permutation_importance(model, X.astype(float), y.ravel(), n_repeats=3, random_state=0).importances_mean
    shares = np.clip(mean, 0, None) / np.clip(mean, 0, None).sum()
    importance = result.table.set_index("Name")["Importance"]
    np.testing.assert_allclose(importance[["x1", "x2", "noise"]], shares, rtol=1e-6)
    assert importance.sum() == pytest.approx(1.0)
    assert result.value["selected"] == [n for n, s in zip(["x1", "x2", "noise"], shares) if s > 0.1]
    assert result.options["title"]["text"] == "Feature Selection (XGB-PFI)"


def test_permutation_importance_needs_a_known_task_type():
    class Unknown:
        name, task_type, feature_names = "u", "Ranking", ["a"]

        def is_splitted(self):
            return True

        def get_X_y_data(self, dataset):
            return np.zeros((4, 1)), np.zeros(4), None

    with pytest.raises(ValueError, match="'Regression' or 'Classification', got 'Ranking'"):
        FeatureSelection(Unknown()).feature_select_xgbpfi()


def test_rcit_selection_through_the_data_set(ds):
    before = ds.data.copy()
    numeric = vantor.DataSet(name="rc")
    numeric.load_dataframe(ds.data.drop(columns="mixed"))
    numeric.set_target("y")
    numeric.set_random_split(random_state=0)
    result = numeric.feature_select_rcit(threshold=0.01, n_fourier=10)
    assert result.key == "data_fs_rcit" and set(result.value) == {"step_logs", "selected"}
    assert result.value["selected"][0] == "x1"
    assert set(np.unique(result.table.to_numpy())) <= {"Candidate", "Pruned", "Selected"}
    assert list(result.table.index) == ["x1", "x2", "noise"]
    pd.testing.assert_frame_equal(ds.data, before)
