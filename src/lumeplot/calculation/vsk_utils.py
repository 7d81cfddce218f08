"""Bivariate kernel density contours drawn on a Matplotlib axes, with the plot table, hue
mapping and plotter machinery behind them.

The two-dimensional density chart calls :func:`kdeplot` and reads the contour paths and the
legend texts back from the axes it returns.
"""

import itertools
import warnings
from datetime import date, datetime, timedelta
from functools import partial
from numbers import Number
from typing import Any, Mapping, Union

import matplotlib as mpl
import numpy as np
import pandas as pd
from matplotlib.cbook import normalize_kwargs
from matplotlib.colors import ListedColormap, to_rgba
from matplotlib.figure import Figure
from matplotlib.lines import Line2D
from packaging.version import Version
from scipy.stats import gaussian_kde

ColumnName = Union[str, bytes, date, datetime, timedelta, bool, complex, pd.Timestamp, pd.Timedelta]
Vector = Union[pd.Series, pd.Index, np.ndarray]
DataSource = Union[Any, Mapping, None]
VariableSpec = Union[ColumnName, Vector, None]

MPL_QUAL_PALS = {
    "tab10": 10, "tab20": 20, "tab20b": 20, "tab20c": 20,
    "Set1": 9, "Set2": 8, "Set3": 12,
    "Accent": 8, "Paired": 12,
    "Pastel1": 9, "Pastel2": 8, "Dark2": 8,
}

VESKAR_PALETTES = {
    "deep": ["#4C72B0", "#DD8452", "#55A868", "#C44E52", "#8172B3",
             "#937860", "#DA8BC3", "#8C8C8C", "#CCB974", "#64B5CD"],
    "deep6": ["#4C72B0", "#55A868", "#C44E52", "#8172B3", "#CCB974", "#64B5CD"],
    "muted": ["#4878D0", "#EE854A", "#6ACC64", "#D65F5F", "#956CB4",
              "#8C613C", "#DC7EC0", "#797979", "#D5BB67", "#82C6E2"],
    "muted6": ["#4878D0", "#6ACC64", "#D65F5F", "#956CB4", "#D5BB67", "#82C6E2"],
    "pastel": ["#A1C9F4", "#FFB482", "#8DE5A1", "#FF9F9B", "#D0BBFF",
               "#DEBB9B", "#FAB0E4", "#CFCFCF", "#FFFEA3", "#B9F2F0"],
    "pastel6": ["#A1C9F4", "#8DE5A1", "#FF9F9B", "#D0BBFF", "#FFFEA3", "#B9F2F0"],
    "bright": ["#023EFF", "#FF7C00", "#1AC938", "#E8000B", "#8B2BE2",
               "#9F4800", "#F14CC1", "#A3A3A3", "#FFC400", "#00D7FF"],
    "bright6": ["#023EFF", "#1AC938", "#E8000B", "#8B2BE2", "#FFC400", "#00D7FF"],
    "dark": ["#001C7F", "#B1400D", "#12711C", "#8C0800", "#591E71",
             "#592F0D", "#A23582", "#3C3C3C", "#B8850A", "#006374"],
    "dark6": ["#001C7F", "#12711C", "#8C0800", "#591E71", "#B8850A", "#006374"],
    "colorblind": ["#0173B2", "#DE8F05", "#029E73", "#D55E00", "#CC78BC",
                   "#CA9161", "#FBAFE4", "#949494", "#ECE133", "#56B4E9"],
    "colorblind6": ["#0173B2", "#029E73", "#D55E00", "#CC78BC", "#ECE133", "#56B4E9"],
}

QUAL_PALETTE_SIZES = MPL_QUAL_PALS.copy()
QUAL_PALETTE_SIZES.update({name: len(colors) for name, colors in VESKAR_PALETTES.items()})
QUAL_PALETTES = list(QUAL_PALETTE_SIZES)

# Every named palette resolves to this one list; only the colour cycle differs from it.
_FALLBACK_PALETTE = "colorblind"

_SINGULAR_MESSAGE = (
    "KDE cannot be estimated (0 variance or perfect covariance). "
    "Pass `warn_singular=False` to disable this warning."
)


