import gc

import pytest

from vantor.utils import collector
from vantor.utils.collector import collector_paused


@pytest.fixture(autouse=True)
def _no_frozen_objects_seen(monkeypatch):
    # Each test starts as a process that has not yet seen objects a caller froze.
    monkeypatch.setattr(collector, "_caller_froze", [False])


@pytest.mark.parametrize("enabled", [True, False])
def test_collector_state_comes_back_after_the_block_even_when_it_raises(enabled):
    was = gc.isenabled()
    (gc.enable if enabled else gc.disable)()
    try:
        with pytest.raises(KeyError):
            with collector_paused():
                assert not gc.isenabled()
                raise KeyError("inside")
        assert gc.isenabled() is enabled
    finally:
        (gc.enable if was else gc.disable)()


class _Node:
    pass


def _generation_of(obj):
    return next(g for g in range(3) if any(o is obj for o in gc.get_objects(generation=g)))


def test_objects_made_in_the_block_wait_in_the_oldest_generation_and_cycles_are_still_freed():
    was = gc.isenabled()
    gc.enable()
    # Python 3.12 starts with objects of its own frozen; frozen objects are never thawed by the
    # block, so there the objects made in it stay where the collector put them.
    frozen = gc.get_freeze_count()
    try:
        with collector_paused():
            kept = _Node()
            cycle = _Node()
            cycle.me = cycle
        assert (_generation_of(kept) == 2) is not bool(frozen) and gc.isenabled()
        assert gc.get_freeze_count() == frozen
        collected = []
        import weakref

        probe = weakref.ref(cycle, collected.append)
        del cycle
        gc.collect()
        assert probe() is None and collected
    finally:
        (gc.enable if was else gc.disable)()


def test_objects_the_caller_froze_stay_frozen_and_are_counted_once(monkeypatch):
    was = gc.isenabled()
    gc.enable()
    held = _Node()
    gc.freeze()
    counted = []
    count = gc.get_freeze_count
    # Counting walks every frozen object: a large frozen heap makes each count milliseconds.
    monkeypatch.setattr(gc, "get_freeze_count", lambda: counted.append(1) or count())
    try:
        for _ in range(3):
            with collector_paused():
                made = _Node()
        # Frozen objects that others free meanwhile leave the count, so the caller's own object is
        # looked for: frozen, it is in none of the three generations.
        with pytest.raises(StopIteration):
            _generation_of(held)
        assert made is not None and gc.isenabled() and len(counted) == 1
    finally:
        gc.unfreeze()
        (gc.enable if was else gc.disable)()


_FRESH_PROCESS = """
import gc, sys
if {caller_freezes}:
    gc.freeze()
from {module} import {pause} as pause, _caller_froze
with pause():
    made = [[] for _ in range(1000)]
frozen = gc.get_freeze_count()
print(_caller_froze[0], frozen > 0, id(sys.modules) in map(id, gc.get_objects()))
"""


@pytest.mark.parametrize("module, pause", [("vantor.utils.collector", "collector_paused"),
                                           ("lumeplot.plot.utils", "_collector_paused")])
@pytest.mark.parametrize("caller_freezes", [False, True])
def test_only_what_the_caller_froze_stops_the_move_to_the_oldest_generation(module, pause,
                                                                            caller_freezes):
    # Python 3.12 starts with some of its own objects frozen: they must not read as a caller's
    # freeze, or the move would be left out in every process there. A caller's own freeze stays.
    import subprocess
    import sys

    code = _FRESH_PROCESS.format(caller_freezes=caller_freezes, module=module, pause=pause)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    seen, still_frozen, module_table_in_a_generation = out.stdout.split()
    expected = ["True", "True", "False"] if caller_freezes else ["False", "False", "True"]
    assert [seen, still_frozen, module_table_in_a_generation] == expected
