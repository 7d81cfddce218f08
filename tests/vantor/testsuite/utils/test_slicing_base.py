from types import SimpleNamespace

import numpy as np
import pandas as pd
import pytest

from lumeplot.plot.config import DEFAULT_SQUENCIAL_PALETTE
from vantor.testsuite.utils.slicing_base import SlicingTestBase
from vantor.testsuite.utils.slicing_utils import get_slicing_bins

RECORD_KEYS = ["Feature", "Segment", "Size", "MSE", "Sample_ID", "Sample_Dataset", "Segment_Info", "Threshold",
               "Weak"]
TABLE_KEYS = ["Feature", "Segment", "Size", "MSE", "Threshold", "Weak"]
PAIR_TABLE_KEYS = ["Feature1", "Segment1", "Feature2", "Segment2", "Size", "MSE", "Threshold", "Weak"]


def make_test(names, types_):
    dataset = SimpleNamespace(all_feature_names=list(names), all_feature_types=list(types_))
    return SlicingTestBase(dataset, model=None)


class Scorer:
    """Mean of `y` over the segment's rows; remembers every call's keywords."""

    def __init__(self):
        self.calls = []

    def __call__(self, sample_idx, y, **kwargs):
        self.calls.append(kwargs)
        return float(np.mean(y[sample_idx]))


@pytest.fixture
def numeric_case():
    # Four segments with edges 0..4: scores 1, 2, 3 and one empty segment.
    X = np.array([[0.5, 0], [1.5, 1], [2.5, 0], [1.2, 1]])
    y = np.array([1.0, 2.0, 3.0, 2.0])
    test = make_test(["x", "c"], ["numerical", "categorical"])
    bins = {"x": np.arange(5.0), "c": np.array([0, 1])}
    return test, X, y, bins


def run(test, X, features, bins, y, metric="MSE", threshold=2, sign=-1, scorer=None, **kwargs):
    return test._run(X=X, dataset="test", features=features, bins_dict=bins, metric=metric, threshold=threshold,
                     score_sign=sign, score_func=scorer or Scorer(), y=y, **kwargs)


def test_one_numerical_feature(numeric_case):
    test, X, y, bins = numeric_case
    scorer = Scorer()
    res_value, table, options = run(test, X, ["x"], bins, y, scorer=scorer, name="Slice")
    assert [list(r) for r in res_value] == [RECORD_KEYS] * 4
    assert [r["Segment"] for r in res_value] == ["[0.00, 1.00)", "[1.00, 2.00)", "[2.00, 3.00)", "[3.00, 4.00]"]
    assert [r["Weak"] for r in res_value] == [False, True, True, False]
    assert [r["Size"] for r in res_value] == [1, 2, 1, 0]
    np.testing.assert_array_equal(res_value[1]["Sample_ID"], [1, 3])
    assert res_value[3]["Sample_ID"].size == 0 and np.isnan(res_value[3]["MSE"])
    assert res_value[2]["Segment_Info"] == {"x": {"type": "numerical", "lower": 2.0, "upper": 3.0}}
    assert res_value[0]["Sample_Dataset"] == "test" and res_value[0]["Threshold"] == 2

    assert list(table.columns) == TABLE_KEYS
    assert list(table.index) == [2, 1, 0, 3]
    np.testing.assert_array_equal(table["MSE"], [3, 2, 1, np.nan])
    assert list(table["Weak"]) == [res_value[i]["Weak"] for i in table.index]
    # Three non-empty segments scored; `name` titled the chart and never reached the scorer.
    assert scorer.calls == [{}, {}, {}]
    assert options["title"]["text"] == "Slice"


@pytest.mark.parametrize(
    "sign, threshold, scores, weak, order",
    [
        (-1, 2, [1, 2, 3], [False, True, True], [2, 1, 0]),
        (1, 2, [1, 2, 3], [True, True, False], [0, 1, 2]),
        (1, None, [1, 2, 3], [True, True, True], [0, 1, 2]),
        (-1, 2, [2, 2, 2], [True, True, True], [0, 1, 2]),  # ties keep record order
        (1, 0.7, [0.6, np.nan, 0.8], [True, False, False], [0, 2, 1]),
    ],
)
def test_identify_segment(sign, threshold, scores, weak, order):
    records = [{"Key": i, "AUC": s} for i, s in enumerate(scores)]
    table = SlicingTestBase._identify_segment(records, sign, threshold, "AUC")
    assert [r["Weak"] for r in records] == weak
    assert list(table.index) == order and list(table.columns) == ["Key", "AUC", "Weak"]


