import copy
import html
import os
import re
import shutil

import IPython.display
import pytest

from vantor.utils import results
from vantor.utils.results import ValidationResult, _wrap_in_iframe

INVALID_NAME = "Invalid name; call result.get_figure_names() to get the feasible names."


def tree(label="t", **extra):
    """A small bar chart that the real renderer can draw."""
    options = {
        "chart_id": None,
        "link_id": None,
        "figsize": {"height": 400, "width": 600},
        "style": {"overflow": "auto"},
        "auto_size": False,
        "save_img": False,
        "toolbox": {"show": True, "popup": True, "feature": {"saveAsImage": {}}},
        "tooltip": {"show": True, "custom_tooltip": False},
        "xAxis": [{"type": "category", "data": ["a", "b", "c"]}],
        "yAxis": [{"type": "value", "nameGap": 30, "nameLocation": "center"}],
        "event": None,
        "series": [{"type": "bar", "name": label, "data": [1, 2, 3]}],
    }
    options.update(extra)
    return options


T1, T2, T3 = tree("T1"), tree("T2"), tree("T3")
NESTED = {"train": T1, "test": {"roc_auc": T2, "precision_recall": None, "confusion_matrix": {"main": T3}}}


@pytest.mark.parametrize(
    "options, names",
    [
        (None, []),
        ({}, []),
        (T1, [None]),
        (NESTED, ["train", ("test", "roc_auc"), ("test", "confusion_matrix", "main")]),
        ({("roc_auc", "train"): T1, ("roc_auc", "test"): T2}, [("roc_auc", "train"), ("roc_auc", "test")]),
        ({("roc_auc", "train"): {"main": T1}}, [("roc_auc", "train", "main")]),
        # below the first level a tuple key stays one element
        ({"a": {("b", "c"): {"d": T1}}}, [("a", ("b", "c"), "d")]),
        ({1: {2.5: T1}}, [(1, 2.5)]),
        # a first-level None key gives its children top-level paths
        ({None: {"x": T1, "y": {"z": T2}}}, ["x", ("y", "z")]),
    ],
)
def test_figure_names_follow_the_walk(options, names):
    result = ValidationResult(key="k", options=options)
    stored = copy.deepcopy(options)
    assert result.get_figure_names() == names
    assert result.options == stored


def test_fields_are_stored_as_passed():
    table, func = object(), len
    result = ValidationResult("k", "ds", ["m1", "m2"], {"a": 1}, {"v": 2}, table, func, T1)
    assert (result.key, result.data, result.model, result.inputs, result.value) == ("k", "ds", ["m1", "m2"], {"a": 1}, {"v": 2})
    assert result.table is table and result.func is func and result.options is T1
    assert ValidationResult(key="k").options is None


def _nested_value():
    import numpy as np
    import pandas as pd

    return {"AUC": {"test": 0.7285}, "rows": [{"x": [1.0, 2.0]}, (3.0, [4.0])], "curve": np.arange(3.0),
            "frame": pd.DataFrame({"a": [1.0, 2.0]}), "series": pd.Series([1.0, 2.0])}


# Writes a caller makes into a result's value; none of them may reach the result's own.
VALUE_WRITES = {
    "number of a mapping": lambda value: value["AUC"].__setitem__("test", 72.85),
    "key added": lambda value: value.__setitem__("new", 1),
    "list in a list": lambda value: value["rows"][0]["x"].append(3.0),
    "list in a tuple": lambda value: value["rows"][1][1].__setitem__(0, -1.0),
    "array": lambda value: value["curve"].__setitem__(0, 9.0),
    "frame column": lambda value: value["frame"].__setitem__("a", 9.0),
    "frame value": lambda value: value["frame"].iloc.__setitem__((0, 0), 9.0),
    "series value": lambda value: value["series"].__setitem__(0, 9.0),
}


@pytest.mark.parametrize("write", list(VALUE_WRITES))
def test_a_write_into_a_value_handed_out_leaves_the_results_own(write):
    import pandas as pd

    result = ValidationResult("k", value=_nested_value())
    try:
        VALUE_WRITES[write](result.value)
    except ValueError as error:
        assert "read-only" in str(error)
    expected, got = _nested_value(), result.value
    assert got["AUC"] == expected["AUC"] and got["rows"] == expected["rows"] and set(got) == set(expected)
    assert got["curve"].tolist() == expected["curve"].tolist()
    pd.testing.assert_frame_equal(got["frame"], expected["frame"])
    pd.testing.assert_series_equal(got["series"], expected["series"])


@pytest.fixture
def saved(monkeypatch):
    """Record the charts that plot_save hands to the exporter, instead of writing them."""
    calls = []
    monkeypatch.setattr(results, "lumeplot_save", lambda options, file_name, format: calls.append((file_name, format, options)))
    return calls


