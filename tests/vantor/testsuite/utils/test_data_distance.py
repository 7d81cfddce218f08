import numpy as np
import pytest

from vantor.testsuite.utils.distance_utils import _calculate_distance_metric, get_data_distance
from vantor.utils.results import ValidationResult

RNG = np.random.default_rng(0)
# Shifts chosen so that the scores rank b, c, a, unlike the column order.
X = RNG.normal(size=(300, 3))
Y = RNG.normal(size=(200, 3)) + np.array([0.2, 2.0, 0.8])
NAMES = ["a", "b", "c"]


def bar_values(tree):
    return [[item["value"] for item in series["data"]] for series in tree["series"]]


@pytest.fixture(scope="module")
def report():
    return get_data_distance(X, Y, x_name="train", y_name="test", feature_names=NAMES, feature_types=["numerical"] * 3)


def test_scores_are_sorted_and_charted(report):
    scores, charts = report
    expected = {name: _calculate_distance_metric(X[:, i], Y[:, i])[0] for i, name in enumerate(NAMES)}
    assert list(scores) == ["b", "c", "a"]
    assert scores == pytest.approx(expected)
    assert list(charts) == ["summary", "density"]
    summary = charts["summary"]
    # from the smallest shown score up, so the largest bar is on top
    assert bar_values(summary) == [[[scores["a"], "a"], [scores["c"], "c"], [scores["b"], "b"]]]
    assert summary["title"]["text"] == "PSI" and summary["tooltip"]["precision"] == 4
    assert summary["yAxis"][0]["axisLine"] == {"show": False}
    assert list(charts["density"]) == NAMES


def test_density_charts_compare_the_two_samples(report):
    scores, charts = report
    chart = charts["density"]["b"]
    assert [series["name"] for series in chart["series"]] == ["train", "test"]
    assert chart["title"]["text"] == "Density Comparison (PSI = %0.4f)" % scores["b"]
    assert chart["xAxis"][0]["name"] == "b" and chart["legend"]["show"] is True
    assert chart["tooltip"]["precision"] == 4 and chart["yAxis"][0]["axisLine"] == {"show": False}
    # each curve is a density of its own sample; the shifted one peaks further right
    peaks = [max(series["data"], key=lambda point: point[1])[0] for series in chart["series"]]
    assert peaks[1] - peaks[0] == pytest.approx(2.0, abs=0.6)


def test_categorical_shares_count_missing_rows():
    Xc = np.array([[1.0, 5.0], [1.0, 5.0], [np.nan, 5.0], [2.0, np.nan]])
    Yc = np.array([[2.0, 5.0], [2.0, 5.0]])
    scores, charts = get_data_distance(Xc, Yc, feature_names=["region", "same"], feature_types=["categorical"] * 2)
    chart = charts["density"]["region"]
    assert bar_values(chart) == [[[1.0, 0.5], [2.0, 0.25]], [[1.0, 0.0], [2.0, 1.0]]]
    assert [series["name"] for series in chart["series"]] == ["Sample-X", "Sample-Y"]
    assert chart["yAxis"][0]["name"] == "Percentage"
    # one distinct value across both samples: a score and a summary bar, but no chart
    assert list(charts["density"]) == ["region"]
    assert set(scores) == {"region", "same"} and len(bar_values(charts["summary"])[0]) == 2


def test_missing_numeric_values_change_nothing():
    gap = X[:20, :1].copy()
    gap[3, 0] = np.nan
    with_gap = get_data_distance(gap, Y[:20, :1])
    without = get_data_distance(np.delete(gap, 3, axis=0), Y[:20, :1])
    assert with_gap[0] == without[0]
    assert with_gap[1]["density"]["X0"]["series"] == without[1]["density"]["X0"]["series"]


def test_a_sample_without_values_has_no_distance_and_charts_the_other_alone():
    empty = np.full((20, 1), np.nan)
    for first, second, drawn in ((X[:, :1], empty, "Sample-X"), (empty, X[:, :1], "Sample-Y")):
        for metric in ("PSI", "WD1", "KS"):
            scores, charts = get_data_distance(first, second, distance_metric=metric)
            assert np.isnan(scores["X0"]), metric
            assert [series["name"] for series in charts["density"]["X0"]["series"]] == [drawn]
    # Two samples of one name: one curve of both.
    chart = get_data_distance(X[:, :1], Y[:, :1], x_name="all", y_name="all")[1]["density"]["X0"]
    assert [series["name"] for series in chart["series"]] == ["all"]


