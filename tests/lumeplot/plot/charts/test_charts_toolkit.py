import datetime

import numpy as np
import pandas as pd
import pytest

from lumeplot.plot.charts.utils import (
    ColorSetter,
    StyleSetter,
    check_input,
    get_unique_label,
    initialize_label,
    initialize_opacity,
)
from lumeplot.plot.config import DEFAULT_OPACITY_PALETTE, DEFAULT_QUALITATIVE_PALETTE


def test_check_input_shapes_of_the_result():
    numbers = np.array([1.0, 2.0])
    assert check_input([numbers]) is numbers
    converted = check_input([[1, 2], pd.Series(["a", None]), None, "text"])
    assert isinstance(converted, list) and len(converted) == 4
    assert converted[0].dtype.kind == "i" and converted[0].tolist() == [1, 2]
    assert converted[1].dtype == object and converted[1][0] == "a" and np.isnan(converted[1][1])
    assert converted[2] is None and converted[3] == "text"
    assert check_input([]) == []


def test_check_input_writes_dates_as_text():
    stamps = np.array(["2024-01-02", "2024-01-03T04:05:06", "NaT"], dtype="datetime64[s]")
    out = check_input([stamps])
    assert out[:2].tolist() == ["2024-01-02", "2024-01-03 04:05:06"]
    assert np.isnan(out[2])
    plain = check_input([[datetime.datetime(2020, 5, 1), datetime.datetime(2020, 5, 1, 12)]])
    assert plain.tolist() == ["2020-05-01", "2020-05-01 12:00:00"]
    # two-dimensional text arrays cannot go through a Series and pass unchanged
    grid = np.array([["a", "b"], ["c", "d"]])
    assert check_input([grid]) is grid


@pytest.mark.parametrize(
    "texts",
    [
        np.full(5, "Serie 0"),
        np.array(["a", "b", "a"]),
        np.array(["a", "a ", "a"]),  # a trailing space is part of the text
        np.array(["a", "b", "b", "a"]),  # equal ends, unlike middle
        np.array(["only"]),
        np.array([], dtype="<U3"),
        np.full(4, b"raw"),
        np.array([b"x", b"x\x00y"]),
        np.full(3, "é✓"),
    ],
    ids=["one text", "two texts", "trailing space", "equal ends", "single", "empty", "bytes", "bytes with nul",
         "non-ascii"],
)
def test_check_input_turns_text_arrays_into_their_python_texts(texts):
    out = check_input([texts])
    assert out.dtype == object and out.shape == texts.shape
    expected = texts.astype(object).tolist()
    assert [(type(v), v) for v in out.tolist()] == [(type(v), v) for v in expected]


@pytest.mark.parametrize(
    "label, expected, without_name",
    [
        (None, ["Serie 0"] * 3, True),
        ("A", ["A"] * 3, False),
        ([1, 2, 2], ["1", "2", "2"], False),
        (np.array([1.0, 2.0, 3.0]), ["1.0", "2.0", "3.0"], False),
    ],
)
def test_initialize_label(label, expected, without_name):
    out, flag = initialize_label([10, 20, 30], label)
    assert out.tolist() == expected and flag is without_name


@pytest.mark.parametrize(
    "opacity, expected",
    [(0.5, [0.5] * 3), (None, [0.8] * 3), (1, [1.0] * 3), (True, [1.0] * 3)],
)
def test_initialize_opacity_expands_scalars(opacity, expected):
    out = initialize_opacity([1, 2, 3], opacity, 0.8)
    assert out.dtype == float and out.tolist() == expected


def test_initialize_opacity_keeps_per_point_values():
    values = [0.1, 0.2]
    assert initialize_opacity([1, 2], values, 0.8) is values


def test_get_unique_label_orders():
    labels = np.array(["b", "a", "b", "c"])
    assert get_unique_label(labels).tolist() == ["b", "a", "c"]
    assert get_unique_label(labels, ["c", "b", "a"]).tolist() == ["c", "b", "a"]
    for wrong in (["a", "b"], ["a", "b", "c", "d"]):
        with pytest.raises(ValueError, match="value of label_order should be match to label value"):
            get_unique_label(labels, wrong)


