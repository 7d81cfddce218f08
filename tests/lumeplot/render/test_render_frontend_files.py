import os

import pytest

from lumeplot.render import renderer

OWN_FILES = [
    "js/utils.js",
    "js/echarts_general_plugin.js",
    "js/echarts_plugin.js",
    "js/echarts_inner_plugin.js",
    "css/inner_html.css",
]
# The inner page stands inside a template literal of the full page, so its
# files may hold nothing that ends the literal, opens a substitution, starts
# an escape or closes the script element.
FORBIDDEN = ["\\", "`", "${", "</script"]


@pytest.mark.parametrize("name", OWN_FILES)
def test_own_frontend_files_are_safe_inside_the_inner_page(name):
    with open(os.path.join(renderer._FRONTEND, name), encoding="utf-8") as handle:
        text = handle.read()
    assert text.endswith("\n")
    found = [mark for mark in FORBIDDEN if mark in text.lower()]
    assert found == []


@pytest.mark.parametrize(
    "name", ["utils.js", "echarts_general_plugin.js", "echarts_plugin.js", "echarts_inner_plugin.js"]
)
def test_plugin_scripts_parse(name, tmp_path):
    node = __import__("shutil").which("node")
    if node is None:
        pytest.skip("node is not installed; the browser tests cover these files")
    import subprocess

    path = os.path.join(renderer._FRONTEND, "js", name)
    result = subprocess.run([node, "--check", path], capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
