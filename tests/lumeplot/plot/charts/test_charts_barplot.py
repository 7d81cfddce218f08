import numpy as np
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


def _finish_bars(figure):
    figure.set_yaxis(axis_name="Percentage")
    figure.set_legend()
    figure.set_tooltip(precision=4)
    figure.set_title(text="t")


BAR_CASES = {
    "numbers, two groups": (["p", "q"], "vertical", np.array([0.0, 1.0, 5.0]), [[0.2, 0.5, 0.3], [0.25, 0.25, 0.5]]),
    "one number": (["p", "q"], "vertical", np.array([-3.5]), [[1.0], [0.0]]),
    "texts, three groups": (["p", "q", "r"], "vertical", np.array(["b", "a", "c"]), [[1, 2, 3], [0, 0, 1], [-2, 5, 0.5]]),
    "texts, horizontal, unnamed": (None, "horizontal", np.array(["f1", "target", "f1"]), [[0.003, 1e-05, 0.2]]),
    "large heights, horizontal": (["p", "q"], "horizontal", np.array(["x", "y"]), [[2e6, 3e7], [5e6, 0.0]]),
}


@pytest.mark.parametrize("case", list(BAR_CASES))
def test_bar_stencil_gives_the_rendered_figure(case, typed_tree):
    from lumeplot.plot.charts.barplot import BarStencil

    names, orient, categories, heights = BAR_CASES[case]
    positions = "value" if categories.dtype == np.float64 else "category"
    stencil = BarStencil(names, orient=orient, positions=positions, finish=_finish_bars)
    label = None if names is None else np.repeat(names, len(categories))
    figure = barplot(np.tile(categories, len(heights)), np.concatenate(heights), label=label, label_order=names,
                     orient=orient)
    _finish_bars(figure)
    tree = stencil.tree(categories, [np.array(row, dtype=float) for row in heights])
    assert typed_tree(tree) == typed_tree(figure.render())
    tree["series"][0]["data"][0]["itemStyle"]["color"] = "changed"
    assert typed_tree(stencil.tree(categories, [np.array(row, dtype=float) for row in heights])) == typed_tree(
        figure.render())


def test_bar_stencil_refuses_bars_of_another_kind():
    from lumeplot.plot.charts.barplot import BarStencil

    stencil = BarStencil(["p", "q"])
    assert stencil.tree(np.array([], dtype=float), [[], []]) is None
    with pytest.raises(ValueError, match="draws bars at value positions; got <U1 ones"):
        stencil.tree(np.array(["a"]), [[1.0], [2.0]])
    with pytest.raises(ValueError, match=r"draws 2 group\(s\) of bars; got 1"):
        stencil.tree(np.array([1.0]), [[1.0]])
    with pytest.raises(ValueError, match="positions should be 'value' or 'category'"):
        BarStencil(["p"], positions="dates")
