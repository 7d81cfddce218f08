"""Plot table, plotter machinery and hue mapping behind the bivariate density contours."""

import types

import matplotlib as mpl
import numpy as np
import pandas as pd
import pytest
from cycler import cycler
from matplotlib.figure import Figure

from lumeplot.calculation.vsk_utils import (
    QUAL_PALETTE_SIZES,
    QUAL_PALETTES,
    VESKAR_PALETTES,
    HueMapping,
    PlotData,
    SemanticMapping,
    VectorPlotter,
    _default_color,
    _get_transform_functions,
    _version_predates,
    categorical_order,
    color_palette,
    get_color_cycle,
)

COLORBLIND = ["#0173B2", "#DE8F05", "#029E73", "#D55E00", "#CC78BC",
              "#CA9161", "#FBAFE4", "#949494", "#ECE133", "#56B4E9"]


@pytest.fixture
def ax():
    return Figure().add_subplot()


@pytest.fixture
def default_cycle():
    with mpl.rc_context({"axes.prop_cycle": mpl.rcParamsDefault["axes.prop_cycle"]}):
        yield mpl.rcParamsDefault["axes.prop_cycle"].by_key()["color"]


def plotter(**variables):
    return VectorPlotter(variables=variables)


def test_palette_tables():
    assert VESKAR_PALETTES["colorblind"] == COLORBLIND
    assert QUAL_PALETTE_SIZES["colorblind"] == 10 and QUAL_PALETTE_SIZES["deep6"] == 6
    assert QUAL_PALETTES[:2] == ["tab10", "tab20"] and QUAL_PALETTES[-1] == "colorblind6"
    assert len(QUAL_PALETTES) == 24
    assert all(len(VESKAR_PALETTES[name[:-1]]) == 10 for name in VESKAR_PALETTES if name.endswith("6"))


@pytest.mark.parametrize(
    "variables, columns, index, names",
    [
        ({"x": [1, 2, 3], "y": [4, 5, 6], "hue": None, "weights": None}, ["x", "y"], [0, 1, 2],
         {"x": None, "y": None}),
        ({"x": [1, 2], "y": [3, 4], "hue": []}, ["x", "y"], [0, 1], {"x": None, "y": None}),
        ({"x": pd.Series([1, 2, 3], index=[0, 1, 2], name="age"), "y": pd.Series([4, 5, 6], index=[1, 2, 3])},
         ["x", "y"], [0, 1, 2, 3], {"x": "age", "y": "None"}),
        ({"x": "text", "y": np.array([1, 2, 3])}, ["x", "y"], [0, 1, 2], {"x": None, "y": None}),
        ({"x": [1], "weights": [2], "hue": ["a"]}, ["x", "weights", "hue"], [0], {"x": None, "weights": None, "hue": None}),
    ],
    ids=["vectors", "empty-hue", "aligned-series", "text-scalar", "spec-order"],
)
def test_plot_data_table(variables, columns, index, names):
    table = PlotData(pd.DataFrame({"x": range(10)}), variables)
    assert list(table.frame.columns) == columns
    assert table.frame.index.tolist() == index
    assert table.names == names
    assert list(table.ids) == columns
    assert table.source_data is None and table.source_vars is variables and table.frames == {}
    assert "x" in table and "size" not in table


def test_plot_data_series_alignment_and_ids():
    x = pd.Series([1.0, 2.0, 3.0], index=[0, 1, 2], name="age")
    y = pd.Series([4.0, 5.0, 6.0], index=[1, 2, 3])
    table = PlotData(None, {"x": x, "y": y})
    assert np.isnan(table.frame.loc[3, "x"]) and np.isnan(table.frame.loc[0, "y"])
    assert table.ids == {"x": "age", "y": "None"}
    vector = np.arange(3)
    assert PlotData(None, {"x": vector}).ids == {"x": id(vector)}


@pytest.mark.parametrize("variables", [{"x": [1, 2, 3], "y": [1, 2]}, {"x": "a", "y": 2}])
def test_plot_data_passes_table_errors(variables):
    with pytest.raises(ValueError):
        PlotData(None, variables)


