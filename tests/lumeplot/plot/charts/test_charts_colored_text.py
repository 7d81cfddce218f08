import re

import IPython.display
import numpy as np
import pytest

from lumeplot.plot.charts.other_widget import colored_text


def _body(fragment):
    return fragment.split("</style>", 1)[1]


def _classes(fragment):
    return [int(k) for k in re.findall(r"span_color-(\d+)'>", _body(fragment))]


def test_style_block_and_the_base_bin():
    fragment = colored_text("train test", ["train", "test"], np.array([0.0, 0.9]), silent=True)
    style = fragment.split("</style>")[0]
    assert style.count(".span_color-") == 256 and ".span_color-256 {" in style and ".span_color-0 " not in style
    assert style.startswith("<style>\n        .span_color-1 {\n          background-color: #")
    assert _body(fragment) == "train <span class='span_color-243'>test</span>"


def test_only_the_strongest_keep_their_colour():
    fragment = colored_text("a b c d", ["a", "b", "c", "d"], np.array([0.9, 0.5, 0.1, -0.95]), top_n_colored=2, silent=True)
    assert _classes(fragment) == [243, 192, 7]
    unchanged = colored_text("a b c d", ["a", "b", "c", "d"], np.array([0.9, 0.5, 0.1, -0.95]), top_n_colored=4, silent=True)
    assert _classes(unchanged) == [243, 192, 141, 7]


@pytest.mark.parametrize("value, klass", [(-2.0, 0), (1.0, 256), (5.0, 256), (np.nan, 256)])
def test_ends_of_the_scale(value, klass):
    assert _classes(colored_text("word", ["word"], np.array([value]), silent=True)) == [klass]


def test_repeated_tokens_and_case():
    fragment = colored_text("Test and test", ["test", "test"], np.array([0.9, 0.5]), silent=True)
    assert _body(fragment) == "<span class='span_color-243'>Test</span> and <span class='span_color-192'>test</span>"
    nested = colored_text("The cat", ["The", "the"], np.array([0.9, 0.5]), silent=True)
    assert _body(nested) == "<span class='span_color-243'><span class='span_color-192'>The</span></span> cat"
    assert _body(colored_text("abc", ["zzz"], np.array([0.9]), silent=True)) == "abc"
    with pytest.raises(IndexError, match="'abc'"):
        colored_text("abc", ["abc", "abc"], np.array([0.9, 0.9]), silent=True)


def test_text_and_tokens_are_escaped_and_markup_is_never_matched():
    fragment = colored_text("<b>x</b> a+b span", ["a+b", "span", "class"], np.array([0.9, 0.9, 0.9]), silent=True)
    body = _body(fragment)
    assert "<b>" not in body and "&lt;b&gt;x&lt;/b&gt;" in body
    assert "<span class='span_color-243'>a+b</span>" in body
    # "span" is wrapped where the text has it, never inside the inserted tags; "class" only occurs in markup
    assert body.endswith("<span class='span_color-243'>span</span>") and body.count("<span") == 2
    amp = colored_text("R&D team", ["R&D"], np.array([0.9]), silent=True)
    assert _body(amp) == "<span class='span_color-243'>R&amp;D</span> team"


def test_shown_unless_silent(monkeypatch):
    shown = []
    monkeypatch.setattr(IPython.display, "display", shown.append)
    fragment = colored_text("a", ["a"], np.array([0.5]))
    assert len(shown) == 1 and shown[0].data == fragment
    assert colored_text("a", ["a"], np.array([0.5]), silent=True) == fragment and len(shown) == 1