def test_defaults_top_n_and_ks():
    scores, charts = get_data_distance(X, Y, distance_metric="KS", top_n=2)
    assert set(scores) == {"X0", "X1", "X2"}
    assert [value[1] for value in bar_values(charts["summary"])[0]] == ["X2", "X1"]
    statistic = _calculate_distance_metric(X[:, 1], Y[:, 1], "KS")[0]
    assert scores["X1"] == pytest.approx(statistic) and 0 < statistic <= 1
    assert len(bar_values(get_data_distance(X, Y, top_n=10)[1]["summary"])[0]) == 3


def test_text_samples_default_to_categorical():
    Xs = np.array([[1, 2], [1, 1]], dtype=object)
    Ys = np.array([[2, 2], [2, 1]], dtype=object)
    _, charts = get_data_distance(Xs, Ys)
    assert [series["type"] for series in charts["density"]["X0"]["series"]] == ["bar", "bar"]


@pytest.mark.parametrize(
    "Y_, metric, message",
    [
        (np.zeros((5, 4)), "PSI", "^Two samples must have same dimensions.$"),
        (np.zeros((5, 4)), "nope", "^Two samples must have same dimensions.$"),
        (np.zeros((5, 3)), "psi", "^Distance metric `psi` is not supported.$"),
    ],
)
def test_errors_come_before_any_work(Y_, metric, message):
    with pytest.raises(ValueError, match=message):
        get_data_distance(X, Y_, distance_metric=metric)


def test_charts_render_as_result_pages(report):
    out = ValidationResult(key="data_drift_test", options=report[1]).plot()
    assert out.data.count("<iframe") == 4


def test_text_columns_are_compared_through_codes_over_both_samples():
    Xt = np.array([["red", 1.5], ["blue", None], ["red", 2.5], [None, "3"]], dtype=object)
    Yt = np.array([["blue", 1.5], ["green", 2.0], ["blue", 2.5]], dtype=object)
    scores, charts = get_data_distance(Xt, Yt, feature_names=["colour", "amount"], feature_types=["categorical", "numerical"])
    codes_x, codes_y = np.array([2.0, 0.0, 2.0]), np.array([0.0, 1.0, 0.0])  # blue, green, red
    assert scores["colour"] == pytest.approx(_calculate_distance_metric(codes_x, codes_y)[0])
    assert scores["amount"] == pytest.approx(_calculate_distance_metric(np.array([1.5, 2.5, 3.0]), np.array([1.5, 2.0, 2.5]))[0])
    bars = bar_values(charts["density"]["colour"])
    assert [value[0] for value in bars[0]] == ["blue", "green", "red"]
    assert [value[1] for value in bars[0]] == [0.25, 0.0, 0.5]
    ks = _calculate_distance_metric(Xt[:, 0], Yt[:, 0], "KS")[0]
    assert ks == pytest.approx(_calculate_distance_metric(codes_x, codes_y, "KS")[0])


def test_ks_of_large_samples_is_scipys_statistic():
    """Above SciPy's exact sizes the statistic comes from the pooled counts; ties and gaps included."""
    from scipy.stats import ks_2samp

    rng = np.random.default_rng(5)
    Xl = rng.normal(size=(12_001, 2)).round(2)
    Yl = (rng.normal(size=(10_500, 2)) + [0.0, 0.05]).round(2)
    Xl[::7, 0] = np.nan
    scores, _ = get_data_distance(Xl, Yl, distance_metric="KS")
    for i, name in enumerate(["X0", "X1"]):
        x = Xl[:, i][~np.isnan(Xl[:, i])]
        # SciPy's own sums of the two steps move by an ulp between its releases.
        assert scores[name] == pytest.approx(ks_2samp(x, Yl[:, i]).statistic, rel=1e-14, abs=0)


def test_the_callers_samples_are_left_as_they_were():
    # Columns of a column-major table are views: scoring them must not sort them in place.
    X_, Y_ = np.asfortranarray(X[::-1]), np.asfortranarray(Y[::-1])
    before = X_.copy(), Y_.copy()
    for metric in ("PSI", "KS"):
        get_data_distance(X_, Y_, distance_metric=metric)
    np.testing.assert_array_equal(X_, before[0])
    np.testing.assert_array_equal(Y_, before[1])


@pytest.mark.parametrize("columns, shown", [(19, False), (20, True)])
def test_a_progress_bar_shows_from_twenty_columns(capsys, monkeypatch, columns, shown):
    monkeypatch.delenv("TQDM_DISABLE", raising=False)
    rng = np.random.default_rng(3)
    scores, charts = get_data_distance(rng.normal(size=(40, columns)), rng.normal(size=(30, columns)))
    assert len(scores) == len(charts["density"]) == columns
    assert ("Data distance" in capsys.readouterr().err) is shown