def test_plotter_assignment_and_hue_key():
    p = plotter(x=[1, 2, 3], y=[4, 5, 6], hue=None)
    assert p.input_format == "long"
    assert p.variables == {"x": None, "y": None}
    assert p.var_types == {"x": "numeric", "y": "numeric"}
    assert p._hue_map.levels == [] and "hue" not in p.var_levels
    assert p.var_levels is p.var_levels
    assert p.has_xy_data
    assert not plotter(hue=["a"], weights=[1.0], x=[]).has_xy_data
    assert not hasattr(plotter(x=[1, 2]), "_hue_map")
    with pytest.raises(AttributeError):
        plotter(x=[1, 2], size=[1, 2])


def test_failed_reassignment_keeps_table():
    p = plotter(x=[1, 2, 3])
    table = p.plot_data
    with pytest.raises(ValueError):
        p.assign_variables(variables={"x": [1, 2], "y": [1, 2, 3]})
    assert p.plot_data is table and p.variables == {"x": None}


def groups(p, *args, **kwargs):
    return [(sub_vars, subset.index.tolist()) for sub_vars, subset in p.iter_data(*args, **kwargs)]


def test_iter_data_by_hue_levels():
    p = plotter(x=[1.0, 2, 3, 4, 5], y=[1.0, 2, 3, 4, 5], hue=["b", "a", "b", "c", "a"])
    assert groups(p, "hue") == [({"hue": "b"}, [0, 2]), ({"hue": "a"}, [1, 4]), ({"hue": "c"}, [3])]
    assert [g[0]["hue"] for g in groups(p, "hue", reverse=True)] == ["c", "a", "b"]
    assert groups(p, ["weights", "hue"])[0] == ({"hue": "b"}, [0, 2])
    assert groups(p, None) == groups(p, []) == groups(p, "size") == [({}, [0, 1, 2, 3, 4])]
    p.map_hue(order=["z", "a"])
    assert groups(p, "hue") == [({"hue": "a"}, [1, 4])]
    empty = list(p.iter_data("hue", allow_empty=True))
    assert empty[0][0] == {"hue": "z"} and empty[0][1].empty and list(empty[0][1].columns) == ["x", "y", "hue"]


def test_iter_data_missing_values_copies_and_laziness():
    p = plotter(x=[1.0, 2, 3], hue=["a", "a", "b"], weights=[1.0, np.nan, 1.0])
    assert groups(p, "hue") == [({"hue": "a"}, [0]), ({"hue": "b"}, [2])]
    assert groups(p, "hue", dropna=False)[0] == ({"hue": "a"}, [0, 1])
    (_, subset), *_ = p.iter_data("hue")
    subset.loc[0, "x"] = 99
    assert p.plot_data.loc[0, "x"] == 1
    assert groups(plotter(x=[1.0, 2], weights=[1.0, 2]), "weights") == []
    unattached = plotter(x=[1.0, 2])
    walk = unattached.iter_data("x", from_comp_data=True)  # nothing is read until the first pair
    with pytest.raises(AttributeError):
        next(walk)
    unattached._attach(Figure().add_subplot())
    with pytest.raises(KeyError):
        next(unattached.iter_data("x", from_comp_data=True))


def test_iter_data_product_of_two_grouping_variables():
    p = plotter(x=[1, 2, 1, 2], y=[10, 10, 20, 20], hue=["a", "b", "a", "b"])
    p._var_levels.update({"x": [1, 2], "y": [10, 20]})
    combos = [sub_vars for sub_vars, _ in p.iter_data(["x", "y"])]
    assert combos == [{"x": 1, "y": 10}, {"x": 1, "y": 20}, {"x": 2, "y": 10}, {"x": 2, "y": 20}]


