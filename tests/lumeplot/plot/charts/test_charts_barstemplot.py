import pytest

from lumeplot.plot.charts.barstemplot import barstemplot


def _x_lim(tree):
    axis = tree["xAxis"][0]
    return axis["min"], axis["max"]


def test_bars_split_into_negative_and_positive_parts():
    tree = barstemplot(["a", "b", "c"], [0.5, -0.2, 0]).render()
    negative, positive = tree["series"]
    assert negative["data"] == [[0, "a"], [-0.2, "b"], [0, "c"]] and negative["color"] == "#1f77b4"
    assert positive["data"] == [[0.5, "a"], [0, "b"], [0, "c"]] and positive["color"] == "#ff7f0e"
    assert negative["stack"] == positive["stack"] == "total" and negative["name"] == "effect"
    assert len(tree["yAxis"]) == 1 and tree["yAxis"][0]["data"] == ["a", "b", "c"]


@pytest.mark.parametrize("symmetric, limits", [(False, (-0.38, 0.58)), (True, (-0.58, 0.58))])
def test_limits_without_stems(symmetric, limits):
    assert _x_lim(barstemplot(["a", "b"], [-0.3, 0.5], symmetric=symmetric).render()) == pytest.approx(limits)


def test_stems_and_their_limits():
    tree = barstemplot(["a", "b"], [0.5, -0.2], stem_value=[0.3, -0.4], symmetric=False).render()
    assert _x_lim(tree) == pytest.approx((-0.44, 0.55))
    lines = tree["series"][2:]
    assert [(s["data"], s["color"]) for s in lines] == [
        ([[0, 0], [0, 0]], "#27ae60"),
        ([[0, 0], [0.3, 0]], "#e74c3c"),
        ([[0, 1], [-0.4, 1]], "#27ae60"),
        ([[0, 1], [0, 1]], "#e74c3c"),
    ]
    assert all(s["name"] == "weight" for s in lines)
    symmetric = barstemplot(["a", "b"], [0.5, -0.2], stem_value=[0.3, -0.4]).render()
    assert _x_lim(symmetric) == pytest.approx((-0.55, 0.55))


@pytest.mark.parametrize("value, shown", [([0.123456, 12.3456], [0.1235, 12.35]), ([3, 4], [3, 4]), (["p", "q"], ["p", "q"])])
def test_value_axis_on_the_right(value, shown):
    tree = barstemplot(["a", "b"], [0.5, -0.2], value=value).render()
    left, right = tree["yAxis"]
    assert left["data"] == ["a", "b"] and right["data"] == shown
    assert left["axisLabel"]["width"] == 80 and right["axisLabel"]["width"] == 120 and right["name"] == ""
