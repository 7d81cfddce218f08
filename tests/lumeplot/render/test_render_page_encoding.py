import json

import numpy as np

from lumeplot.render.frontend import html_template
from lumeplot.render.renderer import _page_json


def test_numpy_values_are_encoded_like_plain_ones():
    tree = {
        "data": np.array([[1.5, 2.0], [3.0, 4.25]]),
        "ints": np.arange(3, dtype=np.int32),
        "column": np.array([[1, 2], [3, 4]])[:, 1],  # not contiguous
        "texts": np.array(["a", None], dtype=object),
        "scalars": [np.float32(0.5), np.int64(7), np.bool_(True)],
        1: "int key",
    }
    assert json.loads(_page_json(tree)) == {
        "data": [[1.5, 2.0], [3.0, 4.25]],
        "ints": [0, 1, 2],
        "column": [2, 4],
        "texts": ["a", None],
        "scalars": [0.5, 7, True],
        "1": "int key",
    }


def test_no_raw_less_than_sign_and_missing_numbers_become_null():
    text = _page_json({"name": "</script><b>", "values": np.array([np.nan, 1.0, np.inf])})
    assert "<" not in text
    assert json.loads(text) == {"name": "</script><b>", "values": [None, 1.0, None]}


def test_integers_beyond_64_bits_still_encode():
    assert json.loads(_page_json({"big": 2**70, "name": "<"})) == {"big": 2**70, "name": "<"}


def test_wide_characters_are_escaped_so_the_page_stays_ascii():
    text = _page_json({"name": "caf\u00e9 \u56fd \U0001f600 \u2028"})
    assert text.isascii() and json.loads(text) == {"name": "caf\u00e9 \u56fd \U0001f600 \u2028"}
    assert html_template.ascii_only("{\u5357\u6d77:1}") == "{\\u5357\\u6d77:1}"


def test_offline_libraries_are_read_once_and_inlined_as_ascii(monkeypatch):
    html_template._inline_cache.clear()
    reads = []
    real = html_template._read_library
    monkeypatch.setattr(html_template, "_read_library", lambda path: reads.append(path) or real(path))
    first = html_template.get_html_prefix("c", None, "1px", "1px")
    second = html_template.get_html_prefix("c", None, "1px", "1px")
    assert first == second and first.isascii() and len(reads) == len(set(reads)) == len(html_template.LIBRARIES)


def test_a_changed_library_file_is_carried_anew(tmp_path, monkeypatch):
    for _, _, name, _ in html_template.LIBRARIES:
        (tmp_path / name).write_text(f"var {name.split('.')[0].replace('-', '_')} = 1;", encoding="utf-8")
    monkeypatch.setattr(html_template, "_JS_DIR", str(tmp_path))
    monkeypatch.setattr(html_template, "_inline_cache", {})
    first = html_template.get_html_prefix("c", None, "1px", "1px")
    assert "var echarts = 1;" in first and first == html_template.get_html_prefix("c", None, "1px", "1px")
    (tmp_path / "echarts.min.js").write_text("var echarts = 22;", encoding="utf-8")  # another size
    changed = html_template.get_html_prefix("c", None, "1px", "1px")
    assert "var echarts = 22;" in changed and "var echarts = 1;" not in changed
    assert changed == first.replace("var echarts = 1;", "var echarts = 22;")
    # A page of some libraries and then of all carries each set's own.
    only = html_template.library_scripts(["echarts_gl.min.js".replace("_", "-")])
    assert "echarts_gl" in only and "var echarts = 22;" not in only
    assert html_template.library_scripts() in changed
