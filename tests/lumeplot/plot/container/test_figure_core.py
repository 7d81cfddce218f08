"""Figure construction, series initialisation, rendering, show and save."""

import pytest

from lumeplot.plot.config import DEFAULT_QUALITATIVE_PALETTE
from lumeplot.plot.container import Figure
from lumeplot.plot.src.component import Animation, Axis, Grid, Title
from lumeplot.plot.src.series import TreeSeries

TREE_KEYS = [
    "chart_id", "link_id", "figname", "title", "grid", "legend", "brush", "yAxis", "xAxis",
    "parallelAxis", "series", "visualMap", "toolbox", "tooltip", "dataZoom", "event", "graphic",
    "radar", "figsize", "color", "save_img", "auto_size", "style",
]


# ---------------------------------------------------------------- construction


def test_bare_figure_stays_bare_and_renders_without_adjustments(capsys):
    fig = Figure()
    assert fig.series == [] and fig.xaxis_ind == {} and fig.yaxis_ind == {}
    assert (fig.figname, fig.save_img) == ("", False)
    for field in ("xAxis", "yAxis", "grid", "toolbox", "tooltip", "visualmap"):
        assert getattr(fig, field) is None
    tree = fig.render()
    assert list(tree) == TREE_KEYS
    assert tree["series"] == [] and tree["color"] == DEFAULT_QUALITATIVE_PALETTE
    assert tree["figsize"] == {"height": 600, "width": 800}
    assert tree["save_img"] is False and tree["auto_size"] is True
    assert tree["style"] == {"overflow": "auto"}
    assert capsys.readouterr().out == ""


def test_one_series_gets_derived_axes_hints_toolbox_and_grid(line):
    fig = Figure(series=[line()])
    assert fig.xaxis_ind == {0: 0} and fig.yaxis_ind == {0: 0}
    tree = fig.render()
    assert list(tree) == TREE_KEYS
    (x,), (y,) = tree["xAxis"], tree["yAxis"]
    assert x["type"] == y["type"] == "value"
    assert x["min"] < 0 < 10 < x["max"] and y["min"] < -5 < 5 < y["max"]
    assert tree["toolbox"]["feature"] == {"dataZoom": {}, "saveAsImage": {}}
    assert tree["tooltip"]["trigger"] == "axis" and tree["tooltip"]["axisPointer"]["type"] == "line"
    assert {k: tree["grid"][k] for k in ("left", "top", "right", "bottom", "containLabel")} == {
        "left": "5%", "top": "10%", "right": "10%", "bottom": "5%", "containLabel": True}
    assert tree["series"][0]["type"] == "line"


def test_given_axes_win_direction_by_direction(line):
    given = [Axis(type_="category", data=["a"])]
    fig = Figure(series=[line()], xAxis=given)
    assert fig.xAxis is given and fig.xAxis[0].data == ["a"]
    assert fig.yAxis[0].type_ == "value"


def test_only_the_first_series_gives_hints(line, bar):
    tree_fig = Figure(series=[TreeSeries(data=[{"name": "root"}]), line()])
    assert tree_fig.grid.show is False and tree_fig.grid.left == "5%"
    assert tree_fig.tooltip.triggerOn == "mousemove"
    bar_fig = Figure(series=[bar(), line(tooltip_trigger="axis")])
    assert bar_fig.tooltip.trigger == "item" and bar_fig.tooltip.axisPointer.type == "cross"
    assert bar_fig.grid.show is True


def test_plain_mapping_series_take_no_part_in_derivation(bar):
    finished = {"type": "line", "data": [[100, 100]]}
    fig = Figure(series=[finished, bar()])
    assert fig.xAxis[0].type_ == "category" and fig.xAxis[0].data == ["a", "b"]
    assert fig.tooltip is None  # no hints from a mapping in front
    assert fig.toolbox is not None and fig.grid is not None
    assert fig.render()["series"][0] is finished


def test_stored_by_reference_and_shared_defaults(line):
    series = [line()]
    a, b = Figure(series=series), Figure()
    series.append(line())
    assert a.series is series and len(a.series) == 2
    assert a.style is b.style and a.meta_info is b.meta_info and a.color is DEFAULT_QUALITATIVE_PALETTE


@pytest.mark.parametrize("figsize, expected", [
    ((0, 0), {"height": 0, "width": 0}),
    (("100%", 5), {"height": 500, "width": "100%"}),
    ((10, 4), {"height": 400, "width": 1000}),
])
def test_figsize_in_hundreds_of_pixels(figsize, expected):
    assert Figure(figsize=figsize).figsize.get_params() == expected
    fig = Figure()
    fig.set_figsize(figsize)
    assert fig.figsize.get_params() == expected


def test_figsize_that_cannot_be_indexed_fails():
    with pytest.raises(TypeError):
        Figure(figsize=None)


def test_repr_shows_unless_silent(shown, line):
    assert repr(Figure(series=[line()], silent=True)) == "" and shown == []
    fig = Figure(series=[line()])
    assert repr(fig) == "" and repr(fig) == ""
    assert len(shown) == 2 and shown[0]["series"][0]["type"] == "line"


# ---------------------------------------------------------------- rendering


