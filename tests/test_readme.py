"""The README's Python blocks run as a reader pastes them: in order, into one namespace."""

import pathlib
import re

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"


def python_blocks(text):
    """The bodies of the fenced blocks marked python, in order."""
    return re.findall(r"^```python\n(.*?)^```$", text, flags=re.S | re.M)


def test_readme_python_blocks_run(mlflow_home, tmp_path, monkeypatch):
    from lumeplot.render import renderer
    from lumeplot.render.local_server.base import LocalServer

    # The hub's panels would start the local chart server; the blocks are checked, not served.
    # The port they note for it goes with the test, or later pages would call a server that
    # never started.
    monkeypatch.setattr(LocalServer, "run", lambda self: None)
    monkeypatch.setattr(renderer, "port", renderer.port)
    monkeypatch.chdir(tmp_path)
    blocks = python_blocks(README.read_text(encoding="utf-8"))
    assert blocks
    namespace = {"__name__": "__readme__"}
    for number, block in enumerate(blocks, start=1):
        exec(compile(block, f"README.md python block {number}", "exec"), namespace)
    # What the tour says it leaves behind.
    assert (tmp_path / "pfi.html").is_file()
    assert namespace["model"].name == "XGB-1" and namespace["pipe"].model_zoo.list_model_names() == ["simu-xgb"]
