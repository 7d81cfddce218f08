import pytest

from lumeplot.plot.charts.barplot import barplot


def _series(fig):
    return fig.render()["series"]


def test_grid_is_completed_with_zero_bars():
    series = _series(barplot(["a", "b", "a"], [1, 2, 3], label=["p", "p", "q"]))
    assert [s["name"] for s in series] == ["p", "q"]
    assert [item["value"] for item in series[0]["data"]] == [["a", 1], ["b", 2]]
    assert [item["value"] for item in series[1]["data"]] == [["a", 3], ["b", 0]]
    assert series[0]["x_value"] == series[1]["x_value"] == ["a", "b"]
    assert [item["itemStyle"]["color"] for item in series[1]["data"]] == ["#ff7f0e"] * 2


def test_unlabelled_defaults():
    (serie,) = _series(barplot(["a", "b"], [1, 2]))
    assert "name" not in serie
    assert (serie["barWidth"], serie["barGap"], serie["stack"], serie["showBackground"]) == ("90%", "0", "", True)
    assert all(item["itemStyle"] == {"color": "#1f77b4"} and item["visualMap"] is False for item in serie["data"])
    assert serie["label"] == {"show": False, "color": "black", "position": None, "fontSize": 12}


@pytest.mark.parametrize(
    "multiple, n_labels, width, gap, stack, style",
    [
        ("dodge", 4, "22%", "0", "", {}),
        ("stack", 2, "80%", "0", "total", {}),
        ("layer", 2, "80%", "-100%", "", {"opacity": 0.8}),
        ("layer", 1, "80%", "-100%", "", {}),
    ],
)
def test_multiple_modes(multiple, n_labels, width, gap, stack, style):
    labels = [f"l{i}" for i in range(n_labels)]
    series = _series(barplot(["a"] * n_labels, list(range(n_labels)), label=labels, multiple=multiple, bar_width=None))
    for serie in series:
        assert (serie["barWidth"], serie["barGap"], serie["stack"], serie["itemStyle"]) == (width, gap, stack, style)


def test_orientations_and_numeric_positions():
    (horizontal,) = _series(barplot([1, 2], [5, 6], orient="horizontal"))
    assert [item["value"] for item in horizontal["data"]] == [[5, "1"], [6, "2"]]
    fig = barplot([1, 2, 3], [4, 5, 6], multiple="stack")
    (vertical,) = _series(fig)
    assert [item["value"][0] for item in vertical["data"]] == [1.0, 2.0, 3.0]
    assert vertical["showBackground"] is False and vertical["barWidth"] == "100%"
    assert fig.render()["xAxis"][0]["type"] == "value"
    with pytest.raises(ValueError, match="Orient should be either vertical or horizontal"):
        barplot(["a"], [1], orient="diagonal")


def test_per_bar_colours_names_and_labels():
    series = _series(
        barplot(
            ["a", "b", "a", "b"],
            [1, 2, 3, 4],
            label=["p", "p", "q", "q"],
            color=["red", "blue"],
            bar_color=["#000000", "#ffffff"],
            bar_name=["first", "second"],
            support_visualmap=True,
            show_label="top",
        )
    )
    for serie in series:
        assert [item["itemStyle"]["color"] for item in serie["data"]] == ["#000000", "#ffffff"]
        assert [item["name"] for item in serie["data"]] == ["first", "second"]
        assert all("visualMap" not in item for item in serie["data"])
        assert serie["label"] == {"show": True, "color": "black", "position": "top", "fontSize": 12}


def test_label_order_and_colour_errors():
    series = _series(barplot(["a", "a"], [1, 2], label=["p", "q"], label_order=["q", "p"]))
    assert [s["name"] for s in series] == ["q", "p"]
    assert series[0]["data"][0]["itemStyle"]["color"] == "#1f77b4"
    with pytest.raises(ValueError, match="value of label_order should be match to label value"):
        barplot(["a"], [1], label=["p"], label_order=["x"])
    with pytest.raises(ValueError, match="Color list length must match unique labels"):
        barplot(["a", "a"], [1, 2], label=["p", "q"], color=["red"])
