"""Large arrays travel into pages packed and come out in the browser exactly as the tree held them."""

import base64
import copy
import itertools
import json
import math
import struct

import numpy as np
import pytest
from selenium.webdriver.support.ui import WebDriverWait

import lumeplot
import lumeplot.render.page_data as page_data
from lumeplot.render.frontend.html_template import INNER_OPTION_MARK
from lumeplot.plot.src.series.scatterseries import PointItems
from lumeplot.render.page_data import PACK_MIN, pack_tree, packed_point_items
from lumeplot.render.utils import lumeplot_plot

N = PACK_MIN + 7
rng = np.random.default_rng(1)

# Each entry becomes one series' data; the page must hand back the same values.
CASES = {
    "floats with gaps": [float(v) for v in rng.normal(size=N)] + [math.nan, math.inf, -math.inf],
    "float32-exact values": [0.5 * i for i in range(N)],
    "large integers": [i * 1_000_003 for i in range(N)],
    "beyond 53 bits": [2**60 + i for i in range(N)],
    "booleans stay booleans": [i % 2 == 0 for i in range(N)],
    "mixed numbers and booleans": [1.5, True] * (N // 2),
    "texts": [f"t{i}" for i in range(N)],
    "numbers and missing values": [None if i % 3 == 0 else float(i) for i in range(N)],
    "cells": [[i // 40, i % 40, float(v)] for i, v in enumerate(rng.normal(size=N))],
    "ragged rows": [[i, i + 1] if i % 2 else [i] for i in range(N)],
    "items of unlike widths, as many values in all": [{"value": v} for v in [[1.0, 2.0], [3.0], [4.0, 5.0, 6.0]] * (N // 3)],
    "items with boolean rows": [{"value": [float(i), i % 2 == 0]} for i in range(N)],
    "items with integers beyond any double": [{"value": [i, 10**400]} for i in range(N)],
    "point items": [{"value": [float(a), float(b)], "itemStyle": {"opacity": 0.8}} for a, b in rng.normal(size=(N, 2))],
    "items with texts and nested rows": [
        {"name": f"n{i}", "value": [i, float(i) / 3], "label": {"show": i % 2 == 0}} for i in range(N)
    ],
    "items with unlike keys": [{"value": i} if i % 2 else {"value": i, "extra": 1} for i in range(N)],
    "items and other values": [{"value": i} for i in range(N)] + [[1], "value", 3],
    "array of rows": rng.normal(size=(N, 3)),
    "integer array": np.arange(N, dtype=np.int64) - 500,
}


def _plain(value):
    """What JSON makes of a value: NaN and infinities become null."""
    text = json.dumps(value, allow_nan=True, default=lambda array: array.tolist())
    return json.loads(text.replace("NaN", "null").replace("-Infinity", "null").replace("Infinity", "null"))


def _tree(make_tree):
    series = [{"type": "line", "name": name, "data": data} for name, data in CASES.items()]
    return make_tree(series=series, xAxis=[{"type": "value"}], animation=False)


def _numeric_array_by_chains(items, current=page_data._numeric_array):
    """The numeric array of `items` as packing read it before: a list of floats by np.array, and
    rows' numbers from a chain of the rows (which rows pack, and as what shape, is unchanged)."""
    rows = isinstance(items, list) and type(items[0]) in (list, tuple)
    if isinstance(items, list) and not rows and set(map(type, items)) == {float}:
        return np.array(items)
    array = current(items)
    if not rows or array is None:
        return array
    return np.fromiter(itertools.chain.from_iterable(items), dtype=np.float64, count=array.size).reshape(array.shape)


def test_packing_reads_every_case_as_reading_through_chains_did(make_tree, monkeypatch):
    tree = _tree(make_tree)
    packed = json.dumps(pack_tree(tree), default=lambda array: array.tolist())
    monkeypatch.setattr(page_data, "_numeric_array", _numeric_array_by_chains)
    assert packed == json.dumps(pack_tree(tree), default=lambda array: array.tolist())


class _Float(float):
    """A float of a type of its own, which packing leaves to the encoder."""


_DOUBLES = [float(v) for v in rng.normal(size=N)]
_ODD_NAN = struct.unpack("<d", struct.pack("<Q", 0x7FF8_0000_0000_0123))[0]


@pytest.mark.parametrize(
    "items, read_at_once",
    [
        (_DOUBLES + [math.nan, _ODD_NAN, -0.0, math.inf, -math.inf, 5e-324], True),
        ([0.8] * N, True),
        (np.column_stack([_DOUBLES, _DOUBLES[::-1]]).tolist(), True),
        ([[_ODD_NAN, -0.0, 2.0**60]] * N, True),
        ([[v] for v in _DOUBLES], True),
        (_DOUBLES[:-1] + [np.float64(1.5)], False),
        (_DOUBLES[:-1] + [_Float(1.5)], False),
        (_DOUBLES[:-1] + [True], False),
        (_DOUBLES[:-1] + [1], False),
        (_DOUBLES[:-1] + [None], False),
        (_DOUBLES[:-1] + ["four"], False),
        (_DOUBLES[:-1] + [[1.5]], False),
        (type("Values", (list,), {})(_DOUBLES), False),
        ([[1.0, 2.0]] * (N - 1) + [[1.0, np.float64(2.0)]], False),
        ([[1.0, _Float(2.0)]] + [[1.0, 2.0]] * (N - 1), False),
        ([[1.0, 2.0]] * (N - 1) + [(1.0, 2.0)], False),
        ([[1.0, 2.0]] * (N - 1) + [[1.0, "four"]], False),
        ([[1.0, 2.0, 3.0], [4.0]] * (N // 2), False),
        ([[1.0, [2.0]]] * N, False),
        ([[]] * N, False),
        ([1] + _DOUBLES, False),
    ],
    ids=["doubles, NaNs, signed zero, infinities", "one float object throughout", "rows of two", "rows of odd values",
         "rows of one", "a NumPy scalar", "a float subclass", "a boolean", "an integer", "None",
         "a text of four letters, as long as a double", "a row among values",
         "a list subclass", "a NumPy scalar in a row", "a float subclass in the first row", "a tuple row",
         "a text of four letters in a row", "rows of unlike widths, as many values in all", "a nested row", "empty rows", "an integer first"],
)
def test_lists_of_floats_read_at_once_as_value_by_value(items, read_at_once, monkeypatch):
    assert (page_data._float_lists(items) is not None) == read_at_once
    got = page_data._numeric_array(items)
    monkeypatch.setattr(page_data, "_float_lists", lambda items: None)
    expected = page_data._numeric_array(items)
    assert (got is None) == (expected is None)
    if expected is not None:
        assert (got.dtype, got.shape, got.tobytes()) == (expected.dtype, expected.shape, expected.tobytes())


def test_packing_leaves_the_callers_tree_and_small_arrays_alone(make_tree):
    tree = _tree(make_tree)
    before = copy.deepcopy(tree)
    packed = pack_tree(tree)
    assert packed is not tree and packed["series"] is not tree["series"]
    assert json.dumps(_plain(tree)) == json.dumps(_plain(before))
    assert packed["xAxis"] is tree["xAxis"] and packed["figsize"] is tree["figsize"]
    small = make_tree()
    assert pack_tree(small) is small
    kinds = {s["name"]: s["data"].get("__lumeplot_packed__") if isinstance(s["data"], dict) else None for s in packed["series"]}
    assert kinds["texts"] is None and kinds["booleans stay booleans"] is None and kinds["ragged rows"] is None
    assert kinds["point items"] == "records" and kinds["floats with gaps"] == "vector"
    assert kinds["array of rows"] == "rows" and kinds["cells"] is None


def test_the_page_unpacks_every_array_to_the_values_of_the_tree(server, open_page, console_errors, make_tree):
    tree = _tree(make_tree)
    page = lumeplot_plot(tree, return_html=True, silent=True)
    driver = open_page(page)
    shown = driver.execute_script("return JSON.stringify(option.series.map(function (s) { return s.data; }))")
    for (name, data), got in zip(CASES.items(), json.loads(shown)):
        expected = _plain(data)
        if name == "beyond 53 bits":  # a browser holds every number as a double
            expected, got = [float(v) for v in expected], [float(v) for v in got]
        if name == "items with integers beyond any double":  # the browser reads them as Infinity
            expected = [{"value": [item["value"][0], None]} for item in expected]
        assert got == expected, name
    assert console_errors(driver) == []


def test_the_popup_receives_the_unpacked_option(server, open_page, console_errors, make_tree):
    points = [{"value": [float(a), float(b)], "name": "</script><b>`${x}`\\"} for a, b in rng.normal(size=(N, 2))]
    tree = make_tree(
        toolbox={"show": True, "popup": True, "feature": {}},
        xAxis=[{"type": "value"}],
        series=[{"type": "scatter", "name": "</script><i>", "data": points}],
    )
    page = lumeplot_plot(tree, return_html=True, silent=True)
    # a packed option is written into the page once: the pop-up hands it on
    assert INNER_OPTION_MARK in page
    driver = open_page(page)
    driver.execute_script("myChart.getOption().toolbox[0].feature.myPopup.onclick()")
    inner = WebDriverWait(driver, 60).until(
        lambda d: d.execute_script(
            "var f = document.querySelector('iframe'); var w = f && f.contentWindow;"
            "return w && w.myChart && w.document.querySelector('canvas') ? JSON.stringify(w.option.series[0]) : null;"
        )
    )
    inner = json.loads(inner)
    assert inner["data"] == points and inner["name"] == "</script><i>"
    assert driver.execute_script("return document.querySelector('iframe').contentWindow.document.querySelector('b')") is None
    assert console_errors(driver) == []


_UNSIGNED_BIG = np.arange(N, dtype=np.uint64) + np.uint64(2**63)


@pytest.mark.parametrize(
    "columns, opacity",
    [
        ([rng.normal(size=N), rng.normal(size=N)], np.full(N, 0.8)),
        ([rng.normal(size=N).astype(np.float32), np.arange(N)], rng.uniform(size=N)),
        ([np.arange(N, dtype=np.int8) % 100, np.arange(N, dtype=np.uint32) * 7, np.r_[np.nan, np.ones(N - 1)]],
         np.arange(N) % 3),
        ([np.full(N, np.inf), np.arange(N) * 1_000_003.0], rng.uniform(size=N).astype(np.float32)),
        ([np.arange(N, dtype=np.int64) + 2**60, np.zeros(N)], np.full(N, 1.0)),
    ],
    ids=["doubles", "float32 beside integers", "small integer types and a gap", "infinities and large whole numbers",
         "beyond 53 bits"],
)
def test_point_items_pack_from_their_columns_as_from_the_items(columns, opacity):
    items = PointItems(columns, opacity).items()
    assert packed_point_items(columns, opacity) == pack_tree([items])[0]


@pytest.mark.parametrize(
    "columns, opacity",
    [
        ([np.arange(PACK_MIN - 1.0), np.arange(PACK_MIN - 1.0)], np.full(PACK_MIN - 1, 0.8)),
        ([_UNSIGNED_BIG, np.zeros(N)], np.full(N, 0.8)),
        ([np.arange(N) % 2 == 0, np.zeros(N)], np.full(N, 0.8)),
        ([np.zeros(N), np.zeros(N)], np.arange(N) % 2 == 0),
    ],
    ids=["too few to pack", "unsigned beyond int64", "boolean column", "boolean opacity"],
)
def test_point_items_that_do_not_pack_that_way_are_left_to_their_items(columns, opacity):
    assert packed_point_items(columns, opacity) is None


def _decoded(record):
    """The values a packed vector or constant record stands for."""
    if record["__lumeplot_packed__"] == "constant":
        return np.full(record["n"], record["value"])
    return np.frombuffer(base64.b64decode(record["data"]), dtype="<" + record["dtype"])


_HALVES = np.arange(N) * 0.5 - 300


@pytest.mark.parametrize(
    "values, code",
    [
        (rng.normal(size=N), "f8"),
        (_HALVES, "f4"),
        (np.r_[_HALVES[:-3], np.nan, np.inf, -np.inf], "f4"),
        (np.r_[rng.normal(size=N - 2), np.nan, -np.inf], "f8"),
        (rng.normal(size=N).astype(np.float32), "f4"),
        (rng.normal(size=N).astype(">f8"), "f8"),
        (np.arange(N) * 1.0 - 40_000, "i4"),
        (np.r_[np.arange(N - 1.0), np.nan], "f4"),
        (np.r_[np.arange(N - 1.0), 0.5], "f4"),
        (np.r_[_HALVES[:-1], 0.1], "f8"),
    ],
    ids=["doubles", "float32-exact", "float32-exact with gaps", "doubles with gaps", "float32", "big-endian doubles",
         "whole numbers", "whole numbers and a gap", "whole numbers but the last", "float32-exact but the last"],
)
def test_a_packed_array_holds_its_values_in_the_smallest_exact_type(values, code):
    record = pack_tree([values])[0]
    assert record["dtype"] == code
    decoded = _decoded(record)
    assert np.array_equal(decoded.astype(np.float64), values.astype(np.float64), equal_nan=True)


def test_a_value_beyond_float32_warns_of_the_overflow_as_the_cast_of_the_array_does():
    # The first values alone show that no float32 holds them: the cast of the whole still runs.
    values = np.r_[rng.normal(size=N - 1), 1e300]
    with pytest.warns(RuntimeWarning, match="overflow"):
        record = pack_tree([values])[0]
    assert record["dtype"] == "f8"
    assert np.array_equal(_decoded(record), values)


def test_the_columns_of_an_array_of_rows_pack_each_as_a_column_would():
    table = np.column_stack([rng.normal(size=N), _HALVES, np.r_[np.nan, _HALVES[1:]], np.arange(N) % 7])
    record = pack_tree([table])[0]
    assert record["__lumeplot_packed__"] == "rows" and record["n"] == N
    for column, packed in zip(table.T, record["columns"]):
        assert packed == pack_tree([column.copy()])[0]
        assert np.array_equal(_decoded(packed).astype(np.float64), column, equal_nan=True)


class _Mapping(dict):
    """A mapping of a type of its own, which marshal does not write."""


def _point_items(n=N, opacity=0.8):
    """The items of a scatter chart of n points, as its rendered tree holds them."""
    return lumeplot.scatterplot(rng.normal(size=n), rng.normal(size=n), opacity=opacity).render()["series"][0]["data"]


def _edited(items, index, edit):
    edit(items[index])
    return items


_SHARED = 0.25

_ALIKE_ITEMS = [
    (_point_items(), True),
    (_point_items(opacity=rng.uniform(size=N)), True),
    ([{"value": [_ODD_NAN, -0.0], "itemStyle": {"opacity": math.nan}}]
     + [{"value": [v, 5e-324], "itemStyle": {"opacity": math.inf}} for v in _DOUBLES], True),
    ([{"a": float(i), "b": [0.5, float(i), -1.5], "c": {"d": {"e": float(-i)}}} for i in range(N)], True),
    ([{"välue": float(i), "k" * 300: [float(i)]} for i in range(N)], True),
    (_edited(_point_items(), 700, lambda item: item.__setitem__("extra", 1.0)), False),
    (_edited(_point_items(), 700, lambda item: item["itemStyle"].__setitem__("color", 1.0)), False),
    (_edited(_point_items(), N - 1, lambda item: item["value"].append(1.0)), False),
    (_edited(_point_items(), 300, lambda item: item["value"].__setitem__(1, 2)), False),
    (_edited(_point_items(), 300, lambda item: item["value"].__setitem__(1, _Float(2.0))), False),
    (_edited(_point_items(), 300, lambda item: item["itemStyle"].__setitem__("opacity", 0.5)), False),
    (_edited(_point_items(), 300, lambda item: item["itemStyle"].__setitem__("opacity", 1)), False),
    (_edited(_point_items(), 300, lambda item: item.update(value=tuple(item["value"]))), False),
    (_edited(_point_items(), 300, lambda item: item.update(itemStyle=_Mapping(item["itemStyle"]))), False),
    (_edited(_point_items(), 300, lambda item: item.update(value=item["value"] * 1)), True),
    ([{"b": 2.0, "a": 1.0} if i % 2 else {"a": 1.0, "b": 2.0} for i in range(N)], False),
    ([{"value": [float(i), _SHARED]} for i in range(N)], True),
    ([{"value": [float(i), _SHARED if i in (0, 500) else float(i)]} for i in range(N)], False),
    ([{"value": [float(i), 1.0], "name": "n"} for i in range(N)], False),
    ([{"value": [float(i), 1.0], "label": {}} for i in range(N)], False),
    ([{"value": [1.0, 2.0]}] * N, False),
]


@pytest.mark.parametrize(
    "items, read_written",
    _ALIKE_ITEMS,
    ids=["point items", "point items of their own opacities", "odd values", "nested fields", "keys of any text",
         "an item with a key added", "a style with a key added", "the last row longer", "an integer in a row",
         "a float subclass in a row", "an opacity of an item's own among shared ones",
         "an integer opacity, written as long as the shared one", "a tuple row",
         "a mapping subclass", "a row replaced by an equal list", "keys in another order",
         "a number every item shares", "a number two items share", "a text field", "an empty mapping",
         "one item throughout"],
)
def test_items_read_from_their_written_form_pack_as_field_by_field(items, read_written):
    # However the items are read, the record is the one of reading them field by field, and an
    # item changed in place (a key added, a kind changed) still leaves them as it found them.
    assert (page_data._written_records(items) is not None) == read_written
    expected = page_data._pack(items, lists_of_rows=False)
    got = pack_tree([items])[0]
    assert json.dumps(got, default=lambda array: array.tolist()) == json.dumps(
        items if expected is None else expected, default=lambda array: array.tolist())


def test_a_key_added_to_one_point_of_a_rendered_chart_reaches_its_page():
    tree = lumeplot.scatterplot(rng.normal(size=N), rng.normal(size=N)).render()
    tree["series"][0]["data"][5]["symbolSize"] = 20
    tree["series"][0]["data"][9]["itemStyle"]["color"] = "red"
    page = lumeplot_plot(tree, return_html=True, silent=True)
    assert '"symbolSize":20' in page and '"color":"red"' in page