def test_identify_segment_keeps_the_place_of_an_existing_weak_key():
    records = [{"A": 1, "Weak": None, "B": 2}]
    SlicingTestBase._identify_segment(records, 1, 5, "A")
    assert list(records[0].items()) == [("A", 1), ("Weak", True), ("B", 2)]
    assert list(SlicingTestBase._identify_segment([], 1, 5, "AUC").columns) == [
        "Feature", "Segment", "Size", "AUC", "Threshold", "Weak"]


def test_one_categorical_feature_and_repeated_names():
    X = np.array([["b", 1.0], ["a", 2.0], ["b", 3.0], ["q", 9.0]], dtype=object)
    test = make_test(["c", "v"], ["categorical", "numerical"])
    y = np.array([1.0, 2.0, 3.0, 4.0])
    res_value, table, _ = run(test, X, ("c", "c"), {"c": np.array(["a", "b", "z"])}, y, threshold=None)
    assert [r["Segment"] for r in res_value] == ["a", "b", "z"]
    # "q" is not a listed category: its row belongs to no segment.
    assert [r["Size"] for r in res_value] == [1, 2, 0]
    assert res_value[1]["Segment_Info"] == {"c": "b"} and res_value[1]["MSE"] == 2.0
    assert all(r["Weak"] for r in res_value) and table["Threshold"].isna().all()


def test_every_row_is_in_the_segment_its_label_names():
    dates = pd.to_datetime(["2021-03-01", None, "2021-09-01", "2022-01-01", "2020-05-01"])
    X = np.c_[np.array([-5.0, 1.0, np.nan, 99.0, 4.0]), np.array(dates.astype(object)),
              np.array(["b", None, "a", np.nan, "b"], dtype=object)]
    test = make_test(["n", "d", "c"], ["numerical", "date", "categorical"])
    y = np.arange(5.0)
    bins = {"n": np.array([0.0, 1.0, 2.5, 4.0]),
            "d": np.asarray(pd.to_datetime(["2021-01-01", "2021-07-01", "2022-01-01"])),
            "c": np.array(["a", "b"], dtype=object)}
    cases = {
        # Below the first and above the last edge get segments of their own; an inner edge goes
        # to the segment above it, the last edge to the last segment; NaN is missing.
        "n": (["(-inf, 0.00)", "[0.00, 1.00)", "[1.00, 2.50)", "[2.50, 4.00]", "(4.00, inf)", "Missing"],
              [[0], [], [1], [4], [3], [2]]),
        "d": (["(-inf, 2021-01-01)", "[2021-01-01, 2021-07-01)", "[2021-07-01, 2022-01-01]", "Missing"],
              [[4], [0], [2, 3], [1]]),
        "c": (["a", "b", "Missing"], [[2], [0, 4], [1, 3]]),
    }
    for feature, (labels, rows) in cases.items():
        res_value, table, _ = run(test, X, [feature], bins, y)
        assert [r["Segment"] for r in res_value] == labels, feature
        assert [list(r["Sample_ID"]) for r in res_value] == rows, feature
        assert table["Size"].sum() == len(X)
    res_n, _, _ = run(test, X, ["n"], bins, y)
    assert res_n[0]["Segment_Info"] == {"n": {"type": "numerical", "lower": -np.inf, "upper": 0.0}}
    assert np.isnan(res_n[-1]["Segment_Info"]["n"]["lower"]) and res_n[-1]["MSE"] == 2.0
    res_c, _, _ = run(test, X, ["c"], bins, y)
    assert res_c[-1]["Segment_Info"] == {"c": None}

    # The pair's cells and margins hold the same segments.
    calls = {}
    test._visualize_2D = lambda **kwargs: calls.update(kwargs) or {}
    res_pair, _, _ = run(test, X, ["c", "n"], bins, y)
    assert calls["ticks"] == [cases["c"][0], cases["n"][0]]
    np.testing.assert_array_equal(calls["counts"][0], [1, 2, 2])
    np.testing.assert_array_equal(calls["counts"][1], [1, 0, 1, 1, 1, 1])
    assert sum(r["Size"] for r in res_pair) == len(X)
    missing_cell = [r for r in res_pair if r["Segment1"] == "Missing" and r["Segment2"] == "Missing"]
    assert [list(r["Sample_ID"]) for r in missing_cell] == [[]]
    assert res_pair[-1]["Segment_Info"]["c"] == {"type": "categorical", "value": None}