class PlotData:
    """The table of one plotter: one column per assigned variable, built from vectors alone.

    ``data`` is accepted and never consulted: a value is never looked up as a column name.
    A variable is assigned when its value is neither None nor sized with length 0.
    """

    def __init__(self, data, variables):
        frame, names, ids = self._assign_variables(None, variables)
        self.frame = frame
        self.names = names
        self.ids = ids
        self.frames = {}
        self.source_data = None
        self.source_vars = variables

    def __contains__(self, key: str) -> bool:
        if self.frame is None:
            return any(key in frame for frame in self.frames.values())
        return key in self.frame

    def _assign_variables(self, data, variables):
        columns, names, ids = {}, {}, {}
        for key, value in variables.items():
            if value is None or _has_zero_length(value):
                continue
            columns[key] = value
            if hasattr(value, "name"):
                names[key] = ids[key] = str(value.name)
            else:
                names[key] = None
                ids[key] = id(value)
        return pd.DataFrame(columns), names, ids


def _has_zero_length(value):
    try:
        return len(value) == 0
    except TypeError:
        return False


class VectorPlotter:
    """Base of the plotters: variable assignment, hue mapping, axes and grouped iteration."""

    wide_structure = {"x": "@index", "y": "@values", "hue": "@columns", "style": "@columns"}
    flat_structure = {"x": "@index", "y": "@values"}

    def __init__(self, data=None, variables=None):
        variables = {} if variables is None else variables
        self._var_levels = {}
        self.assign_variables(data, variables)
        # The key decides, not the value: a "hue" of None still builds an (empty) mapping.
        for var in ("hue", "size", "style"):
            if var in variables:
                getattr(self, f"map_{var}")()

    @property
    def has_xy_data(self):
        """Whether x or y is assigned."""
        return bool({"x", "y"} & set(self.variables))

    @property
    def var_levels(self):
        """Levels per mapped variable, recorded in and returned as the plotter's own mapping."""
        for var in self.variables:
            mapping = getattr(self, f"_{var}_map", None)
            if mapping is not None:
                self._var_levels[var] = mapping.levels
        return self._var_levels

    def assign_variables(self, data=None, variables=None):
        """Build the plot table from the vectors in ``variables``; returns the plotter."""
        variables = {} if variables is None else variables
        self.input_format = "long"
        plot_data = PlotData(data, variables)
        frame, names = plot_data.frame, plot_data.names
        self.plot_data = frame
        self.variables = names
        self.var_types = {var: "numeric" for var in names}
        return self

    def map_hue(self, palette=None, order=None, norm=None):
        """Map the hue levels to colours (the mapping is always categorical)."""
        self._hue_map = HueMapping(self, palette, order, norm)

    def iter_data(self, grouping_vars=None, *, reverse=False, from_comp_data=False, by_facet=True,
                  allow_empty=False, dropna=True):
        """Yield ``(sub_vars, subset)`` for every combination of levels of the grouping variables.

        ``subset`` is an independent copy of the rows of that combination; without grouping
        variables the whole table is yielded once with an empty mapping.
        """
        if grouping_vars is None:
            grouping_vars = []
        elif isinstance(grouping_vars, str):
            grouping_vars = [grouping_vars]
        else:
            grouping_vars = list(grouping_vars)
        if by_facet:
            grouping_vars += [var for var in ("col", "row")
                              if var in self.variables and var not in grouping_vars]
        grouping_vars = [var for var in grouping_vars if var in self.variables]

        data = self.comp_data if from_comp_data else self.plot_data
        if dropna:
            data = data.dropna()

        levels = self.var_levels.copy()
        if from_comp_data:
            for axis in ("x", "y"):
                if axis in grouping_vars:
                    converter = self.converters[axis].iloc[0]
                    converted = converter.convert_units(levels[axis])
                    levels[axis] = converter.get_transform().transform(converted)

        if not grouping_vars:
            yield {}, data.copy()
            return

        grouped = data.groupby(grouping_vars, sort=False, as_index=False, observed=False)
        combinations = itertools.product(*(levels.get(var, []) for var in grouping_vars))
        if reverse:
            combinations = reversed(list(combinations))
        # pandas before 2.2 keys the groups of one variable by the bare value; goes once
        # pandas 2.2 is the oldest the package takes.
        bare_key = len(grouping_vars) == 1 and _version_predates(pd, "2.2.0")
        for combination in combinations:
            lookup = combination[0] if bare_key else combination
            try:
                subset = grouped.get_group(lookup)
            except KeyError:
                subset = data.loc[[]]
            if subset.empty and not allow_empty:
                continue
            yield dict(zip(grouping_vars, combination)), subset.copy()

    @property
    def comp_data(self):
        """The plot table with x and y as floats in axis units, after the axis scale transform.

        Infinite and missing x or y values are missing here. Computed once after ``_attach``.
        """
        if not hasattr(self, "ax"):
            return self.plot_data
        if hasattr(self, "_comp_data"):
            return self._comp_data
        comp_data = self.plot_data.copy(deep=False).drop(["x", "y"], axis=1, errors="ignore")
        for var in ("y", "x"):
            if var not in self.variables:
                continue
            parts = []
            for converter, values in self.plot_data[var].groupby(self.converters[var], sort=False):
                values = values.mask(values.isin([np.inf, -np.inf])).dropna()
                numbers = pd.to_numeric(converter.convert_units(values), errors="raise").astype(float)
                scaled = converter.get_transform().transform(np.asarray(numbers))
                parts.append(pd.Series(scaled, index=values.index, name=values.name))
            column = pd.concat(parts) if parts else pd.Series(dtype=float, name=var)
            comp_data.insert(0, var, column)
        self._comp_data = comp_data
        return comp_data

    def _get_axes(self, sub_vars):
        """The axes a subset is drawn on: the plotter has no facets, so always ``ax``."""
        return self.ax

    def _attach(self, obj, allowed_types=None, log_scale=None):
        """Tie the plotter to the Matplotlib axes ``obj``, register units and set log scales."""
        self.ax = obj
        self.facets = None
        ax_list = [obj]
        axis_variables = [var for var in ("x", "y") if var in self.variables]

        if allowed_types is None:
            allowed_types = ["numeric", "datetime", "categorical"]
        elif isinstance(allowed_types, str):
            allowed_types = [allowed_types]
        for var in axis_variables:
            var_type = self.var_types[var]
            if var_type not in allowed_types:
                raise TypeError(
                    f"The {var} variable is {var_type}, but one of {allowed_types} is required"
                )

        self.converters = {}
        for var in axis_variables:
            axis = getattr(ax_list[0], f"{var}axis")
            index = self.plot_data.index
            converter = pd.Series([axis] * len(index), index=index, name=var, dtype=object)
            self.converters[var] = converter
            for axis_obj, seed_data in self.plot_data[var].groupby(converter, sort=False):
                axis_obj.update_units(seed_data)

        if log_scale is None:
            scalex = scaley = False
        else:
            try:
                scalex, scaley = log_scale
            except TypeError:
                scalex = log_scale if self.var_types.get("x") == "numeric" else False
                scaley = log_scale if self.var_types.get("y") == "numeric" else False

        for axis, scale in (("x", scalex), ("y", scaley)):
            if scale:
                for ax in ax_list:
                    set_scale = getattr(ax, f"set_{axis}scale")
                    if scale is True:
                        set_scale("log", nonpositive="mask")
                    else:
                        set_scale("log", base=scale, nonpositive="mask")


