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


@pytest.fixture
def drawn(monkeypatch):
    """The package's bar on tqdm's widget bar, and the widgets it put on the page."""
    import tqdm.notebook

    from vantor.utils import progress_bars

    shown = []
    monkeypatch.setattr(tqdm.notebook, "_display", shown.append)
    monkeypatch.delenv("TQDM_DISABLE", raising=False)
    return progress_bars.package_bar(tqdm.notebook.tqdm), shown


# The transient bars' delay is set per case so that no case hangs on the machine's speed: work
# that cannot reach its delay (an hour), and work that has outlasted it (a sleep past it).
@pytest.mark.parametrize("kwargs, delay, work, shows", [
    ({"leave": False}, 3600.0, 0.0, False),          # closed before a page could draw it
    ({"leave": False}, 0.01, 0.05, True),            # long work: shown once it has run a while
    ({"leave": False, "delay": 0}, 3600.0, 0.0, True),   # a delay of its own holds
    ({}, 3600.0, 0.0, True),                         # a bar that stays shows at once
])
def test_a_widget_bar_that_leaves_nothing_shows_only_for_work_that_lasts(drawn, monkeypatch, kwargs, delay, work,
                                                                         shows):
    import time

    from vantor.utils import progress_bars

    monkeypatch.setattr(progress_bars, "TRANSIENT_DELAY", delay)
    bar_class, shown = drawn
    bar = bar_class(total=2, mininterval=0, **kwargs)
    bar.update()
    time.sleep(work)
    bar.update()
    bar.close()
    assert (len(shown) == 1) is shows
    assert bar.n == 2


def test_a_terminal_bar_that_leaves_nothing_shows_at_once(capsys, monkeypatch):
    import tqdm.std

    from vantor.utils import progress_bars

    monkeypatch.delenv("TQDM_DISABLE", raising=False)
    bar = progress_bars.package_bar(tqdm.std.tqdm)(total=2, desc="Counting", leave=False)
    bar.update(2)
    bar.close()
    assert "Counting" in capsys.readouterr().err