def test_a_feature_with_a_single_edge_has_no_segments():
    X = np.c_[np.full(4, 3.0), np.arange(4.0)]
    test = make_test(["k", "v"], ["numerical", "numerical"])
    bins, _ = get_slicing_bins(X, feature_names=["k", "v"], method="quantile", bins=2)
    y = np.arange(4.0)
    res_value, table, options = run(test, X, ["k"], bins, y)
    assert res_value == [] and list(table.columns) == TABLE_KEYS and len(table) == 0
    assert options["series"][0]["data"] == []
    res_value, table, options = run(test, X, ["k", "v"], bins, y)
    assert res_value == [] and list(table.columns) == PAIR_TABLE_KEYS
    assert _series(options, "heatmap")[0]["data"] == []


def test_two_features():
    X = np.array([[0.5, "x"], [1.5, "y"], [0.2, "y"], [1.7, "w"], [0.1, "y"]], dtype=object)
    test = make_test(["a", "b"], ["numerical", "categorical"])
    y = np.array([1.0, 2.0, 3.0, 4.0, 5.0])
    bins = {"a": np.array([0.0, 1.0, 2.0]), "b": np.array(["x", "y"])}
    scorer = Scorer()
    res_value, table, options = run(test, X, ("b", "a"), bins, y, metric="MSE", threshold=2.5, sign=1,
                                    scorer=scorer, name="Pair")
    assert len(res_value) == 4 and list(res_value[0])[:4] == ["Feature1", "Segment1", "Feature2", "Segment2"]
    assert [(r["Segment1"], r["Segment2"]) for r in res_value] == [
        ("x", "[0.00, 1.00)"), ("x", "[1.00, 2.00]"), ("y", "[0.00, 1.00)"), ("y", "[1.00, 2.00]")]
    assert res_value[0]["Feature1"] == "b"
    assert [list(r["Sample_ID"]) for r in res_value] == [[0], [], [2, 4], [1]]
    assert res_value[2]["Segment_Info"] == {"b": {"type": "categorical", "value": 1},
                                            "a": {"type": "numerical", "lower": 0.0, "upper": 1.0}}
    assert list(table.columns) == PAIR_TABLE_KEYS and list(table.index) == [0, 3, 2, 1]
    assert len(scorer.calls) == 3
    assert options["visualMap"]["range"] == [1.0 - 0.1, 2.5] and options["title"]["text"] == "Pair with Metric MSE"


def test_two_feature_marginals_and_map_range():
    X = np.array([[0.5, "x"], [1.5, "q"], [0.2, "y"], [1.7, "x"]], dtype=object)
    test = make_test(["a", "b"], ["numerical", "categorical"])
    bins = {"a": np.array([0.0, 1.0, 2.0]), "b": np.array(["x", "y"])}
    calls = {}

    def capture(**kwargs):
        calls.update(kwargs)
        return {}

    test._visualize_2D = capture
    res_value, _, _ = run(test, X, ["a", "b"], bins, np.array([1.0, 2.0, 3.0, 4.0]), threshold=2.0, sign=-1)
    # The row with the unlisted category "q" is in no cell and no margin of "b".
    counts_a, counts_b = calls["counts"]
    np.testing.assert_array_equal(counts_a, [2.0, 2.0])
    np.testing.assert_array_equal(counts_b, [2.0, 1.0])
    assert counts_a.dtype == np.float64
    assert sum(r["Size"] for r in res_value) == 3
    assert calls["map_range"] == [2.0, 4.0 + 0.1]
    np.testing.assert_array_equal(calls["scores"], [[1.0, 3.0], [4.0, np.nan]])
    assert calls["ticks"] == [["[0.00, 1.00)", "[1.00, 2.00]"], ["x", "y"]]


