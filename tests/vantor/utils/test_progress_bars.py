"""The package's progress bars keep a Ctrl-C landing in their finalizer, and tqdm's own bars, the
caller's, are left as they were."""

import ast
import pathlib
import subprocess
import sys

import pytest

from vantor.utils.interrupts import raising_deferred
from vantor.utils.progress_bars import tqdm

SRC = pathlib.Path(__file__).resolve().parents[3] / "src"


def test_an_interrupt_landing_as_a_bar_is_freed_stops_the_fit(monkeypatch):
    ignored, closes = [], []
    bar = tqdm(total=3, disable=True)

    def interrupted_close():
        closes.append(True)
        raise KeyboardInterrupt

    bar.close = interrupted_close  # as if the Ctrl-C came while the bar closed
    monkeypatch.setattr(sys, "unraisablehook", ignored.append)
    with pytest.raises(KeyboardInterrupt):
        with raising_deferred():
            del bar
    assert closes == [True] and ignored == []


def test_the_libraries_bars_keep_their_own_finalizer():
    code = ("import tqdm.std, tqdm.auto; own = tqdm.std.tqdm.__del__\n"
            "import vantor, vantor.models, vantor.models.base, vantor.models.glmtree.glmtreeboost\n"
            "print(tqdm.std.tqdm.__del__ is own, tqdm.auto.tqdm.__del__ is own)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["True", "True"]


def test_every_bar_of_the_package_is_its_own():
    importers = []
    for path in SRC.rglob("*.py"):
        for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
            names = ([alias.name for alias in node.names] if isinstance(node, ast.Import)
                     else [node.module or ""] if isinstance(node, ast.ImportFrom) else [])
            if any(name == "tqdm" or name.startswith("tqdm.") for name in names):
                importers.append(path.relative_to(SRC).as_posix())
    assert importers == ["vantor/utils/progress_bars.py"]
