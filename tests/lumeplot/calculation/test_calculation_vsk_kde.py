"""Bivariate kernel density estimator and the density contours drawn from it."""

import warnings

import matplotlib
import numpy as np
import pytest
from matplotlib.contour import QuadContourSet
from matplotlib.figure import Figure
from scipy.stats import gaussian_kde

from lumeplot.calculation.vsk_utils import KDE, _DistributionPlotter, kdeplot

SINGULAR = "KDE cannot be estimated (0 variance or perfect covariance). Pass `warn_singular=False` to disable this warning."


@pytest.fixture(scope="module")
def xy():
    rng = np.random.default_rng(0)
    return rng.normal(size=80), rng.normal(size=80) * 2 + 1


@pytest.fixture
def ax():
    return Figure().add_subplot()


def contour_sets(ax):
    return [child for child in ax.get_children() if isinstance(child, QuadContourSet)]


def test_kde_density_layout_and_grid(xy):
    x1, x2 = xy
    density, (grid1, grid2) = KDE(gridsize=50)(x1, x2)
    assert density.shape == (50, 50)
    assert np.all(np.diff(grid1) > 0) and np.all(np.diff(grid2) > 0)
    reference = gaussian_kde([x1, x2])
    bw = np.sqrt(np.diag(reference.covariance))
    assert grid1[0] == pytest.approx(x1.min() - 3 * bw[0]) and grid2[-1] == pytest.approx(x2.max() + 3 * bw[1])
    # Row r belongs to grid2[r], column c to grid1[c].
    assert density[7, 31] == pytest.approx(reference([[grid1[31]], [grid2[7]]])[0])


def test_kde_cumulative_grows_from_zero(xy):
    x1, x2 = xy
    cdf, (grid1, grid2) = KDE(gridsize=20, cumulative=True)(x1[:30], x2[:30])
    assert cdf.shape == (20, 20) and cdf[0, 0] == 0
    assert np.all(np.diff(cdf, axis=0) >= 0) and np.all(np.diff(cdf, axis=1) >= 0)
    assert cdf[-1, -1] == pytest.approx(1, abs=1e-3)


@pytest.mark.parametrize(
    "settings, check",
    [
        ({"cut": 0}, lambda g1, g2, x1, x2: (g1[0], g1[-1], g2[0], g2[-1]) == pytest.approx((x1.min(), x1.max(), x2.min(), x2.max()))),
        ({"clip": (0, None)}, lambda g1, g2, x1, x2: g1[0] == 0 and g2[0] == 0 and g2[-1] > x2.max()),
        ({"clip": ((0, 1), (None, 10))}, lambda g1, g2, x1, x2: g1[0] == 0 and g1[-1] == 1 and g2[-1] <= 10 and g2[0] < x2.min()),
        ({"gridsize": 1, "cut": 0}, lambda g1, g2, x1, x2: g1.tolist() == [x1.min()] and g2.tolist() == [x2.min()]),
    ],
    ids=["cut-0", "clip-pair", "clip-per-axis", "one-point"],
)
def test_kde_support_limits(xy, settings, check):
    x1, x2 = xy
    grid1, grid2 = KDE(**settings).define_support(x1, x2, cache=False)
    assert check(grid1, grid2, x1, x2)


def test_kde_bandwidth_adjust_weights_and_cached_grid(xy):
    x1, x2 = xy
    base = KDE(cut=1).define_support(x1, x2)
    wide = KDE(cut=1, bw_adjust=2).define_support(x1, x2)
    assert x1.min() - wide[0][0] == pytest.approx(2 * (x1.min() - base[0][0]))
    weights = np.linspace(0.1, 5, len(x1))
    plain, grid = KDE(gridsize=30)(x1, x2)
    weighted, weighted_grid = KDE(gridsize=30)(x1, x2, weights=weights)
    np.testing.assert_array_equal(grid[0], weighted_grid[0])
    assert not np.allclose(plain, weighted)
    cached = KDE(gridsize=30)
    support = cached.define_support(x1, x2)
    _, used = cached(x1 + 50, x2)
    assert used is support and cached.support is support
    with pytest.raises(np.linalg.LinAlgError):
        KDE()(np.arange(5.0), 2 * np.arange(5.0))


def test_quantile_to_level():
    p = _DistributionPlotter()
    grid = np.array([[4.0, 3.0], [2.0, 1.0]])
    assert p._quantile_to_level(grid, [1.0, 0.5, 0.2, 0.05]).tolist() == [4.0, 3.0, 2.0, 1.0]
    assert p._quantile_to_level([grid, grid / 2], [1.0, 0.0]).tolist() == [4.0, 0.5]


def test_distribution_plotter_properties():
    assert _DistributionPlotter(variables={"x": [1.0], "y": None}).data_variable == "x"
    with pytest.raises(AttributeError, match="^This is not a univariate plot$"):
        _DistributionPlotter(variables={"x": [1.0], "y": [2.0]}).data_variable