@pytest.mark.parametrize(
    "features, types_, message",
    [([], ["numerical"], "one or two"), (["a", "b", "c"], ["numerical"] * 3, "one or two"),
     (["a"], ["mixed"], "'a' has type 'mixed'"), (["a", "b"], ["numerical", "mixed"], "'b' has type 'mixed'")],
)
def test_run_refuses(features, types_, message):
    names = ["a", "b", "c"][: len(types_)]
    test = make_test(names, types_)
    with pytest.raises(ValueError, match=message):
        run(test, np.zeros((2, len(types_))), features, {}, np.zeros(2))
    with pytest.raises(ValueError):
        run(make_test(["a"], ["numerical"]), np.zeros((2, 1)), ["nope"], {}, np.zeros(2))


def test_chart_name_defaults_to_the_test_name(numeric_case):
    test, X, y, bins = numeric_case
    test.name = "Accuracy"
    seen = {}
    test._visualize_1D_numerical = lambda **kwargs: seen.update(kwargs) or {}
    run(test, X, ["x"], bins, y)
    assert seen["name"] == "Accuracy" and seen["metric"] == "MSE" and seen["threshold"] == 2


# --- charts -------------------------------------------------------------------------------------

def _series(options, kind):
    return [s for s in options["series"] if s["type"] == kind]


def _grid_margins(options):
    return [tuple(float(g[side].rstrip("%")) for side in ("left", "right", "top", "bottom")) for g in options["grid"]]


def test_step_line_and_one_feature_layout():
    options = SlicingTestBase._visualize_1D_numerical(scores=np.array([1.0, 2.0]), ticks=["s1", "s2"], counts=[3, 4],
                                                      feature_name="x", name="T", grid_size=3, threshold=0.7,
                                                      metric="MSE")
    line = _series(options, "line")[0]
    assert [point[1] for point in line["data"]] == [1.0, 2.0, 2.0]
    assert line["markLine"]["data"] == [{"yAxis": 0.7, "lineStyle": {"type": "dashed", "color": "red"}}]
    assert options["yAxis"][0]["min"] <= 0.7
    assert _grid_margins(options) == [(10, 10, 10, 42), (10, 10, 62, 18)]
    assert options["xAxis"][0]["show"] is False and options["yAxis"][0]["axisLine"] == {"show": False}
    assert options["yAxis"][0]["name"] == "MSE" and options["yAxis"][1]["splitNumber"] == 2

    options = SlicingTestBase._visualize_1D_categorical(scores=np.array([1.0, np.nan]), ticks=["a", "b"],
                                                        counts=[3, 0], feature_name="c", name="T")
    assert "markLine" not in _series(options, "bar")[0]
    assert "name" not in options["yAxis"][0] or options["yAxis"][0]["name"] in (None, "")


@pytest.mark.parametrize("ticks", [["a", "b"], ["[-708.91, -455.92)", "[-455.92, -202.93)"]])
def test_the_count_axis_name_clears_the_turned_tick_labels(ticks):
    one = SlicingTestBase._visualize_1D_numerical(scores=np.array([1.0, 2.0]), ticks=ticks, counts=[3, 4],
                                                  feature_name="x", name="T")
    pair = SlicingTestBase._visualize_2D(scores=np.array([[0.1, 0.2], [0.3, 0.4]]), ticks=[ticks, ["c", "d"]],
                                         counts=[[1, 2], [3, 4]], feature_names=["x", "z"], name="T")
    # Margin, then the height of the longest label turned by 20 degrees at 12 px (about 7 px a character).
    turned = 8 + 7.2 * max(map(len, ticks)) * np.sin(np.deg2rad(20)) + 12 * np.cos(np.deg2rad(20))
    for options in (one, pair):
        count_axis = next(axis for axis in options["xAxis"] if axis.get("name") == "x")
        assert count_axis["axisLabel"]["rotate"] == 20
        assert turned < count_axis["nameGap"] < turned + 20


