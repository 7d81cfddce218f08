"""The weakness slicing driver: how runs reach the suite, the segment charts it edits from
the stored results, and the distribution shift of a segment."""

import json

import numpy as np
import pytest
from scipy.stats import ks_2samp

from explain_panel_data import frame_b

from vantor.dashboard.utils import weakness_slicing as driver_module
from vantor.dashboard.utils.weakness_slicing import WeaknessSlicing, overlay_segment

FEATURES = (("x1",), ("x2",), ("x3",), ("c",))


@pytest.fixture(scope="module")
def ws(ds, fitted):
    return WeaknessSlicing(dataset=ds, model=fitted["xgb"])


def _frozen(result):
    return json.dumps(result.options, sort_keys=True, default=str) + result.table.to_json()


@pytest.mark.parametrize("kind, method, expected", [
    ("reliability", "uniform", {"features": FEATURES, "method": "uniform", "test_dataset": "test",
                                "train_dataset": "test", "bins": 5}),
    ("performance", "auto", {"features": FEATURES, "method": "auto-xgb1", "dataset": "test", "bins": 5,
                             "metric": "AUC"}),
    ("overfit", "quantile", {"features": FEATURES, "method": "quantile", "test_dataset": "test", "bins": 5,
                             "metric": "AUC"}),
])
def test_runs_reach_the_suite_with_their_split_and_metric_arguments(ws, spy, kind, method, expected):
    recorder = spy(ws.ts, {"reliability": "diagnose_slicing_reliability", "performance": "diagnose_slicing_accuracy",
                           "overfit": "diagnose_slicing_overfit"}[kind])
    ws.ts_func[kind] = recorder
    ws.slicing_diagnose(metric=kind, method=method, performance_metric="AUC")
    assert recorder.calls[-1][1] == expected
    assert ws.result is recorder.calls[-1][2] and ws.performance_metric == "AUC"
    assert ws.method == ("auto-xgb1" if method == "auto" else method)


def test_comparisons_one_entry_per_feature_and_empty_lists_change_nothing(ds, fitted):
    ws = WeaknessSlicing(dataset=ds, model=fitted["xgb"])
    ws.slicing_diagnose(compared_models=[])
    assert not hasattr(ws, "compare_results") and ws.plot_compare_marginal("x1") is None
    ws.slicing_diagnose(compared_models=[fitted["tree"]], features=(("x1",),))
    assert list(ws.compare_results) == ["x1", "x2", "x3", "c"]
    earlier = ws.compare_results
    ws.slicing_diagnose(compared_models=[], features=(("x1",),))
    assert ws.compare_results is earlier
    ws.slicing_diagnose()
    segment = ws.result.table.index[ws.result.table["Feature"] == "x2"][0]
    tree = ws.plot_compare_marginal("x2", segment_id=int(segment), figsize=(500, 300)).options
    label = str(ws.result.table.loc[segment]["Segment"])
    counts = tree["series"][-1]
    assert counts["data"][list(counts["x_value"]).index(label)]["itemStyle"]["color"] == "#ff7f0e"
    assert tree["legend"]["type"] == "scroll" and tree["series"][0]["symbol"] == "none"
    assert tree["xAxis"][-1]["axisLabel"]["formatter_func"]["arguments"] == "value,index"
    assert tree["figsize"] == {"width": 500, "height": 300} and _name_fits_below(tree, tree["xAxis"][-1], 300)
    with pytest.raises(KeyError):
        ws.slicing_diagnose(metric="fairness")


def _name_fits_below(tree, axis, height, text_height=14):
    """Whether the name of the bottom axis `axis`, a line of text `nameGap` pixels below it, lies
    whole inside the chart's bottom margin."""
    grid = tree["grid"][axis["gridIndex"]]
    margin = float(str(grid["bottom"]).rstrip("%")) / 100 * height
    return axis["name"] and axis["nameGap"] + text_height / 2 <= margin


def test_marginal_chart_highlights_the_segment_and_leaves_the_result(ws):
    ws.slicing_diagnose()
    before = _frozen(ws.result)
    segment = ws.result.table.index[ws.result.table["Feature"] == "x1"][0]
    tree = ws.plot_marginal(feature="x1", segment_id=segment, figsize=(800, 600)).options
    label = str(ws.result.table.loc[segment]["Segment"])
    colours = {x: item["itemStyle"].get("color") for x, item in zip(tree["series"][1]["x_value"],
                                                                     tree["series"][1]["data"])}
    assert colours.pop(label) == "#ff7f0e" and "#ff7f0e" not in colours.values()
    assert tree["series"][0]["symbol"] == "none"
    assert tree["xAxis"][1]["axisLabel"]["formatter_func"] == driver_module.midpoint_formatter()
    assert (tree["xAxis"][1]["axisLabel"]["rotate"], tree["xAxis"][1]["axisLabel"]["width"]) == (0, None)
    assert tree["figsize"] == {"width": 800, "height": 600} and tree["style"]["overflow"] == "hidden"
    assert [grid["left"] for grid in tree["grid"][:2]] == ["15%", "15%"]
    small = ws.plot_marginal(feature="x1", segment_id=segment, figsize=(500, 300)).options
    assert _name_fits_below(small, small["xAxis"][1], 300)
    categorical = ws.result.table.index[ws.result.table["Feature"] == "c"][0]
    assert "formatter_func" not in ws.plot_marginal(feature="c", segment_id=categorical).options["xAxis"][1].get(
        "axisLabel", {})
    plain = ws.plot_marginal(feature="x1").options
    assert all(item["itemStyle"].get("color") != "#ff7f0e" for item in plain["series"][1]["data"])
    assert [g["containLabel"] for g in plain["grid"][:2]] == [False] * 2 and plain["grid"][0].get("left") != "15%"
    assert _frozen(ws.result) == before


