"""The 3-D figure: construction, rendering and its own setters."""

import numpy as np
import pytest

from lumeplot import scatter3Dplot
from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container import Figure, Figure3D
from lumeplot.plot.src.component import Axis, ContinuousVisualMap, Grid3D, Title
from lumeplot.plot.src.series import Scatter3DSeries

TREE_KEYS = [
    "chart_id", "link_id", "figname", "title", "grid3D", "legend", "xAxis3D", "yAxis3D", "zAxis3D",
    "brush", "series", "visualMap", "toolbox", "tooltip", "dataZoom", "radar", "event", "graphic",
    "figsize", "color", "save_img", "auto_size", "style",
]
DEFAULT_BOX = {
    "show": True, "width": "auto", "height": "auto", "zlevel": -10, "left": "5%", "top": "10%",
    "right": "5%", "bottom": "5%", "boxWidth": 100, "boxHeight": 100, "boxDepth": 100, "environment": "auto",
    "viewControl": {"alpha": 45, "beta": 45, "maxAlpha": 360, "distance": 250},
}


def points(z=(3, 6)):
    return Scatter3DSeries(data=[{"value": [1, 2, z[0]]}, {"value": [4, 5, z[1]]}])


def test_bare_3d_figure(capsys):
    fig = Figure3D()
    for field in ("xAxis", "yAxis", "zAxis", "grid", "toolbox", "parallelAxis", "animation"):
        assert getattr(fig, field) is None
    tree = fig.render()
    assert list(tree) == TREE_KEYS
    assert tree["series"] == [] and tree["color"] == DEFAULT_QUALITATIVE_PALETTE
    assert tree["figsize"] == {"height": 600, "width": 800} and tree["style"] == {"overflow": "auto"}
    assert (tree["figname"], tree["save_img"], tree["auto_size"]) == ("", False, True)
    assert Figure3D().style is fig.style and fig.style is not Figure().style
    assert capsys.readouterr().out == ""


def test_series_give_three_axes_and_the_default_box():
    fig = Figure3D(series=[points()])
    tree = fig.render()
    assert list(tree) == TREE_KEYS
    for key in ("xAxis3D", "yAxis3D", "zAxis3D"):
        (axis,) = tree[key]
        assert (axis["type"], axis["dimension"], axis["splitNumber"]) == ("value", "3d", 3)
        assert axis["nameTextStyle"]["fontSize"] == 12 and "gridIndex" not in axis
    assert tree["zAxis3D"][0]["min"] < 3 and tree["zAxis3D"][0]["max"] > 6
    assert tree["grid3D"] == DEFAULT_BOX
    assert tree["toolbox"]["feature"] == {"dataView": {"readOnly": "false"}, "saveAsImage": {}}
    assert tree["tooltip"] is None and tree["visualMap"] is None
    assert tree["series"][0]["type"] == "scatter3D"


def test_given_lists_and_box_are_kept():
    z = [Axis(type_="value", dimension="3d")]
    box = Grid3D(left="1%")
    fig = Figure3D(series=[points()], zAxis=z, grid=box)
    assert fig.zAxis is z and fig.xAxis is not None and fig.grid is box and box.left == "1%"
    full = Figure3D(series=[points()], xAxis=[Axis()], yAxis=[Axis()], zAxis=[Axis()])
    assert full.toolbox is not None and isinstance(full.grid, Grid3D)


def test_text_z_column_gives_a_category_axis():
    fig = Figure3D(series=[Scatter3DSeries(data=[{"value": [1, 2, "b"]}, {"value": [3, 4, "a"]}])])
    assert fig.zAxis[0].type_ == "category" and fig.zAxis[0].data == ["a", "b"]


def test_mapping_in_front_gives_no_hints():
    finished = {"type": "scatter3D", "data": []}
    fig = Figure3D(series=[finished, points()])
    assert fig.xAxis is not None and fig.toolbox is not None and fig.tooltip is None
    assert fig.render()["series"][0] is finished


def test_palette_is_not_repeated():
    fig = Figure3D(series=[points() for _ in range(12)])
    assert fig.render()["color"] == DEFAULT_QUALITATIVE_PALETTE


@pytest.mark.parametrize("grid_left, left", [(None, "50%"), ("10%", "55.0%")])
def test_title_placement_over_the_box(grid_left, left):
    fig = Figure3D(series=[points()])
    if grid_left:
        fig.set_grid(left=grid_left)
    fig.title = Title(left="50%", top="auto")
    title = fig.render()["title"]
    assert (title["left"], title["top"]) == (left, "5%")


@pytest.mark.parametrize("grid_right, settings, right", [
    (None, {}, "0%"),
    ("20%", {}, "10%"),
    (None, {"left": "5%"}, "auto"),
    # an explicit right stays where the caller put it
    (None, {"right": "3%"}, "3%"),
])
def test_visualmap_placement(grid_right, settings, right):
    fig = Figure3D(series=[points()])
    if grid_right:
        fig.set_grid(right=grid_right)
    fig.visualmap = ContinuousVisualMap(**settings)
    assert fig.render()["visualMap"]["right"] == right
    # the setter's default visual map lands at the same place
    fig.set_visualmap(**settings)
    assert fig.render()["visualMap"]["right"] == right