def test_two_feature_chart():
    options = SlicingTestBase._visualize_2D(scores=np.array([[0.1, 0.2], [np.nan, 0.4]]), ticks=[["a", "b"], ["c", "d"]],
                                            counts=[[1.0, 2.0], [2.0, 1.0]], feature_names=["f1", "f2"], name="Gap",
                                            map_range=[0.0, 0.3], metric="AUC")
    colors = options["visualMap"]["color"]
    assert colors == DEFAULT_SQUENCIAL_PALETTE + ["#eeeeee"] and len(DEFAULT_SQUENCIAL_PALETTE) == 20
    assert options["title"]["text"] == "Gap with Metric AUC" and options["visualMap"]["range"] == [0.0, 0.3]
    assert _grid_margins(options) == [(38, 10, 10, 38), (18, 66, 10, 38), (38, 10, 66, 18)]


def test_multi_model_charts():
    scores = {"A": np.array([1.0, 2.0]), "B": np.array([3.0, 4.0])}
    labels = {"A": np.array(["A", "A"]), "B": np.array(["B", "B"])}
    options = SlicingTestBase._visualize_1D_categorical_multi(scores=scores, ticks=["s1", "s2"], counts=[1, 2],
                                                              labels=labels, feature_name="c", name="T", threshold=1.5)
    bars = _series(options, "bar")
    assert [s.get("name") for s in bars] == ["A", "B", None]
    assert [[point["value"] for point in s["data"]] for s in bars[:2]] == [[["s1", 1.0], ["s2", 2.0]],
                                                                         [["s1", 3.0], ["s2", 4.0]]]
    assert options["legend"]["orient"] == "vertical"
    assert "markLine" in bars[0] and "markLine" not in bars[1]
    assert _grid_margins(options) == [(10, 20, 10, 42), (10, 20, 62, 10)]
    assert all(grid["containLabel"] is False for grid in options["grid"])

    options = SlicingTestBase._visualize_1D_numerical_multi(scores=scores, ticks=["s1", "s2"], counts=[1, 2],
                                                            labels=labels, feature_name="x", name="T")
    lines = _series(options, "line")
    assert [s["name"] for s in lines] == ["A", "B"] and all(len(s["data"]) == 1000 for s in lines)
    assert [p[1] for p in lines[0]["data"]] == [1.0] * 500 + [2.0] * 500
    assert options["yAxis"][1]["splitNumber"] != 2  # the package default, unlike the single-model charts


def test_charts_draw_in_a_browser(open_result):
    from vantor.utils.results import ValidationResult

    one = dict(ticks=["a", "b"], counts=[3, 4], feature_name="f", name="T", threshold=1.5, metric="MSE")
    multi = dict(scores={"A": np.array([1.0, 2.0]), "B": np.array([2.0, 1.0])}, labels={"A": ["A", "A"], "B": ["B", "B"]},
                 ticks=["a", "b"], counts=[3, 4], feature_name="f", name="T", metric="MSE")
    charts = {
        "categorical": SlicingTestBase._visualize_1D_categorical(scores=np.array([1.0, 2.0]), **one),
        "numerical": SlicingTestBase._visualize_1D_numerical(scores=np.array([1.0, np.nan]), **one),
        "pair": SlicingTestBase._visualize_2D(scores=np.array([[1.0, np.nan], [0.5, 2.0]]),
                                              ticks=[["a", "b"], ["c", "d"]], counts=[[1.0, 2.0], [2.0, 1.0]],
                                              feature_names=["f", "g"], name="T", map_range=[0.4, 1.5], metric="MSE"),
        "categorical multi": SlicingTestBase._visualize_1D_categorical_multi(**multi),
        "numerical multi": SlicingTestBase._visualize_1D_numerical_multi(**multi),
    }
    # A feature without segments: charts without points.
    charts["no segments"] = SlicingTestBase._visualize_1D_numerical(scores=np.array([]), **{**one, "ticks": [],
                                                                                              "counts": []})
    charts["pair without segments"] = SlicingTestBase._visualize_2D(
        scores=np.zeros((0, 2)), ticks=[[], ["c", "d"]], counts=[np.zeros(0), [2.0, 1.0]], feature_names=["f", "g"],
        name="T", metric="MSE")
    drawn, errors = open_result(ValidationResult(key="slice", options=charts).plot(figsize=(4, 3)).data)
    assert len(drawn) == 7 and errors == []
