import numpy as np
import pytest
from scipy.stats import gaussian_kde

from lumeplot.plot.charts.combination_charts.ridgeplot import ridgeplot
from lumeplot.plot.charts.kdeplot import kdeplot
from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE

RNG = np.random.default_rng(0)
SMALL = RNG.normal(size=30)
LARGE = RNG.normal(3, 1, size=70)
X = np.concatenate([SMALL, LARGE])
LABELS = ["s"] * 30 + ["l"] * 70


def _series(fig):
    return fig.render()["series"]


def test_single_group_curve():
    (curve,) = _series(kdeplot(SMALL))
    assert "name" not in curve and curve["areaStyle"] == {} and curve["smooth"] is True and curve["symbol"] == "none"
    assert len(curve["data"]) == 100 and curve["tooltip_trigger"] == "item"
    grid = np.array(curve["data"])
    assert grid[:, 1] == pytest.approx(gaussian_kde(SMALL)(grid[:, 0]))
    assert "areaStyle" not in _series(kdeplot(SMALL, fill_area=False))[0]


@pytest.mark.parametrize("common_norm, weights", [(True, (0.3, 0.7)), (False, (1, 1))])
def test_common_norm_weights_the_groups(common_norm, weights):
    small, large = _series(kdeplot(X, label=LABELS, common_norm=common_norm))
    assert (small["name"], large["name"]) == ("s", "l")  # the group holding the smallest value first
    for serie, values, weight in ((small, SMALL, weights[0]), (large, LARGE, weights[1])):
        grid = np.array(serie["data"])
        assert grid[:, 1] == pytest.approx(gaussian_kde(values)(grid[:, 0]) * weight)
        assert serie["areaStyle"] == {"opacity": 0.8}
    assert large["xlim"][0] <= small["xlim"][0] and large["xlim"][1] >= small["xlim"][1]


def test_mean_mark_and_strip():
    values = RNG.normal(size=200)
    curve, mark, strip = _series(kdeplot(values, label="v", mean=True, scatter=True, scatter_offset=0.02))
    m = float(np.mean(values))
    assert mark["data"][0] == pytest.approx([m, 0.0]) and mark["data"][1][1] == pytest.approx(gaussian_kde(values)(m)[0])
    assert mark["lineStyle"] == {"type": "dashed"} and mark["tooltip"] == {"show": False}
    assert strip["type"] == "scatter" and strip["name"] == "v" and len(strip["data"]) == 50
    assert all(0.01 <= item["value"][1] < 0.03 for item in strip["data"])
    again = _series(kdeplot(values, scatter=True))[1]
    assert [p["value"][0] for p in again["data"]] == [p["value"][0] for p in strip["data"]]
    assert len(_series(kdeplot(values[:30], scatter=True))[1]["data"]) == 30


def test_a_group_of_one_value_gets_only_a_mark():
    series = _series(kdeplot([1.0, 2.0, 3.0, 5.0, 5.0], label=["a", "a", "a", "b", "b"], mean=True, scatter=True))
    assert [s["name"] for s in series] == ["a", "a", "a", "b"]
    assert series[-1]["data"] == [[5.0, 0], [5.0, 0]]


def test_text_values_are_refused():
    with pytest.raises(ValueError, match="Not support string value"):
        kdeplot(["a", "b"])


def test_ridge_rows_share_limits_and_colours():
    x = np.concatenate([RNG.normal(i, 1, size=20) for i in range(12)])
    labels = np.repeat([f"g{i:02d}" for i in range(12)], 20)
    fig = ridgeplot(x, labels)
    tree = fig.render()
    names = [s["name"] for s in tree["series"]]
    assert names == [f"g{i:02d}" for i in range(12)]
    assert [s["color"] for s in tree["series"]][10:] == DEFAULT_QUALITATIVE_PALETTE[:2]
    assert len(DEFAULT_QUALITATIVE_PALETTE) == 10
    shown = [axis["show"] for axis in tree["xAxis"]]
    assert shown == [False] * 11 + [True]
    assert len({(axis["min"], axis["max"]) for axis in tree["xAxis"]}) == 1
    assert all(grid["left"] == "10%" and grid["show"] is False for grid in tree["grid"])
    two = ridgeplot(x, labels, label_order=["g03", "g01"], mean=True).render()
    assert [s["name"] for s in two["series"]] == ["g03", "g03", "g01", "g01"]
    assert [axis["show"] for axis in two["xAxis"]] == [False, True]