def two_groups(n=60, seed=1):
    rng = np.random.default_rng(seed)
    x = np.concatenate([rng.normal(size=n), rng.normal(4, 1, size=n // 3)])
    y = np.concatenate([rng.normal(size=n), rng.normal(4, 1, size=n // 3)])
    hue = [2] * n + [1] * (n // 3)
    return x, y, hue


def test_kdeplot_hue_draws_a_contour_set_per_group_with_legend_in_level_order(ax):
    x, y, hue = two_groups()
    out = kdeplot(x=x, y=y, hue=hue, levels=5, gridsize=40, ax=ax)
    assert out is ax
    sets = contour_sets(ax)
    assert len(sets) == 2
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["2", "1"]
    assert ax.get_legend().get_title().get_text() == ""
    colours = [matplotlib.colors.to_hex(s.get_edgecolor()[0]) for s in sets]
    cycle = matplotlib.rcParams["axes.prop_cycle"].by_key()["color"]
    assert colours == [matplotlib.colors.to_hex(c) for c in cycle[:2]]
    assert all(np.all(np.diff(s.levels) > 0) for s in sets)


def test_kdeplot_common_norm_shares_levels(ax):
    x, y, hue = two_groups()
    kdeplot(x=x, y=y, hue=hue, levels=4, thresh=0.2, gridsize=40, ax=ax)
    shared = [s.levels.tolist() for s in contour_sets(ax)]
    assert shared[0] == shared[1]
    own = Figure().add_subplot()
    kdeplot(x=x, y=y, hue=hue, levels=4, gridsize=40, common_norm=False, ax=own)
    separate = [s.levels for s in contour_sets(own)]
    assert not np.allclose(separate[0], separate[1])


def test_kdeplot_levels_from_threshold(xy, ax):
    x, y = xy
    kdeplot(x=x, y=y, levels=10, thresh=0.05, gridsize=40, ax=ax)
    (cset,) = contour_sets(ax)
    assert len(cset.levels) == 10
    density, _ = KDE(bw_method="scott", gridsize=40)(x, y)
    assert cset.levels[-1] == pytest.approx(density.max())
    assert ax.get_legend() is None


def test_kdeplot_without_ax_leaves_current_figure_alone(xy):
    pyplot = pytest.importorskip("matplotlib.pyplot")
    pyplot.close("all")
    x, y = xy
    ax = kdeplot(x=x, y=y, gridsize=20)
    assert len(contour_sets(ax)) == 1
    assert pyplot.get_fignums() == []


def test_kdeplot_skips_singular_groups_and_checks_levels(ax):
    x = np.concatenate([np.zeros(10), np.random.default_rng(2).normal(size=30)])
    y = np.random.default_rng(3).normal(size=40)
    hue = ["flat"] * 10 + ["round"] * 30
    with pytest.warns(UserWarning, match="0 variance") as record:
        kdeplot(x=x, y=y, hue=hue, gridsize=30, ax=ax)
    assert str(record[0].message) == SINGULAR
    assert record[0].filename == __file__
    assert len(contour_sets(ax)) == 1
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["flat", "round"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match=r"^levels must be in \[0, 1\]$"):
            kdeplot(x=x, y=y, hue=hue, levels=[0.2, 1.5], gridsize=30, ax=Figure().add_subplot())
    assert [str(w.message) for w in caught] == [SINGULAR]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        kdeplot(x=np.zeros(5), y=np.arange(5.0), warn_singular=False, ax=Figure().add_subplot())


def test_kdeplot_keyword_handling(xy, ax):
    x, y = xy
    with pytest.warns(UserWarning, match="^colors parameter ignored when using hue mapping.$"):
        kdeplot(x=x, y=y, hue=["a"] * 40 + ["b"] * 40, colors=["k"], label="x", gridsize=20, ax=ax)
    plain = Figure().add_subplot()
    kdeplot(x=x, y=y, n_levels=5, thresh=0, gridsize=20, label="ignored", color="red", ax=plain)
    (cset,) = contour_sets(plain)
    assert len(cset.levels) == 5
    assert matplotlib.colors.to_hex(cset.get_edgecolor()[0]) == "#ff0000"
    listed = Figure().add_subplot()
    kdeplot(x=x, y=y, levels=[0.2, 0.5, 0.8], cmap="viridis", gridsize=20, ax=listed)
    (cset,) = contour_sets(listed)
    assert len(cset.levels) == 3 and np.all(np.diff(cset.levels) > 0)
    assert matplotlib.colors.to_hex(cset.get_edgecolor()[0]) == "#0173b2"


def test_kdeplot_hue_order_text_matching_and_colour_bars(xy, ax):
    x, y = xy
    hue = [1] * 40 + [2] * 40
    kdeplot(x=x, y=y, hue=hue, hue_order=["2", "1"], cbar=True, gridsize=20, ax=ax)
    assert len(contour_sets(ax)) == 2 and len(ax.figure.axes) == 3
    numbers = Figure().add_subplot()
    kdeplot(x=x, y=y, hue=hue, hue_order=[1, 2], gridsize=20, ax=numbers)
    assert contour_sets(numbers) == []
    assert [t.get_text() for t in numbers.get_legend().get_texts()] == ["1", "2"]


def test_kdeplot_needs_both_variables(ax):
    assert kdeplot(hue=["a", "b"], ax=ax) is ax and contour_sets(ax) == []
    with pytest.raises(ValueError, match="needs both x and y"):
        kdeplot(x=[1.0, 2.0, 3.0], ax=ax)


def test_kdeplot_log_scale_maps_grid_back_to_data_units(ax):
    rng = np.random.default_rng(4)
    x = 10 ** rng.normal(2, 0.3, size=60)
    y = rng.normal(size=60)
    kdeplot(x=x, y=y, log_scale=(True, False), gridsize=30, cut=0, ax=ax)
    assert ax.get_xscale() == "log"
    vertices = np.concatenate([path.vertices for path in contour_sets(ax)[0].get_paths() if len(path.vertices)])
    assert vertices[:, 0].min() >= x.min() * 0.999 and vertices[:, 0].max() <= x.max() * 1.001
