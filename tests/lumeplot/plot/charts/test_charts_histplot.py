import numpy as np
import pytest

from lumeplot.plot.charts.histogramplot import histplot


def _series(fig):
    return fig.render()["series"]


def test_unlabelled_and_single_text_label():
    (serie,) = _series(histplot(np.arange(10.0), bins=5))
    assert "name" not in serie and len(serie["data"]) == 5
    assert serie["data"][0] == [0.9, 2.0] and all(isinstance(v, float) for row in serie["data"] for v in row)
    assert serie["x_value"] == [row[0] for row in serie["data"]] and serie["barMaxWidth"] == "100%"
    assert _series(histplot([1.0, 2.0, 3.0], label="all"))[0]["name"] == "all"


def test_groups_share_the_bins():
    x = np.array([0.0, 1.0, 2.0, 9.0, 10.0])
    low, high = _series(histplot(x, label=["a", "a", "a", "b", "b"], bins=5))
    assert [r[0] for r in low["data"]] == [r[0] for r in high["data"]] == [1.0, 3.0, 5.0, 7.0, 9.0]
    assert [r[1] for r in low["data"]] == [2.0, 1.0, 0.0, 0.0, 0.0]
    assert [r[1] for r in high["data"]] == [0.0, 0.0, 0.0, 0.0, 2.0]


@pytest.mark.parametrize(
    "x, multiple, n, width, gap, style",
    [
        (np.arange(6.0), "layer", 2, "100%", "-100%", {"opacity": 0.8}),
        (np.arange(6), "layer", 1, "80%", "-100%", {}),
        (np.arange(6.0), "stack", 2, "100%", "0", {}),
        (np.arange(6.0), "dodge", 3, "30%", "0", {}),
    ],
)
def test_bar_layout(x, multiple, n, width, gap, style):
    labels = [f"g{i % n}" for i in range(len(x))]
    for serie in _series(histplot(x, label=labels, multiple=multiple)):
        assert (serie["barWidth"], serie["barGap"], serie["itemStyle"]) == (width, gap, style)


def test_stats_per_group_and_label_display():
    rng = np.random.default_rng(1)
    x = rng.normal(size=200)
    for serie in _series(histplot(x, label=["a"] * 50 + ["b"] * 150, stat="percent", show_label="top")):
        assert sum(r[1] for r in serie["data"]) == pytest.approx(100)
        assert serie["label"] == {"show": True, "color": "black", "position": "top"}
    (density,) = _series(histplot(x, stat="density", bins=8))
    width = density["data"][1][0] - density["data"][0][0]
    assert sum(r[1] for r in density["data"]) * width == pytest.approx(1, rel=1e-3)


def test_y_is_refused():
    with pytest.raises(ValueError, match="Not support input y with label"):
        histplot([1.0, 2.0], y=[1, 2])
