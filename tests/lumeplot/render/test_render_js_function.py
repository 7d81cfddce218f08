import pytest

from lumeplot.render.frontend import js_function as jf

SCI = "option = support_scientific_notation(option=option);"
LABEL = "option = custom_axis_label(option=option);"
SIZE = "option = auto_component_size(option=option);"
SCREEN = "getScreenSize(option=option);"
HIDE = "option = hide_min_max_axis_label(option=option);"
CLICK = "option = support_click_event(option=option);"
BRUSH = "option = support_brush_event(option=option);"
TIP2 = "option = custom_tooltip(option=option, dimension=2);"
TIP3 = "option = custom_tooltip(option=option, dimension=3);"
SCATTER = "option = custom_scatter_size(option=option);option = show_scatter_label(option=option);"


def _data(**options):
    tree = {
        "auto_size": False,
        "yAxis": [{"nameGap": 30, "nameLocation": "center"}],
        "event": None,
        "series": [{"type": "bar"}],
        "save_img": False,
        "figsize": {"height": 600, "width": 800},
        "toolbox": None,
    }
    tree.update(options)
    return {"options": tree}


@pytest.mark.parametrize(
    "options, expected",
    [
        ({"auto_size": True}, SCI + TIP2 + LABEL + SIZE + SCREEN),
        ({"series": [{"type": "scatter"}], "event": {"type_": "brushselected"}}, SCI + BRUSH + TIP2 + SCATTER + LABEL + SCREEN),
        ({"series": [{"type": "surface"}], "yAxis3D": None}, TIP3 + HIDE + SCREEN),
        ({"series": [{"type": "scatter3D"}], "yAxis3D": {}, "yAxis": None}, TIP3 + HIDE + SCREEN),
        ({"yAxis": None}, TIP2 + SCREEN),
        ({"event": {"type_": "click"}}, SCI + CLICK + TIP2 + LABEL + SCREEN),
        ({"event": {"type_": "dblclick"}}, SCI + CLICK + TIP2 + LABEL + SCREEN),
        ({"series": []}, SCI + LABEL + SCREEN),
    ],
)
def test_general_call_text_follows_slot_order(options, expected):
    assert jf.get_general_functions(_data(**options)) == expected


@pytest.mark.parametrize(
    "options, expected",
    [
        (
            {"yAxis": [{"nameGap": "auto", "nameLocation": "center"}, {"nameGap": 30, "nameLocation": "center"},
                       {"nameGap": "auto", "nameLocation": "center"}, {"nameGap": "auto", "nameLocation": "end"}]},
            'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0, 2], axis_type="2d");',
        ),
        (
            {"yAxis3D": [{"nameGap": "auto", "nameLocation": "center"}], "save_img": True},
            'auto_axis_namegap(echarts_instance=myChart, auto_axis_list=[0], axis_type="3d");'
            "myChart.on('finished', function() {save_img(echarts_instance=myChart, option=option)});"
            "if (option.animation === false) {save_img(echarts_instance=myChart, option=option);}",
        ),
        ({"yAxis": None}, ""),
    ],
)
def test_end_text(options, expected):
    assert jf.get_end_functions(_data(**options)) == expected


def test_end_text_without_y_axis_key():
    data = _data()
    del data["options"]["yAxis"]
    assert jf.get_end_functions(data) == ""


@pytest.mark.parametrize(
    "figsize, size",
    [
        ({"height": "80%", "width": 500}, ("600px", "800px")),
        ({"height": 600, "width": 800}, ("600px", "800px")),
        ({"height": "450px", "width": 700}, ("450px", "700px")),
    ],
)
def test_full_call_text_with_popup(figsize, size):
    data = _data(figsize=figsize, toolbox={"popup": True})
    text = jf.get_js_functions(data, plugin="/*plug*/", inner_html="<p>inner</p>", port=5123)
    popup = (
        f'option = support_popup(option=option, height="{size[0]}", width="{size[1]}", '
        "inner_html=`<p>inner</p>`);"
    )
    assert text == "/*plug*/" + popup + jf.get_general_functions(data)
    assert data["options"]["port"] == "5123"


@pytest.mark.parametrize("toolbox", [None, {"popup": False}, {}])
def test_no_popup_line_without_popup(toolbox):
    data = _data(toolbox=toolbox)
    assert "support_popup" not in jf.get_js_functions(data, plugin="", inner_html="x")


def test_inner_call_text_has_no_popup_and_writes_port():
    data = _data(toolbox={"popup": True})
    text = jf.get_inner_js_functions(data, plugin="/*inner*/", port=6001)
    assert text == "/*inner*/" + jf.get_general_functions(data)
    assert data["options"]["port"] == "6001"


def test_missing_keys_reach_the_caller():
    data = _data()
    del data["options"]["auto_size"]
    with pytest.raises(KeyError):
        jf.get_general_functions(data)