def _version_predates(lib, version: str) -> bool:
    """Whether the installed version of module ``lib`` is older than ``version``."""
    return Version(lib.__version__) < Version(version)


class _DistributionPlotter(VectorPlotter):
    """Plotter of bivariate density contours."""

    wide_structure = {"x": "@values", "hue": "@columns"}
    flat_structure = {"x": "@values"}

    def __init__(self, data=None, variables=None):
        super().__init__(data=data, variables=variables)

    @property
    def univariate(self):
        """Whether x or y is missing."""
        return bool({"x", "y"} - set(self.variables))

    @property
    def data_variable(self):
        """The one assigned variable of x and y."""
        if not self.univariate:
            raise AttributeError("This is not a univariate plot")
        return {"x", "y"}.intersection(self.variables).pop()

    def _quantile_to_level(self, data, quantile):
        """Density heights whose upper sets hold the share ``1 - p`` of the mass, per ``p``."""
        isoprop = np.asarray(quantile)
        if isinstance(data, list):
            values = np.concatenate([np.ravel(grid) for grid in data])
        else:
            values = np.ravel(data)
        sorted_values = np.sort(values)[::-1]
        normalized = np.cumsum(sorted_values) / values.sum()
        idx = np.searchsorted(normalized, 1 - isoprop)
        return np.take(sorted_values, idx, mode="clip")

    def _add_legend(self, ax_obj, artist, alpha, artist_kws, legend_kws):
        """One legend entry per hue level, in level order, including skipped groups."""
        handles, labels = [], []
        for level in self._hue_map.levels:
            kws = dict(artist_kws)
            kws["color"] = to_rgba(self._hue_map(level), alpha)
            handles.append(artist(**kws))
            labels.append(level)
        ax_obj.legend(handles, labels, title=self.variables["hue"], **legend_kws)

    def plot_bivariate_density(self, common_norm, levels, thresh, color, legend, cbar,
                               warn_singular, cbar_ax, cbar_kws, estimate_kws, **contour_kws):
        """Estimate one density per hue group and draw its iso-proportion contour lines."""
        contour_kws = contour_kws.copy()
        estimator = KDE(**estimate_kws)
        if not set(self.variables) - {"x", "y"}:
            common_norm = False
        all_data = self.plot_data.dropna()

        densities, supports = {}, {}
        for sub_vars, sub_data in self.iter_data("hue", from_comp_data=True):
            density_support = self._estimate_group(estimator, sub_data, warn_singular)
            if density_support is None:
                continue
            density, support = density_support
            ax = self._get_axes(sub_vars)
            _, inv_x = _get_transform_functions(ax, "x")
            _, inv_y = _get_transform_functions(ax, "y")
            support = inv_x(support[0]), inv_y(support[1])
            if common_norm:
                density = density * (len(sub_data) / len(all_data))
            key = tuple(sub_vars.items())
            densities[key] = density
            supports[key] = support

        if thresh is None:
            thresh = 0
        if isinstance(levels, Number):
            levels = np.linspace(thresh, 1, levels)
        elif min(levels) < 0 or max(levels) > 1:
            raise ValueError("levels must be in [0, 1]")

        if common_norm and densities:
            common_levels = self._quantile_to_level(list(densities.values()), levels)
            draw_levels = {key: common_levels for key in densities}
        else:
            draw_levels = {key: self._quantile_to_level(grid, levels)
                           for key, grid in densities.items()}

        if "hue" in self.variables:
            for param in ("cmap", "colors"):
                if param in contour_kws:
                    warnings.warn(f"{param} parameter ignored when using hue mapping.", UserWarning)
                    contour_kws.pop(param)
        else:
            if not {"colors", "cmap"} & set(contour_kws):
                contour_kws["colors"] = [color]
            cmap = contour_kws.pop("cmap", None)
            if isinstance(cmap, str):
                # Matplotlib takes a colour map, not a bare list of colours.
                cmap = ListedColormap(color_palette(cmap, as_cmap=True))
            if cmap is not None:
                contour_kws["cmap"] = cmap

        for sub_vars, _ in self.iter_data("hue"):
            if "hue" in sub_vars:
                contour_kws["colors"] = [self._hue_map(sub_vars["hue"])]
            ax = self._get_axes(sub_vars)
            key = tuple(sub_vars.items())
            if key not in densities:
                continue
            grid_x, grid_y = supports[key]
            contour_kws.pop("label", None)
            cset = ax.contour(grid_x, grid_y, densities[key], levels=draw_levels[key], **contour_kws)
            if cbar:
                ax.figure.colorbar(cset, cbar_ax, ax, **({} if cbar_kws is None else cbar_kws))

        if "hue" in self.variables and legend:
            artist = partial(Line2D, [], [])
            self._add_legend(self.ax, artist, alpha=1, artist_kws={}, legend_kws={})

    def _estimate_group(self, estimator, sub_data, warn_singular):
        """(density, support) of one group, or None with a warning when it cannot be estimated."""
        observations = sub_data[["x", "y"]]
        min_variance = observations.var().fillna(0).min()
        weights = sub_data["weights"] if "weights" in self.variables else None
        singular = min_variance == 0
        if not singular:
            try:
                return estimator(observations["x"], observations["y"], weights=weights)
            except np.linalg.LinAlgError:
                singular = True
        if warn_singular:
            # Point at the caller of kdeplot (past this helper, the plotting pass and kdeplot).
            warnings.warn(_SINGULAR_MESSAGE, UserWarning, stacklevel=4)
        return None


