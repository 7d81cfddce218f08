"""The inherited and own views of the ReLU network interpreter."""

import numpy as np
import pytest

from vantor.testsuite.interpret.ombrix import InterpretReLUDNN
from vantor.testsuite.interpret.ombrix.llm_pc import LLMParallelCoordinate
from vantor.testsuite.interpret.ombrix.llm_profile import LLMProfile
from vantor.utils.constants import REGRESSION


def test_views_report_on_the_split(fitted):
    itp, net, data = fitted
    fi = itp.run_fi()
    assert fi.key == "interpret_ei" and fi.data == "relu-data" and fi.model == "relu-net"
    assert list(fi.value) == ["Name", "Score"] and sum(fi.value["Score"]) == pytest.approx(1.0)

    local = itp.run_local_linear_fi(sample_index=2)
    assert local.key == "interpret_local_linear_fi" and len(local.value["Coefficients"]) == 3

    summary = itp.run_llm_summary()
    assert summary.key == "llm_summary" and summary.inputs == {"dataset": "test"} and summary.options is None
    assert summary.table["Count"].sum() == len(data.get_X_y_data("test")[0])

    violin = itp.run_llm_violin(dataset="train")
    assert list(violin.value) == ["feature_names", "all_bias_weight", "count_llms", "feature_importance"]
    assert len(violin.value["all_bias_weight"]) == len(violin.value["count_llms"]) == itp.get_nllms()
    assert violin.value["count_llms"].sum() == len(data.train_x) and violin.plot() is None

    pc = itp.run_llm_pc()
    assert pc.key == "llm_pc" and list(pc.value) == ["Names", "Bias & Weights", "STD_DEV", "Importance"]
    assert pc.options is not None and pc.value["Bias & Weights"].shape[0] == itp.get_nllms()

    profile = itp.run_llm_profile("x1", nllms=5)
    share = profile.value["feature_importance"][0]
    assert profile.inputs == {"feature": "x1", "dataset": "test", "nllms": 5}
    assert profile.options["title"]["text"] == "LLM Feature Importance of x1: " + str(round(share * 100, 2)) + "%"
    drawn = {series["name"] for series in profile.options["series"] if series.get("type") == "line"}
    assert drawn and all(int(name) < 5 for name in drawn)


def test_new_patterns_of_a_split_reach_every_view(make_fitted):
    itp, net, data = make_fitted(REGRESSION)
    n = itp.get_nllms()
    far = 8 * np.random.default_rng(9).normal(size=(50, 3))
    data.splits["far"] = (far, far[:, 0])
    violin = itp.run_llm_violin(dataset="far")
    assert itp.get_nllms() > n
    assert len(violin.value["all_bias_weight"]) == len(violin.value["count_llms"]) == itp.get_nllms()
    assert np.all(violin.value["count_llms"][: n] >= 0) and violin.value["count_llms"][n:].sum() > 0
    with pytest.raises(ValueError):
        itp.run_llm_profile("nope")
    with pytest.raises(TypeError):
        itp.run_llm_pc(dataset="nowhere")


def test_parallel_coordinates_draw_models_of_varying_response():
    bw = np.array([[0, 0.1, 0.2, 0.3], [0, 1, 1, 1], [0, -0.1, -0.2, -0.3], [0, 5, 5, 5]], dtype=float)
    options = LLMParallelCoordinate._visualize_llm_pc(
        feature_names=["a", "b", "c"], all_bias_weight=bw, feature_importance=np.array([0.2, 0.5, 0.3]),
        ystd_llms=np.array([1.0, np.nan, 0.5, 0.0]),
    )
    series = options["series"]
    assert [s["name"] for s in series] == ["0", "1"]
    assert options["xAxis"][0]["data"] == ["b", "c", "a"]
    np.testing.assert_allclose([point[1] for point in series[1]["data"]], [-0.2, -0.3, -0.1])
    none = LLMParallelCoordinate._visualize_llm_pc(
        feature_names=["a", "b", "c"], all_bias_weight=bw, feature_importance=np.ones(3) / 3,
        ystd_llms=np.array([np.nan, 0.0, np.nan, 0.0]),
    )
    assert none is None


def test_profile_skips_models_without_spread():
    X = np.array([[0.0], [1.0], [2.0], [5.0], [5.0], [3.0], [4.0], [9.0]])
    groups = [np.array([0, 1, 2]), np.array([3, 4]), np.array([], dtype=int), np.array([7]), np.array([5, 6])]
    weights = np.array([[1.0], [2.0], [3.0], [4.0], [-1.0]])
    options = LLMProfile._visualize_llm_profile(
        X=X, fidx=0, feature_names=["f"], sample_idx_by_llms=groups, all_weights=weights,
        feature_importance=np.array([0.07]), nllms=5,
    )
    lines = options["series"]
    assert {s["name"] for s in lines} == {"0", "4"}  # the profile lines, then the density curves
    assert options["title"]["text"] == "LLM Feature Importance of f: 7.0%"
    line0 = next(s for s in lines if s["name"] == "0")
    np.testing.assert_allclose([p[1] for p in line0["data"]], [-1.0, 0.0, 1.0])
    assert all(axis.get("min") == 0.0 and axis.get("max") == 4.0 for axis in options["xAxis"])
    assert LLMProfile._visualize_llm_profile(
        X=X, fidx=0, feature_names=["f"], sample_idx_by_llms=groups[1:4], all_weights=weights,
        feature_importance=np.array([1.0]), nllms=3,
    ) is None


def test_every_chart_draws_in_the_browser(fitted, open_result):
    itp = fitted[0]
    results = [itp.run_fi(), itp.run_local_linear_fi(), itp.run_llm_pc(), itp.run_llm_profile("x2")]
    for i, result in enumerate(results):
        drawn, errors = open_result(result.plot().data, name=f"relu-{i}.html")
        assert len(drawn) == 1 and errors == []
