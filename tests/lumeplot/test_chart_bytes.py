"""Every chart function's option tree and page, byte for byte as recorded in chart_bytes.json.

The digests were taken from the charts as they were before their building and page writing
were made faster; a change that alters a single byte of a tree or page fails here. Beside the
digests, chart_views/ keeps a readable copy of what they hash: each tree as sorted, indented
JSON (`<case>.json`) and each page as its lines' difference from one shared page
(`page.txt`, `<case>.page.diff`); a failure shows what changed. Long runs of values and the
page lines that carry a tree stand there as their length, ends and digest. After an intended
change of the output, rewrite the record with ``python tests/lumeplot/test_chart_bytes.py`` and
name the change in the commit.
"""

import difflib
import hashlib
import json
import os
import sys

import networkx as nx
import numpy as np
import pytest

import lumeplot
from lumeplot.calculation.utils import Jitter
from lumeplot.render import renderer
from lumeplot.render import utils as render_utils

RECORD = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart_bytes.json")
VIEWS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart_views")
# The case whose page the other pages' differences are taken from.
SHARED_PAGE = "parallel"

RNG = np.random.default_rng(0)
X, Y, Z = RNG.normal(size=(3, 60))
GROUPS = np.repeat(["a", "b", "c"], 20)
TREE = {"name": "root", "children": [{"name": "left"}, {"name": "right", "children": [{"name": "leaf"}]}]}
AXES = [{"dim": 0, "name": "p"}, {"dim": 1, "name": "kind", "type": "category", "data": ["x", "y"]}]
# Above the page's packing size, so the packed arrays of the page are covered too.
BIG = np.random.default_rng(1).normal(size=(3, 3000))
BIG_GROUPS = np.where(BIG[2] > 0, "up", "down")
MATRIX = np.random.default_rng(2).normal(size=(40, 30))


def _subplots():
    return lumeplot.SubPlots([lumeplot.scatterplot(X, Y), lumeplot.lineplot([1, 2, 3], [3, 1, 2])])


def _overlay():
    figure = lumeplot.scatterplot(X, Y, label=GROUPS)
    figure.add(lumeplot.lineplot([-2, 0, 2], [0, 1, 0]))
    figure.add_hline(3.5)
    figure.add_vline(-1, color="red")
    figure.set_title("overlay")
    figure.set_legend(loc="outer top left")
    return figure