class KDE:
    """Bivariate Gaussian kernel density evaluated on a grid reaching past the data.

    Parameters
    ----------
    bw_method : str, float, callable or None
        Bandwidth rule of SciPy's ``gaussian_kde``.
    bw_adjust : float, default 1
        Factor on the bandwidth that ``bw_method`` chose.
    gridsize : int, default 200
        Evaluation points per axis.
    cut : float, default 3
        Bandwidths by which each grid axis reaches past the data.
    clip : pair, or pair of pairs, optional
        Limits the grid never crosses, for both axes or per axis; None on a side is no limit.
    cumulative : bool, default False
        Evaluate the cumulative distribution instead of the density.
    """

    def __init__(self, *, bw_method=None, bw_adjust=1, gridsize=200, cut=3, clip=None,
                 cumulative=False):
        if clip is None:
            clip = None, None
        self.bw_method = bw_method
        self.bw_adjust = bw_adjust
        self.gridsize = gridsize
        self.cut = cut
        self.clip = clip
        self.cumulative = cumulative
        self.support = None

    def _define_support_grid(self, x, bw, cut, clip, gridsize):
        low = -np.inf if clip[0] is None else clip[0]
        high = np.inf if clip[1] is None else clip[1]
        gridmin = max(np.min(x) - bw * cut, low)
        gridmax = min(np.max(x) + bw * cut, high)
        return np.linspace(gridmin, gridmax, gridsize)

    def _define_support_bivariate(self, x1, x2, weights):
        clip = self.clip
        if clip[0] is None or np.isscalar(clip[0]):
            clip = (clip, clip)
        kde = self._fit([x1, x2], weights)
        bw = np.sqrt(np.diag(kde.covariance).squeeze())
        grid1 = self._define_support_grid(x1, bw[0], self.cut, clip[0], self.gridsize)
        grid2 = self._define_support_grid(x2, bw[1], self.cut, clip[1], self.gridsize)
        return grid1, grid2

    def define_support(self, x1, x2=None, weights=None, cache=True):
        """Build the evaluation grid for (x1, x2); with ``cache`` every later call uses it."""
        support = self._define_support_bivariate(x1, x2, weights)
        if cache:
            self.support = support
        return support

    def _fit(self, fit_data, weights=None):
        fit_kws = {"bw_method": self.bw_method}
        if weights is not None:
            fit_kws["weights"] = weights
        kde = gaussian_kde(np.asarray(fit_data, dtype=float), **fit_kws)
        kde.set_bandwidth(kde.factor * self.bw_adjust)
        return kde

    def _eval_bivariate(self, x1, x2, weights=None):
        support = self.support
        if support is None:
            # The grid's extent always comes from the unweighted fit.
            support = self.define_support(x1, x2, cache=False)
        kde = self._fit([x1, x2], weights)
        grid1, grid2 = support
        if self.cumulative:
            density = np.zeros((len(grid2), len(grid1)))
            lower = (grid1.min(), grid2.min())
            for r, y in enumerate(grid2):
                for c, x in enumerate(grid1):
                    density[r, c] = kde.integrate_box(lower, (x, y))
            # Each box integral carries its own rounding; a distribution function never falls,
            # so keep the last-digit noise from showing as a decrease along either axis.
            density = np.maximum.accumulate(np.maximum.accumulate(density, axis=0), axis=1)
        else:
            mesh_x, mesh_y = np.meshgrid(grid1, grid2)
            density = kde([mesh_x.ravel(), mesh_y.ravel()]).reshape(mesh_x.shape)
        return density, support

    def __call__(self, x1, x2=None, weights=None):
        """Fit to (x1, x2) and return ``(density, (grid1, grid2))``; rows follow grid2."""
        return self._eval_bivariate(x1, x2, weights)