@pytest.mark.parametrize(
    "options, name, expected",
    [
        (NESTED, None, [("k-train", T1), ("k-test-roc_auc", T2), ("k-test-confusion_matrix-main", T3)]),
        # paths are relative to the selection
        (NESTED, "test", [("k-roc_auc", T2), ("k-confusion_matrix-main", T3)]),
        (NESTED, ["test", "confusion_matrix"], [("k-main", T3)]),
        (NESTED, ("test", "confusion_matrix"), [("k-main", T3)]),
        (NESTED, ("test", "confusion_matrix", "main"), [("k", T3)]),
        ({("roc_auc", "train"): T1, ("roc_auc", "test"): T2}, ("roc_auc", "train"), [("k", T1)]),
        (T1, None, [("k", T1)]),
    ],
)
def test_selection_by_name(saved, options, name, expected):
    stored = copy.deepcopy(options)
    ValidationResult(key="k", options=options).plot_save(name=name, file_name="k", format="html")
    assert [(file_name, chart["series"]) for file_name, _, chart in saved] == [(f, t["series"]) for f, t in expected]
    assert options == stored


@pytest.mark.parametrize(
    "options, name, error, message",
    [
        (NESTED, "GAP", ValueError, INVALID_NAME),
        (NESTED, 3, ValueError, INVALID_NAME),
        (NESTED, ("test", "GAP"), KeyError, "GAP"),
        (NESTED, ["train", "series", "GAP"], TypeError, None),
        (T1, "GAP", ValueError, INVALID_NAME),
        # a key of the tree itself selects that entry, which holds no chart
        (T1, "series", AttributeError, None),
    ],
)
def test_bad_names_fail_before_anything_is_rendered_or_saved(saved, monkeypatch, options, name, error, message):
    monkeypatch.setattr(results, "lumeplot_plot", lambda *a, **k: pytest.fail("rendered"))
    result = ValidationResult(key="k", options=options)
    for call in (result.plot, result.plot_save):
        with pytest.raises(error) as caught:
            call(name=name)
        if message is not None:
            assert caught.value.args[0] == message
    assert saved == []


def test_no_options_give_none_and_write_nothing(saved):
    result = ValidationResult(key="k")
    assert result.plot() is None and result.plot_save() is None and saved == []


@pytest.mark.parametrize(
    "key, options, file_name, names",
    [
        (
            "diagnose_accuracy_table",
            {("roc_auc", "train"): T1, ("roc_auc", "test"): T2},
            None,
            ["images/diagnose_accuracy_table-roc_auc-train", "images/diagnose_accuracy_table-roc_auc-test"],
        ),
        ("k", T1, "out/acc", ["out/acc"]),
        ("k", T1, "acc", ["acc"]),
        ("k", {"a": T1}, "/tmp/x/y/base", ["/tmp/x/y/base-a"]),
        # a text name and a key path that join alike still get files of their own
        ("k", {"train-test": T1, "train": {"test": T2}}, None, ["images/k-train-test", "images/k-train-test-2"]),
        (
            "k",
            {"a-b": T1, "a": {"b": T2}, "a-b-2": T3},
            None,
            ["images/k-a-b", "images/k-a-b-3", "images/k-a-b-2"],
        ),
        # separators in a data-derived name do not leave the chosen folder
        ("k", {"../up": T1, "a\\b": T2}, None, ["images/k-.._up", "images/k-a_b"]),
    ],
)
def test_file_names(saved, key, options, file_name, names):
    ValidationResult(key=key, options=options).plot_save(file_name=file_name, figsize=(5, 4), format="png")
    assert [call[0] for call in saved] == names
    assert all(call[1] == "png" and call[2]["figsize"] == {"width": 500, "height": 400} for call in saved)


@pytest.mark.parametrize("options, error", [({1: T1, 2: T2}, ValueError), ({"a": T1, "b": {("c", 1): T2}}, TypeError)])
def test_unnameable_charts_fail_before_any_file(saved, options, error):
    with pytest.raises(error, match="Invalid key type" if error is ValueError else None):
        ValidationResult(key="k", options=options).plot_save()
    assert saved == []


@pytest.fixture
def rendered(monkeypatch):
    """Record the trees that plot renders; each page is a stand-in naming its chart."""
    trees = []

    def fake_plot(options, return_html, silent):
        assert return_html and silent
        trees.append(options)
        return "<div>%s</div>" % options["series"][0]["name"]

    monkeypatch.setattr(results, "lumeplot_plot", fake_plot)
    return trees


