"""A pool the package cannot bound is said so, naming its library, and the call still runs."""

import pytest

from vantor.utils import thread_pools, threads
from vantor.utils.toolkit_warnings import VantorWarning


class _Pool:
    internal_api = "openmp"
    threading_layer = None

    def __init__(self, filepath, width, fails=False):
        self.filepath, self.num_threads, self.fails = filepath, width, fails

    def set_num_threads(self, width):
        if self.fails:
            raise OSError("symbol not found")
        self.num_threads = width


def _listing(monkeypatch, make):
    monkeypatch.setattr(thread_pools, "_listed_pools", (None, []))
    import threadpoolctl

    monkeypatch.setattr(threadpoolctl, "ThreadpoolController", make)


def test_a_pool_that_refuses_its_width_is_named_and_the_others_are_bounded(monkeypatch):
    stuck, good = _Pool("/lib/libstuck.so", 8, fails=True), _Pool("/lib/libgomp.so", 8)
    _listing(monkeypatch, lambda: type("Controller", (), {"lib_controllers": [stuck, good]})())
    with pytest.warns(VantorWarning, match=r"openmp pool of /lib/libstuck\.so .*OSError: symbol not found"):
        with threads.bounded_threads(2) as limit:
            assert limit == 2 and good.num_threads == 2 and stuck.num_threads == 8
    assert good.num_threads == 8


def test_pools_that_cannot_be_listed_are_named_and_the_block_still_runs(monkeypatch):
    def broken():
        raise RuntimeError("cannot read the loaded libraries")

    _listing(monkeypatch, broken)
    with pytest.warns(VantorWarning, match="threadpoolctl could not list .*cannot read the loaded libraries"):
        with threads.bounded_threads(3) as limit:
            assert limit == 3 and threads.thread_count() == 3
