"""Text, tree, word-cloud, graph, parallel-coordinate and radar charts."""

import networkx as nx
import numpy as np
import pytest

from lumeplot.plot.charts.graphplot import graphplot
from lumeplot.plot.charts.parallelplot import parallel
from lumeplot.plot.charts.radarplot import radarplot
from lumeplot.plot.charts.text import text
from lumeplot.plot.charts.treeplot import treeplot
from lumeplot.plot.charts.wordcloud import wordcloud
from lumeplot.plot.utils import auto_lim


def test_text_items():
    (serie,) = text([1, 2, 3], [4, 5, 6], np.array([7, 8, 9]), fontsize=[10, 12, 14]).render()["series"]
    assert (serie["type"], serie["silent"], serie["symbolSize"], serie["is_text"]) == ("scatter", True, 0, True)
    assert [item["value"] for item in serie["data"]] == [[1, 4], [2, 5], [3, 6]]
    labels = [item["label"] for item in serie["data"]]
    assert [lab["fontSize"] for lab in labels] == [10, 12, 14]
    assert all(lab["color"] == "#000000" and lab["show"] is True for lab in labels)
    assert [lab["formatter"] for lab in labels] == [7, 8, 9] and isinstance(labels[0]["formatter"], int)


TREE = {"name": "root", "children": [{"name": "leaf"}]}


@pytest.mark.parametrize(
    "n, depth, boxes",
    [
        (1, 2, [("15%", "10%")]),
        (2, 2, [("15%", "48%"), ("62%", "1%")]),
        (3, 1, [("15%", "60%"), ("45%", "30%"), ("75%", "0%")]),
        (5, 0, [("15%", "70%"), ("32%", "53%"), ("49%", "36%"), ("66%", "19%"), ("83%", "2%")]),
    ],
)
def test_tree_layout(n, depth, boxes):
    fig = treeplot([TREE] * n)
    series = fig.render()["series"]
    assert [(s["top"], s["bottom"]) for s in series] == boxes
    assert all(s["initialTreeDepth"] == depth and s["left"] == s["right"] == "15%" for s in series)
    assert [s["name"] for s in series] == [f"tree: {i}" for i in range(n)]
    assert (fig.legend is not None) == (n > 1)


def test_tree_options():
    assert treeplot(TREE).render()["series"] == treeplot([TREE]).render()["series"]
    fig = treeplot([TREE, TREE], orient="vertical", edge_shape="polyline")
    assert all(s["orient"] == "vertical" and s["edgeShape"] == "polyline" for s in fig.render()["series"])
    assert fig.series[0].label is not fig.series[1].label
    assert treeplot([TREE] * 12).render()["series"][-1]["top"] == "81%"
    with pytest.raises(ZeroDivisionError):
        treeplot([])


def test_wordcloud_values_and_colours():
    words = [{"name": "a", "value": "3", "textStyle": {"fontWeight": "bold"}}, {"name": "b", "value": 2}]
    (serie,) = wordcloud(words).render()["series"]
    assert [w["value"] for w in serie["data"]] == [3.0, 2.0] and words[0]["value"] == 3.0
    assert serie["data"][0]["textStyle"] == {"fontWeight": "bold"}
    assert (serie["shape"], serie["sizeRange"], serie["left"], serie["bottom"]) == ("circle", [20, 80], "5%", "5%")
    (coloured,) = wordcloud(words, color=["red", "blue"]).render()["series"]
    assert [w["textStyle"] for w in coloured["data"]] == [{"color": "red"}, {"color": "blue"}]
    assert wordcloud([]).render()["series"][0]["data"] == []
    with pytest.raises(KeyError):
        wordcloud([{"name": "a"}])


def test_graph_nodes_and_edges():
    (serie,) = graphplot(nx.path_graph(3)).render()["series"]
    assert serie["links"] == [
        {"source": 0, "target": 1, "lineStyle": {"width": 8}},
        {"source": 1, "target": 2, "lineStyle": {"width": 8}},
    ]
    assert [(n["id"], n["name"], n["symbolSize"], n["label"]) for n in serie["data"]] == [
        (str(i), str(i), 50, {"show": "true"}) for i in range(3)
    ]
    assert all(np.hypot(n["x"], n["y"]) == pytest.approx(1) for n in serie["data"])
    weighted = nx.Graph()
    weighted.add_node("a", weight=2)
    weighted.add_node("b")
    weighted.add_edge("a", "b", weight=0.5)
    (serie,) = graphplot(weighted, layout={"a": (0, 0), "b": (1, 2)}).render()["series"]
    assert serie["links"] == [{"source": "a", "target": "b", "value": 0.5, "lineStyle": {"width": 4.0}}]
    assert [(n["x"], n["y"], n.get("value"), n["symbolSize"]) for n in serie["data"]] == [(0, 0, 2, 100), (1, 2, None, 50)]


def test_parallel_writes_limits_into_the_callers_value_axes():
    axes = [
        {"dim": 0, "name": "a", "min": 99},
        {"dim": 1, "name": "b", "type": "category", "data": ["x", "y"]},
        {"dim": 2, "name": "c", "type": "value"},
        {"dim": 3, "name": "extra"},
    ]
    data = np.array([[1.0, "x", 10.0], [2.0, "y", 30.0]], dtype=object)
    tree = parallel(data, axes, emphasis=False).render()
    assert (axes[0]["min"], axes[0]["max"]) == tuple(auto_lim(np.array([1.0, 2.0])))
    assert (axes[2]["min"], axes[2]["max"]) == tuple(auto_lim(np.array([10.0, 30.0]))) and "min" not in axes[3]
    assert axes[1] == {"dim": 1, "name": "b", "type": "category", "data": ["x", "y"]}
    assert tree["parallelAxis"] == axes and tree["xAxis"] == [] and tree["yAxis"] == []
    (serie,) = tree["series"]
    assert serie["data"] == [{"value": [1.0, "x", 10.0]}, {"value": [2.0, "y", 30.0]}]
    assert serie["emphasis"] == {"disabled": True, "lineStyle": {"color": "red"}}
    named = parallel([[1, 2]], [{"dim": 0}, {"dim": 1}], labels=["run"]).render()["series"][0]
    assert named["data"] == [{"name": "run", "value": [1, 2]}] and named["emphasis"]["disabled"] is False


def test_radar_polygons_follow_the_first_labels_indicators():
    x = ["speed", "power", "speed", "power", "extra"]
    tree = radarplot(x, [1, 2, 3, 4, 5], ["b", "b", "a", "a", "a"], color=["red", "blue"]).render()
    assert tree["radar"] == {"indicator": [{"name": "speed"}, {"name": "power"}]}
    assert tree["series"][0]["data"] == [
        {"name": "b", "value": [1, 2], "lineStyle": {"color": "red"}},
        {"name": "a", "value": [3, 4], "lineStyle": {"color": "blue"}},
    ]
    reordered = radarplot(["p", "q", "q", "p"], [1, 2, 3, 4], ["a", "a", "b", "b"]).render()["series"][0]["data"]
    assert reordered[1] == {"name": "b", "value": [4, 3], "lineStyle": {}}
    with pytest.raises(IndexError, match="'b'"):
        radarplot(["p", "q", "p"], [1, 2, 3], ["a", "a", "b"])