def test_the_default_visual_map_of_a_3d_chart_goes_against_the_box():
    fig = scatter3Dplot(*np.random.default_rng(0).normal(size=(3, 20)), samples_color=np.arange(20.0))
    assert fig.render()["visualMap"]["right"] == "0%"


@pytest.mark.parametrize("name, default", [("depth", "depth"), ("", "")])
def test_config_mapping_gets_the_axis_names(name, default):
    fig = Figure3D(series=[points()])
    fig.set_zaxis(axis_name=name)
    config = {"config": {"zAxis3D": {"default": ""}}, "other": {"config": {"xAxis3D": {}}}}
    fig.graphic = [config]
    tree = fig.render()
    assert tree["graphic"][0] is config and config["config"]["zAxis3D"]["default"] == default
    assert config["other"] == {"config": {"xAxis3D": {}}}


def test_number_chart_id_prints_wrong_input(capsys):
    assert Figure3D(chart_id=1).render()["chart_id"] is None
    assert capsys.readouterr().out == "Wrong Input\n"


def test_repr_when_silent(shown):
    assert repr(Figure3D(series=[points()], silent=True)) == "" and shown == []
    assert repr(Figure3D(series=[points()])) == "" and "grid3D" in shown[0]


# ---------------------------------------------------------------- setters


def test_axis_setters_reapply_their_defaults():
    fig = Figure3D(series=[points()])
    fig.zAxis[0].splitNumber = 8
    fig.set_zaxis(axis_name="depth", lim=[0, 10])
    (z,) = fig.zAxis
    assert (z.name_, z.min_, z.max_, z.splitNumber, z.dimension) == ("depth", 0, 10, 3, "3d")
    assert z.nameTextStyle.fontSize == 12
    bare = Figure3D()
    bare.set_zaxis()
    assert len(bare.zAxis) == 1 and bare.zAxis[0].splitNumber == 3
    bare.set_xaxis(split_number=None)
    assert bare.xAxis[0].splitNumber == 5
    bare.xAxis[0].splitNumber = 7
    bare.set_xaxis(split_number=None)
    assert bare.xAxis[0].splitNumber == 7


def test_axis_list_entries_keep_their_own_dimension():
    fig = Figure3D()
    entry = {"axis_type": "value", "splitNumber": 5, "nameLocation": "center", "axisLabel_interval": None}
    fig.set_xaxis(axis_list=[dict(entry), dict(entry)])
    assert [a.dimension for a in fig.xAxis] == ["2d", "2d"]


@pytest.mark.parametrize("setter, argument", [
    ("set_xaxis", "inverse"), ("set_zaxis", "inverse"), ("set_zaxis", "axis_label_interval"),
    ("set_yaxis", "axis_label_rotate"), ("set_xaxis", "name_location"), ("set_grid", "contain_label"),
    ("set_toolbox", "item_size"),
])
def test_setters_refuse_arguments_they_lack(setter, argument):
    with pytest.raises(TypeError):
        getattr(Figure3D(), setter)(**{argument: 1})


def test_grid_setter_resets_margins_and_view():
    fig = Figure3D(series=[points()])
    fig.set_grid(left="1%", beta=10)
    fig.set_grid(alpha=30)
    params = fig.grid.get_params()
    assert params["viewControl"] == {"alpha": 30, "beta": 45, "maxAlpha": 360, "distance": 250}
    assert [params[s] for s in ("left", "top", "right", "bottom")] == ["5%", "10%", "5%", "5%"]
    assert params["containLabel"] is True  # written into an existing box
    bare = Figure3D()
    bare.set_grid()
    assert isinstance(bare.grid, Grid3D) and "containLabel" not in bare.grid.get_params()


def test_legend_widens_the_box_through_the_3d_grid_setter():
    fig = Figure3D(series=[points()])
    fig.set_grid(top="30%", alpha=10)
    fig.set_legend()
    assert (fig.grid.right, fig.grid.top, fig.grid.viewControl["alpha"]) == ("20%", "10%", 45)


def test_toolbox_setter():
    fig = Figure3D(series=[points()])
    fig.set_toolbox(show=False)
    params = fig.toolbox.get_params()
    assert params["show"] is False and list(params["feature"]) == ["dataView", "saveAsImage"]
    fig.set_toolbox(tool_list=["saveAsImage", "magicType"])
    assert fig.toolbox.feature == {"saveAsImage": {}, "magicType": {"type": ["line", "bar", "stack"]}}


def test_add_on_a_3d_figure_keeps_its_box():
    fig = Figure3D(series=[points()])
    box, z = fig.grid, fig.zAxis
    fig.add(Figure3D(series=[points(z=(10, 20))]))
    assert fig.grid is box and fig.zAxis is z and len(fig.series) == 2
    assert fig.xAxis[0].max_ >= 4
