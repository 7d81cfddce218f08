import copy

import numpy as np
import pandas as pd
import pytest

from lumeplot.calculation.utils import Jitter
from lumeplot.plot.charts.scatterplot import SMOOTHER_WARNING, scatterplot
from lumeplot.plot.container import Figure


def _series(fig):
    return fig.render()["series"]


def test_unlabelled_points_and_name_marker():
    fig = scatterplot([1, 3], [2, 4], show_label="serie")
    points, marker = _series(fig)
    assert "name" not in points
    assert points["data"] == [
        {"value": [1, 2], "itemStyle": {"opacity": 0.8}},
        {"value": [3, 4], "itemStyle": {"opacity": 0.8}},
    ]
    assert (points["symbolSize"], points["large"], points["largeThreshold"], points["label"]) == (10, True, 1000, "serie")
    assert marker["name"] == "Serie 0" and marker["is_text"] is True and marker["silent"] is True
    assert marker["data"][0]["value"] == [2.0, 3.0] and marker["data"][0]["label"]["formatter"] == "Serie 0"
    (no_large,) = _series(scatterplot([1], [2], allow_large=False))
    assert (no_large["large"], no_large["largeThreshold"]) == (False, 2000)


def test_per_point_columns_share_one_position_map():
    fig = scatterplot([1, 2, 3], [4, 5, 6], label=["a", "b", "a"], symbol_size=[7, 8, 9], show_label="point")
    a, b = _series(fig)
    assert a["data_dict"] == b["data_dict"] == {"size": 2, "label": 3}
    assert a["symbolSize"] == "array_size" and a["label"] == "show_label"
    assert [item["value"] for item in a["data"]] == [[1, 4, 7, "a"], [3, 6, 9, "a"]]
    assert fig.series[0].data_dict is fig.series[1].data_dict


def test_tooltip_and_colour_values():
    fig = scatterplot([1, 2], [3, 4], samples_color=[0.5, 2.5], custom_tooltip=['say "hi"', "`x`"])
    tree = fig.render()
    assert [item["value"] for item in tree["series"][0]["data"]] == [[1, 3, "say 'hi'", 0.5], [2, 4, "'x'", 2.5]]
    visual_map = tree["visualMap"] if isinstance(tree["visualMap"], dict) else tree["visualMap"][0]
    assert (visual_map["min"], visual_map["max"], visual_map["dimension"]) == (0.5, 2.5, 3)
    assert tree["tooltip"]["custom_tooltip"] is True


def test_quotes_in_labels_are_cleaned_only_with_show_label():
    assert _series(scatterplot([1], [2], label=["a`b"]))[0]["name"] == "a`b"
    assert _series(scatterplot([1], [2], label=["a`b"], show_label=["a'b"]))[1]["name"] == "a'b"


def test_marker_for_listed_labels_only_and_colours():
    series = _series(scatterplot([1, 2], [3, 4], label=["p", "q"], show_label=["p"], color=["red", "blue"]))
    assert [(s["name"], s.get("is_text", False)) for s in series] == [("p", False), ("p", True), ("q", False)]
    assert series[1]["data"][0]["label"]["textBorderColor"] == "red" and series[2]["color"] == "blue"
    with pytest.raises(ValueError, match="Color list length must match unique labels"):
        scatterplot([1, 2, 3], [1, 2, 3], label=["a", "b", "c"], color=["r", "g"])


def test_sampling():
    x = np.arange(500, dtype=float)
    (kept,) = _series(scatterplot(x, x, sampling=True))
    assert [item["value"][0] for item in kept["data"]] == x.tolist()
    y = np.sin(np.arange(5000.0))
    y[[17, 4321]] = [-9.0, 12.0]  # outliers the stratified rows miss
    figure = scatterplot(np.arange(5000.0), y, sampling=True)
    (thinned,) = _series(figure)
    drawn = np.array([item["value"] for item in thinned["data"]])
    # The stratified sample plus the five smallest and largest of each axis, and a note saying so.
    assert 500 < len(drawn) <= 520 and {17.0, 4321.0, 0.0, 4999.0} <= set(drawn[:, 0])
    assert set(np.sort(y)[:5]) | set(np.sort(y)[-5:]) <= set(drawn[:, 1])
    assert figure.render()["title"]["subtext"] == (f"A sample of {len(drawn)} of 5000 points, the extremes of "
                                                   "each axis included")
    assert scatterplot(x, x, sampling=True).render()["title"] is None

    class EveryOther:
        def sample(self, rows):
            return rows[::2]

    (custom,) = _series(scatterplot([1, 2, 3], [4, 5, 6], opacity=[0.1, 0.2, 0.3], sampling=EveryOther()))
    assert custom["data"] == [
        {"value": [1, 4], "itemStyle": {"opacity": 0.1}},
        {"value": [3, 6], "itemStyle": {"opacity": 0.3}},
    ]