CASES = {
    # No smoother line here: its least-squares fit moves in the last digit with the LAPACK that
    # NumPy ships, so its values are checked to a tolerance in the scatterplot's own tests.
    "scatterplot": lambda: lumeplot.scatterplot(X, Y, label=GROUPS, show_label="serie"),
    "scatterplot_colour_tooltip": lambda: lumeplot.scatterplot(
        X, Y, samples_color=Z, opacity=np.linspace(0.1, 1, 60), symbol_size=np.arange(60) % 7 + 3,
        custom_tooltip=[f"p{i}" for i in range(60)], show_label="point", label=GROUPS,
    ),
    "scatterplot_dates": lambda: lumeplot.scatterplot(
        np.arange("2024-01-01", "2024-01-11", dtype="datetime64[D]"), np.arange(10)
    ),
    "scatterplot_jitter": lambda: lumeplot.scatterplot(X, Y, jitter_x=Jitter(0.3, seed=1), color="red"),
    "scatterplot_large": lambda: lumeplot.scatterplot(BIG[0], BIG[1], label=BIG_GROUPS),
    "scatterplot_large_ints": lambda: lumeplot.scatterplot(np.arange(3000), np.arange(3000) % 17, samples_color=BIG[2]),
    "scatterplot_sampled": lambda: lumeplot.scatterplot(BIG[0], BIG[1], sampling=True),
    "lineplot": lambda: lumeplot.lineplot([1, 2, 3, 1, 2, 3], [3, 1, 2, 2, 2, 1], label=list("pppqqq")),
    "lineplot_options": lambda: lumeplot.lineplot(
        ["a", "b", "c"], [1.5, 2.5, 0.5], fill_area=True, symbol="circle", line_type="dashed", step="middle"
    ),
    "lineplot_large": lambda: lumeplot.lineplot(np.arange(3000), BIG[0], sorted_axis=True),
    "barplot": lambda: lumeplot.barplot(["a", "b", "a"], [1, 2, 3], label=["p", "p", "q"], show_label="top"),
    "barplot_horizontal_stack": lambda: lumeplot.barplot(
        ["a", "b", "c", "a"], [1.25, -2, 3, 0.5], label=["p", "p", "p", "q"], orient="horizontal", multiple="stack"
    ),
    "barplot_colours": lambda: lumeplot.barplot(
        ["a", "b", "c"], [0.1, 0.7, 0.4], bar_color=["red", "green", "blue"], support_visualmap=True
    ),
    "boxplot": lambda: lumeplot.boxplot([1, 2, 3, 4, 100], orient="vertical"),
    "boxplot_groups": lambda: lumeplot.boxplot(np.repeat([1, 2, 3], 20), X, label=np.tile(["u", "v"], 30)),
    "heatmap": lambda: lumeplot.heatmap([[1, 2, 3], [4, 5, 6]], show_label=True, row_names=["r0", "r1"]),
    "heatmap_large": lambda: lumeplot.heatmap(MATRIX),
    "heatmap_options": lambda: lumeplot.heatmap(
        MATRIX[:6, :5], map_min=-1, map_max=1, col_names=list("vwxyz"), visualmap_type="piecewise"
    ),
    "histplot": lambda: lumeplot.histplot(X, label=GROUPS),
    "histplot_density": lambda: lumeplot.histplot(BIG[0], bins=25, stat="density"),
    # The density strip's jitter draws fresh entropy: it is left out.
    "kdeplot": lambda: lumeplot.kdeplot(X, label=GROUPS, mean=True),
    "kdeplot_single": lambda: lumeplot.kdeplot(BIG[0], fill_area=False),
    "graphplot": lambda: lumeplot.graphplot(nx.path_graph(4)),
    "treeplot": lambda: lumeplot.treeplot([TREE, TREE]),
    "barstemplot": lambda: lumeplot.barstemplot(["f1", "f2"], [0.5, -0.2], stem_value=[0.3, -0.4], value=[1.5, 2.0]),
    "parallel": lambda: lumeplot.parallel(
        np.array([[1.0, "x"], [2.0, "y"]], dtype=object), [dict(axis) for axis in AXES], labels=["r1", "r2"]
    ),
    "scatter3Dplot": lambda: lumeplot.scatter3Dplot(X, Y, Z, label=GROUPS, show_label=True),
    "scatter3Dplot_large": lambda: lumeplot.scatter3Dplot(BIG[0], BIG[1], BIG[2], samples_color=BIG[2]),
    "radarplot": lambda: lumeplot.radarplot(["s", "p", "s", "p"], [1, 2, 2, 1], ["a", "a", "b", "b"]),
    "wordcloud": lambda: lumeplot.wordcloud([{"name": "alpha", "value": 10}, {"name": "beta", "value": 5}]),
    "text": lambda: lumeplot.text([1, 2], [3, 4], ["one", "two"]),
    "surface3Dplot": lambda: lumeplot.surface3Dplot(
        [[x, y, x * y] for x in np.linspace(-1, 1, 5).tolist() for y in np.linspace(-1, 1, 5).tolist()]
    ),
    "ridgeplot": lambda: lumeplot.ridgeplot(X, GROUPS),
    "kde2Dplot": lambda: lumeplot.kde2Dplot(X, Y, label=GROUPS[:60], show_scatter=True),
    "subplots": _subplots,
    "overlay": _overlay,
}


def _digest(text):
    return hashlib.sha256(text.encode("utf-8")).hexdigest()


# The kernel density cases sum many exponentials through the machine's BLAS and vector units, so
# the last bits of their densities differ from one processor to another: their trees are recorded
# with every number to 8 significant digits, and their pages are written from those trees.
PROCESSOR_DEPENDENT = {"kde2Dplot", "kdeplot", "kdeplot_single", "ridgeplot"}


def _rounded(value):
    if isinstance(value, dict):
        return {key: _rounded(item) for key, item in value.items()}
    if isinstance(value, (list, tuple)):
        return type(value)(_rounded(item) for item in value)
    if isinstance(value, float):
        return float(f"{value:.8g}")
    return value