def test_color_setter_rules():
    default = ColorSetter(color=None, valid_length=11)
    assert [default.get_color(i) for i in range(11)] == DEFAULT_QUALITATIVE_PALETTE + ["#1f77b4"]
    assert ColorSetter(color="red", valid_length=3).get_color(2) == "red"
    assert ColorSetter(color=["r", "g"], valid_length=2).get_color(1) == "g"
    with pytest.raises(ValueError, match="Color list length must match unique labels"):
        ColorSetter(color=["r", "g"], valid_length=3).get_color(0)
    per_bar = ColorSetter(color=["r", "g"], valid_length=5, single_color=["x", "y", "z"])
    assert per_bar.get_color(label_idx=0, single_idx=2) == "z"


def test_box_colors():
    assert ColorSetter(color="red", valid_length=1).get_box_colors(0) == ("#ff0000b3", "#ff0000")
    assert ColorSetter(color=["red", "#00ff00"], valid_length=2).get_box_colors(1) == ("#00ff00b3", "#00ff00")
    assert ColorSetter(color=None, valid_length=1).get_box_colors(10) == (
        DEFAULT_OPACITY_PALETTE[0],
        DEFAULT_QUALITATIVE_PALETTE[0],
    )


TEXT = np.array(["a", "b"])
FLOATS = np.array([0.5, 1.5])


@pytest.mark.parametrize(
    "x, labels, width, multiple, expected",
    [
        (TEXT, ["p", "q", "r"], "50%", "dodge", ("", "0", "30%", True, {})),
        (TEXT, list("pqrs"), None, "dodge", ("", "0", "22%", True, {})),
        (TEXT, ["p"], None, "stack", ("total", "0", "80%", True, {})),
        (TEXT, ["p", "q"], None, "layer", ("", "-100%", "80%", True, {"opacity": 0.8})),
        (TEXT, ["p"], None, "layer", ("", "-100%", "80%", True, {})),
        (FLOATS, ["p"], None, "layer", ("", "-100%", "100%", False, {})),
        (np.array([1, 2]), ["p"], "40%", "other", ("", "0", "40%", True, {})),
    ],
)
def test_set_bar_style(x, labels, width, multiple, expected):
    assert StyleSetter().set_bar_style(x=x, unique_label=labels, bar_width=width, multiple=multiple) == expected


def test_get_kde_style():
    assert StyleSetter.get_kde_style(True, ["a", "b"]) == {"opacity": 0.8}
    assert StyleSetter.get_kde_style(True, ["a"]) == {}
    assert StyleSetter.get_kde_style(False, ["a", "b"]) is None


def test_collector_is_paused_only_during_the_call(monkeypatch):
    import gc

    from lumeplot.plot import utils
    from lumeplot.plot.charts.utils import without_gc_pauses

    monkeypatch.setattr(utils, "_caller_froze", [False])

    seen = []

    @without_gc_pauses
    def chart(fail):
        seen.append(gc.isenabled())
        if fail:
            raise ValueError("bad input")
        return "figure"

    assert chart(False) == "figure" and seen == [False] and gc.isenabled()
    with pytest.raises(ValueError):
        chart(True)
    assert gc.isenabled()
    gc.disable()
    try:
        chart(False)
        assert not gc.isenabled()  # a caller's own pause is kept
    finally:
        gc.enable()
    held = [object()]  # a tracked object the caller freezes
    gc.freeze()
    counted = []
    count = gc.get_freeze_count
    # Counting walks every frozen object, milliseconds in a large frozen heap: it is done once.
    monkeypatch.setattr(gc, "get_freeze_count", lambda: counted.append(1) or count())
    try:
        chart(False)
        chart(False)
        # so are the objects a caller froze (others may be freed meanwhile, so no count is compared)
        assert count() and not any(o is held for g in range(3) for o in gc.get_objects(generation=g))
        assert len(counted) == 1
    finally:
        gc.unfreeze()