@pytest.mark.parametrize("n", [1, 150, 500, 501, 5000, 12_345])
def test_default_rows_are_drawn_once_per_count_and_are_the_samplers(n):
    from lumeplot.plot.charts.scatter3Dplot import _default_sampler
    from lumeplot.plot.charts.scatterplot import default_sampler, sample_rows

    for default in (default_sampler, _default_sampler):
        rows = sample_rows(True, n, default)
        fresh = np.asarray(default().sample(np.arange(n).reshape(-1, 1))).flatten()
        assert rows.tobytes() == fresh.tobytes() and rows.dtype == fresh.dtype
        assert sample_rows(True, n, default) is rows and not rows.flags.writeable
    assert sample_rows(False, n, default_sampler) is None


def test_smoother_line_and_its_warning(capsys):
    series = _series(scatterplot([1, 2, 3, 4], [2, 4, 6, 8], label="fit", smoother_order=1, color="green"))
    line = series[1]
    assert (line["type"], line["name"], line["symbolSize"], line["z"], line["color"]) == ("line", "fit", 0, 5, "green")
    assert line["data"][0] == pytest.approx([1.0, 2.0]) and line["data"][-1] == pytest.approx([4.0, 8.0])
    dates = np.array(["2024-01-01", "2024-01-02"], dtype="datetime64[D]")
    fig = scatterplot(dates, [1, 2], label=["a", "b"], smoother_order=1)
    assert [s.type for s in fig.series] == ["scatter", "scatter"]
    assert capsys.readouterr().out.count(SMOOTHER_WARNING) == 2


def test_jitter_comes_first():
    (serie,) = _series(scatterplot([10.0, 20.0], [1.0, 1.0], jitter_y=Jitter(width=1.0, seed=0)))
    heights = [item["value"][1] for item in serie["data"]]
    assert heights == Jitter(width=1.0, seed=0).jitter(np.array([1.0, 1.0])).tolist() and heights != [1.0, 1.0]


def _rebuilt(fig):
    # The same series under new identities: their axes are read back from their items.
    return Figure(series=[copy.copy(serie) for serie in fig.series]).render()


@pytest.mark.parametrize(
    "x, y, label",
    [
        (np.array([0.1, 2.5, -3.25]), np.array([1e-5, 4.0, 7.5]), None),
        (np.array([0.1, 2.5, -3.25], dtype=np.float32), np.array([1, 5, 9], dtype=np.float32), None),
        (np.array([1, 20, 300]), np.array([0.5, np.nan, 2.0]), None),
        (np.array([3, 200, 7], dtype=np.uint8), np.array([-4, 9, 12], dtype=np.int16), ["a", "b", "a"]),
        ([1, 2, 3], ["p", "q", "r"], None),
        (pd.Series([1.5, "a", 2], dtype=object), [4, 5, 6], None),
        (np.array([2**63 + 1, 5, 9], dtype=np.uint64), np.array([1.0, 2.0, 3.0]), None),
    ],
)
def test_axes_match_those_read_back_from_the_points(x, y, label):
    tree = scatterplot(x, y, label=label).render()
    again = _rebuilt(scatterplot(x, y, label=label))
    assert (tree["xAxis"], tree["yAxis"]) == (again["xAxis"], again["yAxis"])


@pytest.mark.parametrize(
    "opacity",
    [0.8, np.full(4, 0.25, dtype=np.float32), np.array([0.0, -0.0, 0.0, 0.0]), np.array([-0.0, 0.0, 0.0, 0.0]),
     np.full(4, np.nan), np.array([1, 1, 1, 1]), np.array([0.1, 0.2, 0.2, 0.1])],
    ids=["one opacity", "float32", "a signed zero among zeros", "a signed zero first", "NaN", "integers", "per point"],
)
def test_each_point_holds_its_own_opacity_as_the_array_gives_it(opacity):
    (points,) = _series(scatterplot([1.0, 2.0, 3.0, 4.0], [4.0, 3.0, 2.0, 1.0], opacity=opacity))
    given = np.full(4, opacity) if isinstance(opacity, float) else opacity
    assert [repr(item["itemStyle"]["opacity"]) for item in points["data"]] == list(map(repr, given.tolist()))