def test_plot_frames_each_unlinked_chart_and_concatenates_in_walk_order(rendered):
    options = {"a": tree("A"), "b": tree("B", link_id="host"), "c": tree("C", link_id=None)}
    del options["a"]["link_id"]
    out = ValidationResult(key="k", options=options).plot(figsize=(6.5, 3))
    frame = '<iframe srcdoc="&lt;div&gt;{}&lt;/div&gt;" style="width:100%;max-width:690.0px;height:360px;border:none;overflow:hidden;margin:0.5em 0;" loading="lazy"></iframe>'
    assert out.data == frame.format("A") + "<div>B</div>" + frame.format("C")
    assert [t["figsize"] for t in rendered] == [{"width": 650.0, "height": 300}] * 3
    assert options["a"]["figsize"] == {"height": 400, "width": 600}


def test_plot_of_an_empty_selection_is_empty(rendered):
    assert ValidationResult(key="k", options={"a": {}}).plot().data in ("", None)


@pytest.mark.parametrize(
    "n_bars, kept",
    [(3, list("hij")), (20, list("abcdefghij")), (0, list("abcdefghij")), (-2, list("cdefghij")), (-10, [])],
)
def test_n_bars_trims_category_axes_of_bar_charts(rendered, n_bars, kept):
    axes = [
        {"type": "category", "data": list("abcdefghij"), "nameGap": 30, "nameLocation": "center"},
        {"type": "value", "data": list("abcdefghij"), "nameGap": 30, "nameLocation": "center"},
    ]
    bar = tree("bar", yAxis=axes, series=[{"type": "line", "name": "l"}, {"type": "bar", "name": "b"}])
    line = tree("line", yAxis=copy.deepcopy(axes), series=[{"type": "line", "name": "l"}])
    ValidationResult(key="k", options={"bar": bar, "line": line}).plot(n_bars=n_bars)
    assert rendered[0]["yAxis"][0]["data"] == kept
    assert rendered[0]["yAxis"][1]["data"] == list("abcdefghij")
    assert rendered[1]["yAxis"] == axes
    assert bar["yAxis"] == axes


def test_popup_off_and_display(rendered, monkeypatch):
    shown = []
    monkeypatch.setattr(IPython.display, "display", shown.append)
    result = ValidationResult(key="k", options=T1)
    out = result.plot(popup=False, display=True)
    assert rendered[0]["toolbox"]["popup"] is False and T1["toolbox"]["popup"] is True
    assert shown == [out]
    assert result.plot().data and len(shown) == 1


@pytest.mark.parametrize(
    "page, framed",
    [
        (None, False),
        (42, False),
        ("plain text", False),
        ("<IFRAME src='x'></IFRAME>", False),
        ("  \n<iFrame srcdoc=''>", False),
        ("<html><body>label <iframe></body></html>", True),
    ],
)
def test_iframe_detection(page, framed):
    out = _wrap_in_iframe(page, 600, 600)
    assert (out != page) is framed
    if framed:
        assert html.unescape(re.search(r'srcdoc="([^"]*)"', out).group(1)) == page


def test_iframe_escapes_the_page():
    out = _wrap_in_iframe("<p a=\"1\" b='2'>&amp;</p>", 600, 600)
    assert out.startswith('<iframe srcdoc="&lt;p a=&quot;1&quot; b=&#x27;2&#x27;&gt;&amp;amp;&lt;/p&gt;" ')
    assert "max-width:640px;height:660px;" in out