class SemanticMapping:
    """Map levels of a plot variable to visual values through ``lookup_table``."""

    def __init__(self, plotter):
        self.plotter = plotter

    def _lookup_single(self, key):
        return self.lookup_table[key]

    def __call__(self, key, *args, **kwargs):
        """Look up one key, or each item of a list, array or series."""
        if isinstance(key, (list, np.ndarray, pd.Series)):
            return [self._lookup_single(k, *args, **kwargs) for k in key]
        return self._lookup_single(key, *args, **kwargs)


class HueMapping(SemanticMapping):
    """Categorical colours of the hue levels: the colour cycle, or the fixed list repeated.

    ``palette`` is recorded but does not change the colours; ``norm`` is dropped.
    """

    def __init__(self, plotter, palette=None, order=None, norm=None):
        super().__init__(plotter)
        if "hue" in plotter.plot_data:
            data = plotter.plot_data["hue"]
        else:
            data = pd.Series(dtype=float)
        levels, lookup_table = self.categorical_mapping(data, palette, order)
        self.map_type = "categorical"
        self.lookup_table = lookup_table
        self.palette = palette
        self.levels = levels
        self.norm = None
        self.cmap = None

    def _lookup_single(self, key):
        try:
            return self.lookup_table[key]
        except KeyError:
            return (0, 0, 0, 0)

    def categorical_mapping(self, data, palette, order):
        """The ordered levels of ``data`` and a colour for each."""
        levels = categorical_order(data, order)
        n_colors = len(levels)
        if n_colors <= len(get_color_cycle()):
            colors = color_palette(None, n_colors)
        else:
            colors = color_palette("husl", n_colors)
        return levels, dict(zip(levels, colors))


