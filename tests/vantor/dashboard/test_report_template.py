"""The notebook report of registered results, read back from a real tracking store."""

import pandas as pd
import pytest


from vantor.dashboard.report_template import ReportTemplate  # noqa: E402
from vantor.testsuite.local_testsuite import LocalTestSuite  # noqa: E402
from vantor.utils.results import ValidationResult  # noqa: E402


def _tree(chart_id, **extra):
    return {"chart_id": chart_id, "series": [{"type": "bar", "data": [1, 2]}], "grid": {"top": "10%"}, **extra}


@pytest.fixture(scope="module")
def suite(fresh_store):
    ts = LocalTestSuite(name="rt")
    table = pd.DataFrame({"score": [0.123456789, 1.0], "kind": ["x", "y"]})
    first = ValidationResult("accuracy", data="credit_md_rt", model="tree", inputs={"depth": 2}, table=table,
                             options=_tree("c1", visualMap={"show": True}))
    ts.register("Performance-Result", first)
    ts.register("Performance-Result-v2", first)
    nested = ValidationResult(
        "compare", data="credit", model=["a", "b"], inputs={},
        table={"one": pd.DataFrame({"index": [1], "v": [2]}), "two": pd.DataFrame({"w": [3.5]})},
        options={"a": _tree("c2"), "b": {"c": _tree("c3", text="T", visualMap={"show": True}),
                                        "d": _tree("c4", visualMap={"show": False})}})
    ts.register("Compare", nested)
    yield ts


@pytest.fixture
def drawn(monkeypatch):
    """The option trees handed to the chart renderer, in order."""
    import lumeplot.render.utils as render

    trees = []
    monkeypatch.setattr(render, "lumeplot_plot", lambda options, **kwargs: trees.append(options))
    return trees


def _rows(view):
    return view.whole_panel.children[0].children[0].children[0].children[2].children


def _text(widget):
    return widget.children[0].children[0]


def test_one_result(suite, drawn):
    view = ReportTemplate(suite)
    card = view.show_panel(["Performance-Result-v2"])
    assert "max-height:815px" in card.style_ and "max-height:804px" in card.children[0].children[0].style_
    body = card.children[0].children[0].children[0]
    assert _text(body.children[0]) == "testsuite-generated Report: rt"
    rows = _rows(view)
    assert _text(rows[0]) == "Performance-Result"
    assert [(row.children[0].children[0], row.children[1].children[0]) for row in rows[1:4]] == [
        ("Data:", "credit_md"), ("Model:", "tree"), ("Inputs:", "{'depth': 2}")]
    table = rows[4].children[0]
    assert table.headers == ["index", "score", "kind"]
    assert [row[1:] for row in table.desserts] == [[0.123457, "x"], [1.0, "y"]]
    assert len(rows[5].children) == 1 and type(rows[6]).__name__ == "Divider" and len(rows) == 7
    assert drawn[0]["figsize"] == {"height": 400, "width": "99%"} and drawn[0]["style"] == {"overflow": "hidden"}
    assert drawn[0]["visualMap"]["itemHeight"] == 280  # (100 - 10 - 20) % of 400, no title


def test_several_tables_and_nested_charts(suite, drawn):
    view = ReportTemplate(suite, panel_height=500)
    card = view.show_panel([{"name": "Compare", "display_table": True, "display_plot": True},
                            {"name": "Performance-Result", "display_table": False, "display_plot": False,
                             "label": "Performance-Result #1"}])
    assert "max-height:515px" in card.style_
    rows = _rows(view)
    # Each table of the mapping under its name.
    assert [_text(rows[4]), _text(rows[6])] == ["one", "two"]
    first_table, second_table = rows[5].children[0], rows[7].children[0]
    assert first_table.headers == ["index", "v"] and first_table.desserts == [[1, 2]]  # own "index" column
    assert second_table.headers == ["index", "w"]
    assert [tree["chart_id"] for tree in drawn] == ["c2", "c3", "c4"] and len(rows[8].children) == 3
    assert drawn[1]["visualMap"]["itemHeight"] == 260 and "itemHeight" not in drawn[2]["visualMap"]
    # The second item: its label as heading, three lines, no table row, an empty chart row, a divider.
    assert len(rows) == 10 + 6 and _text(rows[10]) == "Performance-Result #1" and rows[-2].children == []
    assert rows[11].children[0].cols == "1" and rows[11].children[1].cols == "11"


def test_missing_result_and_failing_chart(suite, monkeypatch):
    import lumeplot.render.utils as render

    view = ReportTemplate(suite)
    first = view.show_panel([])
    assert _rows(view) == []
    with pytest.raises(ValueError, match="^No registered testsuite nope$"):
        view.show_panel(["Performance-Result", "nope"])
    assert view.whole_panel is first

    def broken(options, **kwargs):
        raise RuntimeError("renderer down")

    monkeypatch.setattr(render, "lumeplot_plot", broken)
    view.show_panel(["Performance-Result"])
    output = _rows(view)[5].children[0].children[0].children[0]
    assert "renderer down" in output.outputs[0]["text"]
