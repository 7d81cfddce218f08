import numpy as np
import pytest

from lumeplot.plot.charts.scatter3Dplot import _get_label_pos, scatter3Dplot
from lumeplot.plot.charts.surface3Dplot import surface3Dplot
from lumeplot.plot.utils import auto_lim


def _series(fig):
    return fig.render()["series"]


def test_groups_sorted_by_x_without_names_for_unlabelled_points():
    fig = scatter3Dplot([3, 1, 2], [1, 2, 3], [4, 5, 6])
    (serie,) = _series(fig)
    assert "name" not in serie and "Serie 0" not in str(fig.render())
    assert [item["value"] for item in serie["data"]] == [[1, 2, 5], [2, 3, 6], [3, 1, 4]]
    assert serie["silent"] is False and serie["legendHoverLink"] is False and "color" not in serie
    assert fig.meta_info == {"lim_x": auto_lim(np.array([3, 1, 2])), "lim_y": auto_lim(np.array([1, 2, 3])),
                             "lim_z": auto_lim(np.array([4, 5, 6]))}
    b, a = _series(scatter3Dplot([3, 1, 2], [0, 0, 0], [0, 0, 0], label=["b", "a", "b"]))
    assert (b["name"], a["name"]) == ("b", "a") and [p["value"][0] for p in b["data"]] == [2, 3]
    assert _series(scatter3Dplot([3, 1, 2], [0] * 3, [0] * 3, label=["b", "a", "b"], label_order=["a", "b"]))[0]["name"] == "a"


def test_opacity_tooltip_and_colour_values_travel_with_their_points():
    fig = scatter3Dplot([2, 1], [0, 0], [0, 0], opacity=[0.2, 0.9], custom_tooltip=['a"b', "c"], samples_color=[5, 7])
    tree = fig.render()
    assert tree["series"][0]["data"] == [
        {"value": [1, 0, 0, "c", 7], "itemStyle": {"opacity": 0.9}},
        {"value": [2, 0, 0, "a'b", 5], "itemStyle": {"opacity": 0.2}},
    ]
    visual_map = tree["visualMap"] if isinstance(tree["visualMap"], dict) else tree["visualMap"][0]
    assert (visual_map["min"], visual_map["max"]) == (5, 7) and tree["tooltip"]["custom_tooltip"] is True
    (half,) = _series(scatter3Dplot([1, 2], [1, 2], [1, 2], opacity=0.5))
    assert all(item["itemStyle"] == {"opacity": 0.5} for item in half["data"])


@pytest.mark.parametrize("n, kept", [(80, 80), (3000, 300), (20000, 500)])
def test_default_sampling(n, kept):
    x = np.arange(n, dtype=float)
    fig = scatter3Dplot(x, x, x, sampling=True)
    first = _series(fig)[0]["data"]
    second = _series(scatter3Dplot(x, x, x, sampling=True))[0]["data"]
    assert first == second
    if kept == n:
        assert len(first) == n and fig.render()["title"] is None
        return
    # The drawn sample plus the five smallest and largest points of each axis, and a note saying so.
    drawn = {item["value"][0] for item in first}
    assert kept <= len(first) <= kept + 10 and set(range(5)) | set(range(n - 5, n)) <= drawn
    assert fig.render()["title"]["subtext"] == (f"A sample of {len(first)} of {n} points, the extremes of each "
                                                "axis included")


def test_many_points_are_silent():
    for n, silent in ((5000, False), (5001, True)):
        x = np.arange(n, dtype=float)
        assert _series(scatter3Dplot(x, x, x))[0]["silent"] is silent


def test_colours_and_their_errors():
    series = _series(scatter3Dplot([1, 2, 3], [1, 2, 3], [1, 2, 3], label=["a", "b", "c"], color="red"))
    assert [s["color"] for s in series] == ["red"] * 3
    with pytest.raises(ValueError, match="Color list length must match unique labels"):
        scatter3Dplot([1, 2, 3], [1, 2, 3], [1, 2, 3], label=["a", "b", "c"], color=["r", "g"])


def test_text_coordinates_give_a_category_axis():
    fig = scatter3Dplot(["p", "q"], [1, 2], [3, 4])
    assert fig.meta_info["lim_x"] == (None, None)
    assert fig.render()["xAxis3D"][0]["type"] == "category"


META = {"mean_x": 0, "mean_y": 0, "mean_z": 0, "mean_dist": 1, "lim_x": (-2, 2), "lim_y": (-2, 2), "lim_z": (-2, 2)}


@pytest.mark.parametrize(
    "centre, ratio, expected",
    [
        ((1, 0, 0), None, (2.05, 0, 0)),  # x = 2 at r = 1 is still inside
        ((1, 1, 0), None, (1 + 1.95 / np.sqrt(2), 1 + 1.95 / np.sqrt(2), 0)),  # two leave together
        ((1, 0, 0), 0, (1, 0, 0)),
        ((1, 0, 0), 3, (4, 0, 0)),
        ((0, 0, 0), None, (0, 0, 0)),  # no direction: the label stays at the centre
    ],
)
def test_label_position(centre, ratio, expected):
    xs, ys, zs = ([c - 0.5, c + 0.5] for c in centre)
    assert _get_label_pos(tmp_x=xs, tmp_y=ys, tmp_z=zs, meta_info=META, label_distance_ratio=ratio) == pytest.approx(
        expected
    )


def test_label_markers_and_leader_lines():
    x = [0.0, 1.0, 10.0, 11.0, 0.0, 1.0]
    z = [0.0, 1.0, 0.0, 1.0, 10.0, 11.0]
    fig = scatter3Dplot(x, [0.0] * 6, z, label=['a"', 'a"', "b", "b", "c", "c"], show_label=True, color=["r", "g", "b"])
    series = _series(fig)
    assert [s["type"] for s in series] == ["scatter3D", "scatter3D", "line3D"] * 3
    assert series[1]["label"]["formatter"] == "a'" and series[1]["name"] == "a'" and series[1]["symbolSize"] == 1
    for k, centre in enumerate(([0.5, 0.0, 0.5], [10.5, 0.0, 0.5], [0.5, 0.0, 10.5])):
        line = series[3 * k + 2]
        assert line["data"][1]["value"] == pytest.approx(centre) and line["data"][0] == series[3 * k + 1]["data"][0]
        assert line["color"] == "rgb"[k]
    assert set(fig.meta_info) >= {"mean_x", "mean_y", "mean_z", "mean_dist"}


def test_surface_series():
    data = np.arange(12.0).reshape(4, 3)
    fig = surface3Dplot(data, silent=True)
    (serie,) = fig.render()["series"]
    assert (serie["type"], serie["name"], serie["silent"], serie["data"]) == ("surface", "surface", True, data.tolist())
    assert surface3Dplot(data.tolist()).render()["series"][0]["data"] == data.tolist()
    assert surface3Dplot(data).render()["series"][0]["silent"] is False
