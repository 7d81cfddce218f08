import matplotlib.pyplot as plt
import numpy as np
import pytest

from lumeplot.plot.charts.kde2Dplot import kde2Dplot, split_rings

RNG = np.random.default_rng(0)
X, Y = RNG.normal(size=80), RNG.normal(size=80)


def _ring(n, centre):
    angles = np.linspace(0, 2 * np.pi, n, endpoint=False)
    return np.column_stack([centre[0] + np.cos(angles), centre[1] + np.sin(angles)])


def test_paths_are_cut_where_a_step_is_far_longer():
    pieces = split_rings(np.vstack([_ring(40, (0, 0)), _ring(40, (50, 50))]))
    assert [len(p) for p in pieces] == [40, 40]
    assert len(split_rings(_ring(40, (0, 0)))) == 1


def test_unlabelled_rings():
    fig = kde2Dplot(X, Y)
    tree = fig.render()
    assert tree["series"] and all(s["name"] == "kde2D" and s["type"] == "line" for s in tree["series"])
    assert all(len(s["data"]) > 5 and s["symbol"] == "none" and s["lineStyle"] == {"type": "solid"} for s in tree["series"])
    assert tree["tooltip"]["trigger"] == "item"
    assert len(kde2Dplot(X, Y, levels=[0.1, 0.5, 0.9]).series) < len(kde2Dplot(X, Y, levels=12).series)
    with pytest.raises(ValueError, match=r"levels must be in \[0, 1\]"):
        kde2Dplot(X, Y, levels=[0.5, 1.5])


def test_groups_are_named_and_coloured_by_their_contour_set():
    x = np.r_[X[:40], X[40:] + 6]
    labels = ["a"] * 40 + ["b"] * 40
    series = kde2Dplot(x, Y, label=labels, color=["#1f77b4", "#ff7f0e"], line_type="dashed").render()["series"]
    assert {(s["name"], s["color"]) for s in series} == {("a", "#1f77b4"), ("b", "#ff7f0e")}
    assert all(s["lineStyle"] == {"type": "dashed"} for s in series)


def test_a_group_without_a_density_is_skipped_by_name():
    x = np.r_[np.ones(40), X[40:]]
    labels = ["flat"] * 40 + ["ok"] * 40
    with pytest.warns(UserWarning, match="KDE cannot be estimated"):
        series = kde2Dplot(x, Y, label=labels).render()["series"]
    assert {s["name"] for s in series} == {"ok"} and {s["color"] for s in series} == {"#1f77b4"}


def test_scatter_follows_the_rings():
    series = kde2Dplot(X, Y, show_scatter=True).render()["series"]
    assert [s["type"] for s in series][-1] == "scatter" and set(s["type"] for s in series[:-1]) == {"line"}


def test_the_callers_pyplot_figures_are_left_alone():
    plt.close("all")
    mine = plt.figure()
    axes = mine.add_subplot()
    kde2Dplot(X, Y)
    assert plt.get_fignums() == [mine.number] and plt.gca() is axes
    assert not any(child.__class__.__name__ == "QuadContourSet" for child in axes.get_children())
    plt.close("all")