def categorical_order(vector, order=None):
    """``order`` as a list, else the categories or first-appearance values of ``vector``.

    Null entries are dropped; numeric levels are not sorted.
    """
    if order is not None:
        return list(order)
    if hasattr(vector, "categories"):
        order = vector.categories
    else:
        try:
            order = vector.cat.categories
        except (TypeError, AttributeError):
            order = pd.Series(vector).unique()
    return [value for value in order if pd.notnull(value)]


def color_palette(palette=None, n_colors=None, desat=None, as_cmap=False):
    """A list of colours.

    None takes Matplotlib's current colour cycle; a sequence is used as it is; any name gives
    the fixed ten-colour list. ``n_colors`` cycles through the palette; ``as_cmap`` returns the
    palette itself, neither cycled nor cut. ``desat`` has no effect.
    """
    if palette is None:
        palette = get_color_cycle()
        if n_colors is None:
            n_colors = len(palette)
    elif not isinstance(palette, str):
        if n_colors is None:
            n_colors = len(palette)
    else:
        if n_colors is None:
            n_colors = QUAL_PALETTE_SIZES.get(_FALLBACK_PALETTE, 6)
        palette = list(VESKAR_PALETTES[_FALLBACK_PALETTE])
    if as_cmap:
        return palette
    cycle = itertools.cycle(palette)
    return [next(cycle) for _ in range(n_colors)]


def get_color_cycle():
    """The colours of Matplotlib's current ``axes.prop_cycle``, or [".15"] when it has none."""
    cycler = mpl.rcParams["axes.prop_cycle"]
    return cycler.by_key()["color"] if "color" in cycler.keys else [".15"]


def _default_color(method, hue, color, kws):
    """The colour a plot without hue gets: ``color``, or the axes' next cycle colour."""
    if hue is not None:
        return None
    kws = {key: value for key, value in kws.items() if key != "label"}
    if color is not None:
        return color
    if getattr(method, "__name__", None) == "plot":
        asked = normalize_kwargs(kws, Line2D).get("color")
        (scout,) = method([], [], scalex=False, scaley=False, color=asked)
        color = scout.get_color()
        scout.remove()
        return color
    return None