@pytest.fixture
def workdir(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


def test_plot_renders_real_pages_each_in_a_frame():
    from lumeplot.render.utils import lumeplot_plot

    chart = tree("A", chart_id="fixed-id")
    out = ValidationResult(key="k", options={"a": chart, "b": {"c": chart}}).plot()
    docs = re.findall(r'<iframe srcdoc="([^"]*)" style="width:100%;max-width:640px;height:660px;', out.data)
    expected = lumeplot_plot(dict(chart, figsize={"width": 600, "height": 600}), return_html=True, silent=True)
    assert [html.unescape(doc) for doc in docs] == [expected, expected]


def test_plot_save_writes_one_html_page_per_chart(workdir):
    result = ValidationResult(key="acc", options={"train": tree("A"), "test": {"roc": tree("B")}})
    result.plot_save(format="html")
    assert sorted(os.listdir(workdir / "images")) == ["acc-test-roc.html", "acc-train.html"]
    page = (workdir / "images" / "acc-test-roc.html").read_text(encoding="utf-8")
    assert page.startswith("<!DOCTYPE html>") and re.search(r'"name":\s*"B"', page)


def test_plot_save_refuses_unknown_formats(workdir):
    with pytest.raises(ValueError, match='format should be "png" or "html"'):
        ValidationResult(key="acc", options=T1).plot_save(format="svg")


def test_failed_png_export_is_reported(workdir, monkeypatch):
    from lumeplot.render import utils as render_utils

    def no_browser():
        raise RuntimeError("No supported browser found.")

    monkeypatch.setattr(render_utils, "get_available_browser", no_browser)
    monkeypatch.setattr(render_utils, "PNG_EXPORT_TIMEOUT", 1.0)
    with pytest.raises(RuntimeError, match="No supported browser"):
        ValidationResult(key="acc", options=T1).plot_save(file_name="out/acc")
    assert not (workdir / "out" / "acc.png").exists()


@pytest.mark.skipif(not (shutil.which("chromium") and shutil.which("chromedriver")), reason="headless Chromium missing")
def test_plot_save_writes_a_real_png(workdir):
    ValidationResult(key="acc", options={"train": tree("A")}).plot_save(figsize=(3, 2))
    image = (workdir / "images" / "acc-train.png").read_bytes()
    assert image.startswith(b"\x89PNG\r\n\x1a\n") and len(image) > 1000


def test_framed_pages_draw_in_a_browser(open_result):
    out = ValidationResult(key="k", options={"a": tree("A"), "b": tree("B")}).plot(figsize=(4, 3))
    drawn, errors = open_result(out.data)
    assert [option["series"][0]["name"] for option in drawn] == ["A", "B"]
    assert errors == []


def test_showing_and_saving_share_the_data_and_leave_the_options_as_they_were(workdir):
    import lumeplot
    from lumeplot.render.renderer import _encode

    chart = lumeplot.scatterplot(list(range(50)), [i % 7 for i in range(50)]).render()
    chart["series"][0]["data"][0]["value"] = [-123, -456]
    bars = tree("B", yAxis=[{"type": "category", "data": list("abc"), "nameGap": 30, "nameLocation": "center"}])
    result = ValidationResult(key="k", options={"points": chart, "bars": bars})
    before = _encode(result.options)
    shown = result.plot(figsize=(3, 2), n_bars=1, popup=False).data
    result.plot_save(file_name="out/r", format="html")
    assert _encode(result.options) == before
    # The pages draw the data as the result holds it, the caller's change included.
    with open("out/r-points.html", encoding="utf-8") as handle:
        assert "[-123,-456]" in handle.read() and "[-123,-456]" in shown


def _listed(values):
    return {"rows": values.tolist()}


def test_a_value_listed_on_read_copies_pickles_and_is_replaced_as_a_plain_value():
    import pickle

    import numpy as np

    from vantor.utils.results import ListedOnRead

    made = ValidationResult(key="k", value=ListedOnRead(_listed, np.arange(3.0)))
    copied, loaded = copy.deepcopy(made), pickle.loads(pickle.dumps(made))
    assert made.value == copied.value == loaded.value == {"rows": [0.0, 1.0, 2.0]}
    # Read again after pickling: the lists it was made into, not the arrays.
    assert pickle.loads(pickle.dumps(made)).value == {"rows": [0.0, 1.0, 2.0]}
    made.value = {"other": 1}
    assert made.value == {"other": 1}
    # A result pickled when its value was a plain attribute loads with that value.
    old = ValidationResult.__new__(ValidationResult)
    old.__setstate__({"key": "k", "value": [1, 2]})
    assert old.value == [1, 2] and old.key == "k"


def test_a_copy_with_replaced_fields_shares_nothing_a_caller_can_change():
    import numpy as np
    import pandas as pd

    from vantor.utils.results import ListedOnRead, copy_with

    table, tree = pd.DataFrame({"a": [1.0]}), {"chart_id": "t", "series": [{"data": [1]}]}
    made = ValidationResult("k", "ds", "m", {"feature": "x"}, _nested_value(), table, len, tree)
    replacement = {"chart_id": "new"}
    twin = copy_with(made, options=replacement)
    assert twin.options is replacement and twin.func is len
    assert (twin.key, twin.data, twin.model, twin.inputs) == ("k", "ds", "m", {"feature": "x"})
    pd.testing.assert_frame_equal(twin.table, table)
    twin.inputs["feature"] = "y"
    twin.table.loc[0, "a"] = 9.0
    assert made.inputs == {"feature": "x"} and table.loc[0, "a"] == 1.0
    assert made.value["curve"].tolist() == twin.value["curve"].tolist() == [0.0, 1.0, 2.0]
    twin.value = {"other": 1}
    assert made.value["AUC"] == {"test": 0.7285}

    whole = copy_with(made)
    whole.options["series"][0]["data"].append(2)
    assert tree["series"][0]["data"] == [1] and whole.table is not table
    assert copy_with(made, table=None, value={"v": 1}).value == {"v": 1}

    # A value kept in arrays until read is shared unbuilt; each result builds its own lists.
    listed = ValidationResult("k", value=ListedOnRead(_listed, np.arange(2.0)))
    copied = copy_with(listed)
    assert copied.value == listed.value == {"rows": [0.0, 1.0]}
    copied.value["rows"].append(5.0)
    assert listed.value == {"rows": [0.0, 1.0]}
