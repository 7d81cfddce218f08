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