def _recorded_tree(name, tree):
    """`tree` as the record holds the case's tree."""
    return _rounded(tree) if name in PROCESSOR_DEPENDENT else tree


def _texts(name):
    """The case's option tree as the page encoder writes it, and its page."""
    tree = _recorded_tree(name, CASES[name]().render())
    fixed = {**tree, "chart_id": f"chart-{name}"}
    # A page that stands alone and loads its libraries by pinned links names no port, no token
    # and no library text of this machine.
    page = renderer.render_component(
        {"options": fixed}, return_html=True, silent=True, standalone=True, cdn=True
    )
    return renderer._encode(tree), page


def chart_bytes(name):
    """The digests of the case's option tree and of its page."""
    tree_text, page = _texts(name)
    return {"tree": _digest(tree_text), "page": _digest(page)}


# -- the readable copy -------------------------------------------------------------------------

# The view shortens a run of more values, and a page line of more characters (such lines carry a tree).
LONG = 12
LONG_LINE = 1000


def _view_value(value):
    if isinstance(value, dict):
        return {key: _view_value(item) for key, item in value.items()}
    if isinstance(value, list) and len(value) > LONG:
        return {"values": len(value), "first": _view_value(value[:3]), "last": _view_value(value[-3:]),
                "sha256": _digest(json.dumps(value, sort_keys=True))[:16]}
    if isinstance(value, list):
        return [_view_value(item) for item in value]
    return value


def _tree_view(tree_text):
    return json.dumps(_view_value(json.loads(tree_text)), indent=1, sort_keys=True, ensure_ascii=False) + "\n"


def _page_lines(page):
    # The lines that carry the tree, often packed, stand as their length, start and digest.
    return [line if len(line) <= LONG_LINE else f"<{len(line)} characters: {line[:60]} ... sha256 {_digest(line)[:16]}>"
            for line in page.split("\n")]


def _page_diff(page, shared):
    return "".join(line + "\n" for line in difflib.unified_diff(shared, _page_lines(page), "page.txt", "page",
                                                                n=1, lineterm=""))


def _patched(shared, diff):
    """The page lines that `diff` (a `_page_diff`) makes of the shared page's lines."""
    lines, at = [], 0
    for line in diff.splitlines()[2:]:
        if line.startswith("@@"):
            start = int(line.split()[1].split(",")[0][1:]) - 1
            lines += shared[at:start]
            at = start
        elif line.startswith("+"):
            lines.append(line[1:])
        else:
            at += 1  # a line kept (" ") or dropped ("-") from the shared page
            if line.startswith(" "):
                lines.append(line[1:])
    return lines + shared[at:]


def _view_path(name, kind):
    return os.path.join(VIEWS, f"{name}.json" if kind == "tree" else f"{name}.page.diff")


def _read(path):
    with open(path, encoding="utf-8") as handle:
        return handle.read()


def _views(name, shared):
    tree_text, page = _texts(name)
    return {"tree": _tree_view(tree_text), "page": _page_diff(page, shared)}


def _what_changed(name, got, recorded):
    """The digests that differ, with the difference of the readable copy from the recorded one."""
    tree_text, page = _texts(name)
    shared = _read(os.path.join(VIEWS, "page.txt")).split("\n")
    views = {"tree": (_read(_view_path(name, "tree")).splitlines(), _tree_view(tree_text).splitlines()),
             "page": (_patched(shared, _read(_view_path(name, "page"))), _page_lines(page))}
    lines = []
    for kind in ("tree", "page"):
        if got[kind] == recorded[kind]:
            continue
        before, now = views[kind]
        diff = "\n".join(difflib.unified_diff(before, now, f"recorded {kind}", f"{kind} now", lineterm=""))
        lines.append(f"the {kind} of {name!r} changed (sha256 {recorded[kind][:16]} -> {got[kind][:16]}):")
        lines.append(diff or "  the same values and lines, written otherwise (number forms, spacing)")
    return "\n".join(lines)


@pytest.fixture(scope="module")
def record():
    return _record()


def test_every_case_is_recorded(record):
    assert sorted(record) == sorted(CASES)