def _get_transform_functions(ax, axis):
    """The forward and inverse scale transforms of the ``axis`` ("x" or "y") of ``ax``."""
    transform = getattr(ax, f"{axis}axis").get_transform()
    return transform.transform, transform.inverted().transform


def _private_axes():
    # A figure outside pyplot's registry: drawing here leaves the caller's current figure and
    # axes as they were, and the figure goes away with its last reference.
    return Figure().add_subplot()


def kdeplot(data=None, *, x=None, y=None, hue=None, weights=None, palette=None, hue_order=None,
            hue_norm=None, color=None, common_norm=True, cumulative=False, bw_method="scott",
            bw_adjust=1, warn_singular=True, log_scale=None, levels=10, thresh=0.05,
            gridsize=200, cut=3, clip=None, legend=True, cbar=False, cbar_ax=None, cbar_kws=None,
            ax=None, **kwargs):
    """Draw iso-proportion contour lines of the bivariate density of (x, y), one set per hue level.

    Parameters
    ----------
    data : ignored
        Variables are vectors; nothing is looked up by name.
    x, y : vector
        The two variables, of equal length; both are needed to draw.
    hue : vector, optional
        Group labels; each label is taken in its text form.
    weights : vector, optional
        Observation weights.
    palette, hue_order, hue_norm
        Settings of the hue mapping; ``hue_order`` is matched with the text labels.
    color : colour, optional
        Contour colour without hue; absent takes the axes' next cycle colour.
    common_norm : bool, default True
        Scale each group's density by its share of rows and contour all at shared levels.
    cumulative : bool, default False
        Contour the cumulative distribution instead of the density.
    bw_method, bw_adjust, gridsize, cut, clip
        Settings of the kernel density estimate (:class:`KDE`).
    warn_singular : bool, default True
        Warn when a group's density cannot be estimated (that group is skipped).
    log_scale : bool, number or pair, optional
        Logarithmic axes (a number is the base).
    levels : int or sequence of float, default 10
        Number of iso-proportion levels from ``thresh`` to 1, or the iso-proportions in [0, 1].
    thresh : float, default 0.05
        Lowest iso-proportion when ``levels`` is a number.
    legend : bool, default True
        Add a legend of the hue levels.
    cbar, cbar_ax, cbar_kws
        A colour bar per contour set, where and how to draw it.
    ax : matplotlib.axes.Axes, optional
        Axes to draw on; absent draws on the axes of a private figure, so the caller's current
        figure is left alone.
    **kwargs
        Passed to ``Axes.contour``; "n_levels" replaces ``levels``, "label" is dropped.

    Returns
    -------
    matplotlib.axes.Axes
        The axes drawn on.
    """
    levels = kwargs.pop("n_levels", levels)
    if hue is not None:
        hue = np.asarray(hue).astype(str)
    plotter = _DistributionPlotter(
        data=data, variables={"x": x, "y": y, "hue": hue, "weights": weights}
    )
    plotter.map_hue(palette=palette, order=hue_order, norm=hue_norm)
    if ax is None:
        ax = _private_axes()
    plotter._attach(ax, allowed_types=["numeric", "datetime"], log_scale=log_scale)
    color = _default_color(ax.plot, hue, color, kwargs)
    if not plotter.has_xy_data:
        return ax
    if plotter.univariate:
        raise ValueError(
            f"kdeplot draws bivariate densities and needs both x and y; "
            f"only {plotter.data_variable} was given"
        )
    estimate_kws = {
        "bw_method": bw_method,
        "bw_adjust": bw_adjust,
        "gridsize": gridsize,
        "cut": cut,
        "clip": clip,
        "cumulative": cumulative,
    }
    plotter.plot_bivariate_density(
        common_norm=common_norm,
        levels=levels,
        thresh=thresh,
        legend=legend,
        color=color,
        warn_singular=warn_singular,
        cbar=cbar,
        cbar_ax=cbar_ax,
        cbar_kws=cbar_kws,
        estimate_kws=estimate_kws,
        **kwargs,
    )
    return ax