def test_attach_and_comp_data(ax):
    p = plotter(x=[1, np.inf, 3, np.nan], y=[1, 2, 3, 4], hue=["a", "b", "a", "b"])
    assert p.comp_data is p.plot_data
    p._attach(ax)
    assert p.ax is ax and p.facets is None
    assert p.converters["x"].dtype == object and p.converters["x"].iloc[0] is ax.xaxis
    comp = p.comp_data
    assert list(comp.columns) == ["x", "y", "hue"]
    assert comp["x"].tolist()[::2] == [1.0, 3.0] and comp["x"].isna().tolist() == [False, True, False, True]
    assert comp["y"].tolist() == [1.0, 2.0, 3.0, 4.0]
    assert p.comp_data is comp
    no_x = plotter(y=[1.0, 2.0])
    no_x._attach(Figure().add_subplot())
    assert list(no_x.comp_data.columns) == ["y"]


def test_attach_units_of_dates(ax):
    days = pd.Series(pd.date_range("2024-01-01", periods=3))
    p = plotter(x=days, y=[1.0, 2.0, 3.0])
    p._attach(ax)
    comp = p.comp_data["x"]
    assert np.diff(comp).tolist() == [1.0, 1.0]


@pytest.mark.parametrize(
    "variables, log_scale, xscale, yscale",
    [
        ({"x": [1, 10, 100], "y": [1, 2, 3]}, True, ("log", 10), ("log", 10)),
        ({"x": [1, 10, 100]}, 2, ("log", 2), ("linear", None)),
        ({"x": [1, 2], "y": [1, 2]}, (False, 10), ("linear", None), ("log", 10)),
        ({"x": [1, 2], "y": [1, 2]}, None, ("linear", None), ("linear", None)),
    ],
)
def test_attach_log_scales(ax, variables, log_scale, xscale, yscale):
    p = plotter(**variables)
    p._attach(ax, log_scale=log_scale)
    for axis, (scale, base) in (("x", xscale), ("y", yscale)):
        assert getattr(ax, f"get_{axis}scale")() == scale
        if base is not None:
            assert getattr(ax, f"{axis}axis").get_transform().base == base
    if log_scale is True:
        assert p.comp_data["x"].tolist() == pytest.approx([0.0, 1.0, 2.0])


def test_attach_errors(ax):
    p = plotter(x=[1.0, 2.0])
    with pytest.raises(TypeError, match=r"^The x variable is numeric, but one of \['datetime'\] is required$"):
        p._attach(ax, allowed_types="datetime")
    assert p.ax is ax and not hasattr(p, "converters")
    with pytest.raises(ValueError):
        plotter(x=[1.0, 2.0], y=[1.0, 2.0])._attach(ax, log_scale=(True, True, True))
    assert ax.get_xscale() == "linear"
    p = plotter(x=[1.0], y=[2.0])
    p._attach(ax, allowed_types=None)
    assert p._get_axes({"hue": "a"}) is ax and p._get_axes({}) is ax


@pytest.mark.parametrize("version, expected", [("2.1.4", True), ("2.10.0", False), ("2.2.0", False)])
def test_version_predates(version, expected):
    assert _version_predates(types.SimpleNamespace(__version__=version), "2.2.0") is expected


def test_hue_mapping_levels_and_colours(default_cycle):
    m = HueMapping(plotter(x=[0, 0, 0, 0], hue=[3, 1, 2, 1]), palette="Set2", norm="ignored")
    assert m.levels == [3, 1, 2] and m.map_type == "categorical"
    assert m.lookup_table == dict(zip([3, 1, 2], default_cycle[:3]))
    assert m.palette == "Set2" and m.norm is None and m.cmap is None
    assert m([2, 3]) == [default_cycle[2], default_cycle[0]]
    assert m(7) == (0, 0, 0, 0) and m(np.nan) == (0, 0, 0, 0)
    with pytest.raises(TypeError):
        m({})