def test_the_readable_copy_is_of_the_recorded_charts():
    # Rewritten with the digests: a copy left behind would show a wrong difference.
    shared = _read(os.path.join(VIEWS, "page.txt")).split("\n")
    stale = []
    for name in sorted(CASES):
        tree_text, page = _texts(name)
        if (_read(_view_path(name, "tree")) != _tree_view(tree_text)
                or _patched(shared, _read(_view_path(name, "page"))) != _page_lines(page)):
            stale.append(name)
    assert stale == []


@pytest.mark.parametrize("name", sorted(CASES))
def test_tree_and_page_are_unchanged(record, name):
    got = chart_bytes(name)
    if got != record[name]:
        pytest.fail(_what_changed(name, got, record[name]), pytrace=False)


def test_writing_a_page_leaves_the_figure_and_its_tree_as_they_were():
    figure = CASES["overlay"]()
    tree = figure.render()
    before = renderer._encode(tree)
    pages = [
        renderer.render_component({"options": {**figure.render(), "chart_id": "c"}}, return_html=True,
                                  silent=True, standalone=True, cdn=True)
        for _ in range(2)
    ]
    assert pages[0] == pages[1]
    assert renderer._encode(tree) == before == renderer._encode(figure.render())


def _standalone_page(tree):
    return renderer.render_component(
        {"options": {**tree, "chart_id": "c"}}, return_html=True, silent=True, standalone=True, cdn=True
    )


@pytest.mark.parametrize("name", sorted(CASES))
def test_a_page_written_from_the_figure_is_the_page_of_its_tree(name, monkeypatch):
    pages = []
    monkeypatch.setattr(render_utils, "renderer", lambda data, **settings: pages.append(_standalone_page(data["options"])))
    figure = CASES[name]()
    figure.show(silent=True)
    assert pages == [_standalone_page(CASES[name]().render())]
    # The figure is left as it was: its tree is still the recorded one.
    assert _digest(renderer._encode(_recorded_tree(name, figure.render()))) == _record()[name]["tree"]


def test_a_page_shows_what_was_changed_in_the_figure_or_in_its_tree():
    figure = CASES["scatterplot_large"]()
    figure.series[0].data[0]["value"] = [40.0, 50.0]
    tree = figure.render()
    tree["series"][1]["data"][1]["itemStyle"]["opacity"] = 0.25
    expected = _standalone_page(tree)
    assert expected != _standalone_page(CASES["scatterplot_large"]().render())
    pages = []
    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(render_utils, "renderer", lambda data, **settings: pages.append(_standalone_page(data["options"])))
        figure.show(silent=True)
    # The tree render() handed out is the figure's own data: both changes are in the page.
    assert pages == [expected]


def test_a_chart_keeps_the_values_it_was_drawn_from():
    x, matrix = BIG[0].copy(), MATRIX.copy()
    figures = [lumeplot.scatterplot(x, BIG[1]), lumeplot.heatmap(matrix)]
    x[:] = 0.0
    matrix[:] = 0.0
    drawn = [lumeplot.scatterplot(BIG[0], BIG[1]), lumeplot.heatmap(MATRIX)]
    assert [renderer._encode(figure.render()) for figure in figures] == [
        renderer._encode(figure.render()) for figure in drawn
    ]


def _record():
    with open(RECORD, encoding="utf-8") as handle:
        return json.load(handle)


if __name__ == "__main__":
    if len(sys.argv) > 1:
        print(json.dumps(chart_bytes(sys.argv[1])))
        sys.exit()
    with open(RECORD, "w", encoding="utf-8") as handle:
        json.dump({name: chart_bytes(name) for name in sorted(CASES)}, handle, indent=1, sort_keys=True)
        handle.write("\n")
    os.makedirs(VIEWS, exist_ok=True)
    shared_page = _page_lines(_texts(SHARED_PAGE)[1])
    with open(os.path.join(VIEWS, "page.txt"), "w", encoding="utf-8") as handle:
        handle.write("\n".join(shared_page))
    for case in sorted(CASES):
        for kind, text in _views(case, shared_page).items():
            with open(_view_path(case, kind), "w", encoding="utf-8") as handle:
                handle.write(text)
