import numpy as np
import pytest
from sklearn.metrics import mean_squared_error

from vantor.models.tune.utils import METRIC_DICT, _categorical_params, visualize_parallel_plot


def test_metric_table_names_signs_and_response_methods():
    assert list(METRIC_DICT) == ["MSE", "MAE", "R2", "ACC", "AUC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert [s._sign for s in METRIC_DICT.values()] == [-1, -1, 1, 1, 1, 1, -1, 1, 1, -1]
    # The installed scikit-learn takes the probability request as a response method.
    methods = {name: scorer._response_method for name, scorer in METRIC_DICT.items()}
    assert {n for n, m in methods.items() if m == "predict_proba"} == {"AUC", "LogLoss", "Brier"}
    assert METRIC_DICT["MSE"]._score_func is mean_squared_error and METRIC_DICT["MSE"]._kwargs == {}


def test_parallel_chart_of_one_candidate():
    record = {"params": [{"criterion": "gini", "max_depth": 3}], "mean_test_MSE": np.array([-0.123456])}
    option = visualize_parallel_plot(record, {}, ["MSE"], index=True)
    line = option["series"][0]["data"][0]
    assert line["name"] == "Index:0; criterion:gini; max_depth:3; MSE:0.1235; "
    assert line["value"] == [0, "gini", 3, 0.123456]
    assert option["parallelAxis"][0] == {"dim": 0, "name": "Index", "type": "category", "data": [0]}
    assert option["figsize"] == {"width": 600, "height": 400}
    assert option["grid"]["show"] is False
    assert option["tooltip"]["formatter"] == "{b}"


def test_parallel_axes_skip_arrays_and_follow_metric_order():
    categories = ["exact", "hist"]
    record = {
        "params": [
            {"w": np.array([1.0, 2.0]), "method": "hist", "depth": 2},
            {"w": np.array([3.0, 4.0]), "method": "exact", "depth": 4},
        ],
        "mean_test_AUC": np.array([0.8, 0.7]),
        "mean_test_MSE": np.array([-0.25, -0.5]),
    }
    option = visualize_parallel_plot(record, {"method": categories}, ["AUC", "MSE"])
    axes = option["parallelAxis"]
    assert [(a["dim"], a["name"]) for a in axes] == [(0, "method"), (1, "depth"), (2, "AUC"), (3, "MSE")]
    assert axes[0]["type"] == "category" and axes[0]["data"] == categories
    assert "type" not in axes[1]
    lines = option["series"][0]["data"]
    assert lines[0]["name"] == "method:hist; depth:2; AUC:0.8; MSE:0.25; "
    assert [line["value"][2:] for line in lines] == [[0.8, 0.25], [0.7, 0.5]]
    assert record["params"][0]["method"] == "hist" and categories == ["exact", "hist"]


@pytest.mark.parametrize(
    "record, metrics, error",
    [
        ({"mean_test_MSE": np.array([-1.0])}, ["MSE"], KeyError),
        ({"params": [{"a": 1}]}, ["MSE"], KeyError),
        ({"params": [{"a": 1}], "mean_test_RMSE": np.array([1.0])}, ["RMSE"], KeyError),
        ({"params": [{"a": 1}]}, [], ValueError),
        ({"params": [], "mean_test_MSE": np.array([])}, ["MSE"], ValueError),
    ],
)
def test_parallel_chart_failures(record, metrics, error):
    with pytest.raises(error):
        visualize_parallel_plot(record, {}, metrics)


@pytest.mark.parametrize(
    "values, categorical",
    [
        ([None, 3, 5], False),
        ([True, False], False),
        (["a", 1], False),
        (["a", None], True),
        ([np.int64(1), np.int64(2)], True),
        ([], True),
        (("x", "y"), True),
        (range(3), False),
        (np.array(["a", "b"]), False),
    ],
)
def test_categorical_parameters(values, categorical):
    assert (_categorical_params({"p": values}) == {"p": values}) is categorical


def test_numpy_float32_is_a_number_only_for_the_swarm():
    space = {"p": [np.float32(1.0)]}
    assert _categorical_params(space) == space
    assert _categorical_params(space, (int, float, np.floating)) == {}


def test_every_metric_table_is_the_registry():
    from sklearn.linear_model import LogisticRegression

    from vantor.testsuite.utils.metric_utils import get_scorer_funcs
    from vantor.utils.constants import CLASSIFICATION_METRICS, METRICS, REGRESSION_METRICS

    model = LogisticRegression().fit([[0.0], [1.0], [2.0], [3.0]], [0, 0, 1, 1])
    assert list(METRIC_DICT) == list(METRICS)
    assert sorted(REGRESSION_METRICS + CLASSIFICATION_METRICS) == sorted(METRICS)
    for name, metric in METRICS.items():
        scorer = METRIC_DICT[name]
        assert scorer._sign == metric.sign and scorer._score_func.__name__ == metric.function
        assert (scorer._response_method == "predict_proba") == metric.needs_proba
        sign, safe, _ = get_scorer_funcs(model, name)
        assert sign == metric.sign and safe.__name__ == "safe_" + metric.function