def _finish(figure):
    figure.yAxis[0].axisLine = {"show": False}
    figure.set_legend()
    figure.set_tooltip(precision=4)
    figure.set_title(text="t")


SPREAD = np.random.default_rng(1)
STENCIL_GROUPS = {
    "two groups": [("s", np.sort(SMALL)), ("l", np.sort(LARGE))],
    # past the size from which a curve is counted on a grid
    "a large group": [("s", np.sort(SMALL)), ("l", np.sort(SPREAD.standard_t(3, 8000)))],
    "codes": [("s", np.sort(SPREAD.integers(0, 5, 400).astype(float))), ("l", np.sort(SPREAD.integers(2, 9, 90) * 1e6))],
    "three groups, unnamed": [(None, np.sort(SMALL)), ("b", np.sort(LARGE) * 1e-9), ("c", np.array([-1.0, 7.5]))],
}


@pytest.mark.parametrize("common_norm", [True, False])
@pytest.mark.parametrize("fill_area", [True, False])
@pytest.mark.parametrize("case", list(STENCIL_GROUPS))
def test_density_stencil_gives_the_rendered_figure(case, fill_area, common_norm, typed_tree):
    from lumeplot.plot.charts.kdeplot import DensityStencil, density_figure

    groups = STENCIL_GROUPS[case]
    spread_of = np.concatenate([values for _, values in groups])
    stencil = DensityStencil([name for name, _ in groups], finish=_finish, fill_area=fill_area)
    figure = density_figure(groups, spread_of, common_norm=common_norm, fill_area=fill_area)
    _finish(figure)
    tree = stencil.tree(groups, spread_of, common_norm=common_norm)
    assert typed_tree(tree) == typed_tree(figure.render())
    # Each tree is a copy of its own: writing into one leaves the next as it was.
    tree["title"]["text"], tree["yAxis"][0]["axisLine"]["show"] = "changed", True
    assert typed_tree(stencil.tree(groups, spread_of, common_norm=common_norm)) == typed_tree(figure.render())


def test_density_stencil_fills_many_trees_from_their_curves_as_one(typed_tree):
    """`trees` of curves worked out already gives the trees `tree` gives for the groups."""
    from lumeplot.calculation.utils import calculate_density_curve
    from lumeplot.plot.charts.kdeplot import DensityStencil, _density_series

    stencil = DensityStencil(["a", "b"], finish=_finish)
    charts = [[("a", np.sort(SMALL)), ("b", np.sort(LARGE))], [("a", np.sort(LARGE) * 1e-9), ("b", np.sort(SMALL) + 3)],
              [("a", np.sort(SMALL)), ("b", np.sort(SMALL) * 2.5)]]
    grids, densities, spans = [], [], []
    for groups in charts:
        drawn = _density_series(groups, np.concatenate([values for _, values in groups]), None, False, None)
        curves = [np.array(calculate_density_curve(values, "value", 1)[0]) for _, values in groups]
        grids.append([curve[:, 0] for curve in curves])
        densities.append([curve[:, 1] for curve in curves])
        spans.append([span for *_, span, _ in drawn])
    trees = stencil.trees(np.array(grids), np.array(densities), np.array(spans))
    assert [typed_tree(tree) for tree in trees] == [
        typed_tree(stencil.tree(groups, np.concatenate([values for _, values in groups]), common_norm=False))
        for groups in charts]


def test_density_stencil_leaves_single_values_and_other_names_to_the_figure():
    from lumeplot.plot.charts.kdeplot import DensityStencil

    stencil = DensityStencil(["a", "b"])
    assert stencil.tree([("a", np.sort(SMALL)), ("b", np.array([2.0, 2.0]))], SMALL) is None
    with pytest.raises(ValueError, match=r"named \['a', 'c'\]; the stencil draws \['a', 'b'\]"):
        stencil.tree([("a", np.sort(SMALL)), ("c", np.sort(LARGE))], X)


def test_density_stencil_knows_when_the_defaults_change(monkeypatch):
    from lumeplot.plot import config
    from lumeplot.plot.charts.kdeplot import DensityStencil

    stencil = DensityStencil(["a", "b"])
    assert stencil.current()
    monkeypatch.setattr(config, "DEFAULT_RIGHT_MARGIN", "30%")
    assert not stencil.current()
    monkeypatch.undo()
    first = config.DEFAULT_QUALITATIVE_PALETTE[0]
    config.DEFAULT_QUALITATIVE_PALETTE[0] = "#000000"
    try:
        assert not stencil.current()
    finally:
        config.DEFAULT_QUALITATIVE_PALETTE[0] = first
    assert stencil.current()