def test_hue_mapping_beyond_the_cycle_repeats_the_fixed_list(default_cycle):
    ten = HueMapping(plotter(x=list(range(10)), hue=list(range(10))))
    assert list(ten.lookup_table.values()) == default_cycle
    twelve = HueMapping(plotter(x=list(range(12)), hue=list(range(12))))
    assert list(twelve.lookup_table.values()) == COLORBLIND + COLORBLIND[:2]


def test_hue_mapping_order_categories_and_missing(default_cycle):
    p = plotter(x=[0, 0, 0], hue=["b", "a", "q"])
    m = HueMapping(p, order=["a", "b", "c"])
    assert m.levels == ["a", "b", "c"] and m("q") == (0, 0, 0, 0)
    cat = pd.Series(pd.Categorical(["y", "x", "y"], categories=["x", "y", "w"]))
    assert HueMapping(plotter(x=[0, 0, 0], hue=cat)).levels == ["x", "y", "w"]
    assert HueMapping(plotter(x=[0, 0, 0], hue=[1.0, np.nan, 2.0])).levels == [1.0, 2.0]
    empty = HueMapping(plotter(x=[1, 2]))
    assert empty.levels == [] and empty.lookup_table == {} and empty("a") == (0, 0, 0, 0)
    assert m(("a",)) == (0, 0, 0, 0)
    with pytest.raises(AttributeError):
        SemanticMapping(p)("a")


def test_map_hue_failure_keeps_previous_mapping():
    p = plotter(x=[1, 2], hue=["a", "b"])
    before = p._hue_map
    with pytest.raises(TypeError):
        p.map_hue(order=5)
    assert p._hue_map is before


def test_categorical_order_forms():
    assert categorical_order(pd.Categorical(["b", "a"], categories=["a", "b", "c"])) == ["a", "b", "c"]
    assert categorical_order([3, 1, None, 3]) == [3, 1]
    assert categorical_order([1, 2], order=("z", None)) == ["z", None]


def test_colour_cycle_without_colour_key():
    with mpl.rc_context({"axes.prop_cycle": cycler(linestyle=["-", "--"])}):
        assert get_color_cycle() == [".15"]
        assert HueMapping(plotter(x=[0], hue=["a"])).lookup_table == {"a": ".15"}
        assert list(HueMapping(plotter(x=[0, 0], hue=["a", "b"])).lookup_table.values()) == COLORBLIND[:2]


def test_color_palette_forms(default_cycle):
    assert color_palette() == default_cycle
    assert color_palette("deep") == COLORBLIND
    assert color_palette("deep", 3) == COLORBLIND[:3]
    assert color_palette("husl", as_cmap=True) == COLORBLIND
    assert color_palette(["r", "g"], 5) == ["r", "g", "r", "g", "r"]
    assert color_palette(["r", "g"]) == ["r", "g"]
    mine = ["r", "g"]
    assert color_palette(mine, 5, as_cmap=True) is mine
    assert color_palette(None, 0) == []
    with pytest.raises(TypeError):
        color_palette(5)
    # The module table is handed out as a copy, so a caller cannot change later mappings.
    color_palette("deep", as_cmap=True).append("#000000")
    assert VESKAR_PALETTES["colorblind"] == COLORBLIND


def test_default_color(ax, default_cycle):
    kws = {"label": "a"}
    assert _default_color(ax.plot, np.array(["a"]), "red", kws) is None
    assert _default_color(ax.plot, None, "red", kws) == "red" and not ax.lines
    assert _default_color(ax.plot, None, None, kws) == default_cycle[0]
    assert _default_color(ax.plot, None, None, {"c": "green"}) == "green"
    assert not ax.lines and kws == {"label": "a"}
    assert _default_color(ax.scatter, None, None, {}) is None

    def plot(*args, **kwargs):
        return []

    with pytest.raises(ValueError):
        _default_color(plot, None, None, {})


def test_transform_functions_of_log_axis(ax):
    ax.set_xscale("log")
    forward, inverse = _get_transform_functions(ax, "x")
    assert forward(np.array([100.0]))[0] == pytest.approx(2.0)
    assert inverse(np.array([2.0]))[0] == pytest.approx(100.0)