@pytest.mark.parametrize("n_series, color, expected", [
    (9, DEFAULT_QUALITATIVE_PALETTE, DEFAULT_QUALITATIVE_PALETTE),
    (10, DEFAULT_QUALITATIVE_PALETTE, DEFAULT_QUALITATIVE_PALETTE * 2),
    (2, ["#000", "#111", "#222"], ["#000", "#111", "#222"]),
    # a caller's palette is repeated, not swapped for the default one
    (3, ["#000", "#111", "#222"], ["#000", "#111", "#222"] * 2),
    (7, ["#000", "#111"], ["#000", "#111"] * 4),
])
def test_palette_is_repeated_when_series_outnumber_it(line, n_series, color, expected):
    fig = Figure(series=[line() for _ in range(n_series)], color=color)
    assert fig.render()["color"] == expected
    assert fig.color is color and len(color) in (3, 2, 10)


def test_unknown_values_print_wrong_input_but_flags_pass(capsys):
    fig = Figure(chart_id=7)
    fig.auto_size = False
    tree = fig.render()
    assert tree["chart_id"] is None and tree["auto_size"] is False and tree["save_img"] is False
    assert capsys.readouterr().out == "Wrong Input\n"


@pytest.mark.parametrize("legend_loc, left", [(None, "50.0%"), ("outer top right", "45.0%")])
def test_title_is_placed_over_the_grid(line, legend_loc, left):
    fig = Figure(series=[line()])
    if legend_loc:
        fig.set_legend(loc=legend_loc)
    fig.set_title("T")
    title = fig.render()["title"]
    assert (title["left"], title["top"]) == (left, "5%")
    assert fig.title.left == "50%" and fig.title.top == "auto"  # the figure is not changed


def test_titles_of_a_list_are_each_placed():
    fig = Figure(grid=Grid(left="20%", right="10%", top="30%"))
    fig.title = [Title(left="50%", top="auto"), Title(left="auto", top="2%")]
    first, second = fig.render()["title"]
    assert (first["left"], first["top"]) == ("57.5%", "25%")
    assert (second["left"], second["top"]) == ("57.5%", "2%")


@pytest.mark.parametrize("grid_right, right", [("20%", "10%"), ("8%", "0%")])
def test_visualmap_right_auto_sits_inside_the_grid(line, grid_right, right):
    fig = Figure(series=[line()])
    fig.set_grid(right=grid_right)
    fig.set_visualmap(left="5%")
    assert fig.render()["visualMap"]["right"] == right
    fig.set_visualmap(left="5%", right="3%")
    assert fig.render()["visualMap"]["right"] == "3%"


@pytest.mark.parametrize("figsize, contain_label, width", [
    ((8, 6), True, 40.0), (("100%", 6), True, 80), (("100%", 6), False, 60)])
def test_y_label_width_follows_the_chart_width(line, figsize, contain_label, width):
    fig = Figure(series=[line()], figsize=figsize)
    fig.set_grid(contain_label=contain_label)
    label = fig.render()["yAxis"][0]["axisLabel"]
    assert label["width"] == width and type(label["width"]) is type(width)
    fig.set_yaxis(axis_label_width=33)
    assert fig.render()["yAxis"][0]["axisLabel"]["width"] == 33


@pytest.mark.parametrize("figsize, rotate, width, gap", [
    ((8, 6), 45, 48.0, 30),
    ((8, 6), None, None, 30),
    ((8, 6), 0, None, 30),
    ((8, "100%"), 30, 80, 30),
    ((8, 3), None, None, 20),
    ((8, 3.5), None, None, 30),  # 350.0 pixels is no whole number
])
def test_x_label_width_and_name_gap_follow_the_height(line, figsize, rotate, width, gap):
    fig = Figure(series=[line()], figsize=figsize)
    if rotate is not None:
        fig.set_xaxis(axis_label_rotate=rotate)
    (x,) = fig.render()["xAxis"]
    assert "width" in x["axisLabel"] and x["axisLabel"]["width"] == width
    assert x["nameGap"] == gap


def test_animation_settings_follow_style(line):
    fig = Figure(series=[line()], animation=Animation(animation=False))
    tree = fig.render()
    assert list(tree)[:23] == TREE_KEYS and len(tree) > 23
    assert tree["animation"] is False


def test_render_is_repeatable_and_leaves_the_figure(line):
    fig = Figure(series=[line()])
    fig.set_title("T")
    first, second = fig.render(), fig.render()
    assert first == second and first["title"] is not second["title"]
    assert fig.yAxis[0].axisLabel.width is None


@pytest.mark.parametrize("broken, error", [
    ({"color": []}, ZeroDivisionError),
    ({"color": None}, TypeError),
])
def test_render_fails_on_unusable_fields(line, broken, error):
    fig = Figure(series=[line()], **broken)
    with pytest.raises(error):
        fig.render()


def test_title_without_grid_cannot_be_rendered():
    fig = Figure()
    fig.set_title("T")
    with pytest.raises((AttributeError, KeyError, TypeError)):
        fig.render()


# ---------------------------------------------------------------- show and save


def test_show_renders_only_without_a_tree(shown, line):
    fig = Figure(series=[line()])
    given = {"chart_id": "given"}
    assert fig.show(options=given) is None and shown[-1] is given
    assert fig.show(return_html=True) == "<html>" and shown[-1]["series"][0]["type"] == "line"


def test_save_writes_an_html_page(tmp_path, line):
    fig = Figure(chart_id="saved-chart", series=[line()])
    fig.save(file_name=str(tmp_path / "chart"), format="html")
    page = (tmp_path / "chart.html").read_text(encoding="utf-8")
    assert "saved-chart" in page
    with pytest.raises(ValueError, match='format should be "png" or "html"'):
        fig.save(file_name=str(tmp_path / "chart"), format="svg")