def test_two_feature_overlay_takes_each_bars_own_count(ws):
    ws.slicing_diagnose()
    segment = ws.result.table.index[ws.result.table["Feature"] == "x1"][0]
    label = ws.result.table.loc[segment]["Segment"]
    result = ws.plot_marginal(feature="x1", feature2="x2", segment_id=segment, link_id="box")
    tree = result.options
    overlay = tree["series"][-1]
    expected = {row["Segment2"]: row["Size"] for row in result.value
                if row["Feature1"] == "x1" and row["Segment1"] == label}
    assert [item["value"][0] for item in overlay["data"]] == [
        float(expected.get(item["value"][1], 0.0)) for item in overlay["data"]]
    assert tree["series"][1]["barGap"] == "-100%" and tree["chart_id"] == "box"


def test_overlay_counts_follow_labels_not_text_order():
    # A text sort puts "[-0.45, 0.33)" before "[-1.23, -0.45)": counts must not move with it.
    labels = ["[-1.23, -0.45)", "[-0.45, 0.33)", "[0.33, 2.00]", "[2.00, 10.00)"]
    chart = {"series": [{}, {"data": [{"value": [9, lab], "itemStyle": {}} for lab in labels]},
                        {"x_value": ["A", "B"], "data": [{"itemStyle": {}}, {"itemStyle": {}}]}]}
    rows = [{"Feature1": "f", "Segment1": "A", "Feature2": "g", "Segment2": lab, "Size": size}
            for lab, size in zip(labels[:3], (5, 7, 11))]
    rows.append({"Feature1": "g", "Segment1": labels[3], "Feature2": "f", "Segment2": "B",
                 "train-Size": 2, "test-Size": 1})
    overlay_segment(chart, rows, "f", "g", "A", "#ff7f0eb3")
    assert [item["value"][0] for item in chart["series"][-1]["data"]] == [5.0, 7.0, 11.0, 0.0]
    assert chart["series"][2]["data"][0]["itemStyle"]["color"] == "#ff7f0e"


def test_distribution_shift_compares_the_sliced_splits_rows(ds, fitted, monkeypatch):
    ws = WeaknessSlicing(dataset=ds, model=fitted["xgb"])
    ws.slicing_diagnose(dataset="train")
    shown = []
    monkeypatch.setattr(driver_module.mc, "lumeplot_plot", lambda options, **kwargs: shown.append(options))
    settings = np.geterr()
    segment = ws.result.table.index[ws.result.table["Feature"] == "x1"][0]
    row = ws.result.table.loc[segment]
    result = ws.distribution_shift(segment, distance_metric="KS")
    assert np.geterr() == settings
    assert result.options["title"]["text"] == "KS (In Segment (x1:%s) vs. Others)" % row["Segment"]
    assert result.key == "" and shown == [result.options]
    assert result.options["series"][0]["data"][0]["itemStyle"]["color"] == "#ff7f0e"
    record = next(r for r in ws.result.value if r["Feature"] == "x1" and r["Segment"] == row["Segment"])
    X = ds.get_X_y_data("train")[0]
    inside = np.zeros(len(X), dtype=bool)
    inside[np.asarray(record["Sample_ID"], dtype=int)] = True
    names = list(ds.feature_names)
    for name, score in zip(result.value["features"], result.value["value"]):
        column = names.index(name)
        reference = ks_2samp(X[inside, column], X[~inside, column]).statistic
        assert score == pytest.approx(reference)
    assert sorted(result.value["features"]) == ["c", "x2", "x3"]


def test_distribution_shift_click_draws_the_pair(ds, fitted, monkeypatch):
    ws = WeaknessSlicing(dataset=ds, model=fitted["xgb"])
    ws.slicing_diagnose()
    drawn = []
    monkeypatch.setattr(driver_module.mc, "lumeplot_plot", lambda options, **kwargs: drawn.append(options) or "html")
    segment = ws.result.table.index[ws.result.table["Feature"] == "x1"][0]
    info = {"segmented_analysis": ws, "feature": "x1", "metric": "performance", "bins": 5, "accuracy_metric": None,
            "method": "uniform", "figsize": (900, 500), "segment_id": segment, "dataset": "test"}
    ws.distribution_shift(segment, event=True, link_id="area", additional_info=info)
    from lumeplot.render.local_server.utils import get_resource

    record = get_resource(drawn[0]["event"]["event_id"])
    assert record["func"]({"selected": "x2"}, record) == "html"
    pair = drawn[-1]
    assert pair["figsize"] == {"width": 900, "height": 500} and pair["link_id"] == "area"
    assert pair["series"][-1]["data"][0]["itemStyle"]["color"] == "#ff7f0eb3"


def test_distribution_shift_needs_a_second_feature(store):
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models import VtXGBClassifier

    single = LocalDataSet()
    single.load_dataframe(frame_b()[["x1", "y"]])
    single.set_target("y")
    single.set_random_split(random_state=0)
    X, y, _ = single.get_X_y_data("train")
    ws = WeaknessSlicing(dataset=single, model=VtXGBClassifier(max_depth=1, n_estimators=5).fit(X, y))
    ws.slicing_diagnose()
    segment = ws.result.table.index[0]
    with pytest.raises(ValueError, match="besides 'x1'"):
        ws.distribution_shift(segment, distance_metric="KS")
