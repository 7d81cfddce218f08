"""Heavy imports with the cyclic garbage collector paused."""

import contextlib
import gc
import sys


# Whether objects the caller froze were seen: the count is not asked for again.
_caller_froze = [False]


def _frozen_by_the_caller():
    # Python 3.12 starts with a few hundred of its own tuples frozen, which are nobody's to keep;
    # a caller's gc.freeze() freezes every tracked object, the interpreter's module table too,
    # which is then in none of the three generations.
    return id(sys.modules) not in map(id, gc.get_objects())


@contextlib.contextmanager
def collector_paused():
    """Pause the cyclic garbage collector while a block of heavy imports runs.

    Importing PyTorch, scikit-learn or MLflow makes hundreds of thousands of objects that live as
    long as the process; the collector's passes during such an import walk the growing heap again
    and again, about a second in all. Nothing is lost: the objects stay tracked. Left in the
    youngest generation, they would all be walked by the first pass after the block and again by
    the next pass of the middle generation (most of a second after three such imports);
    freezing and unfreezing moves them to the oldest generation in one step, where only the
    collector's full passes see them. A collector the caller switched off stays off, and objects
    the caller froze stay frozen (the move is then left out, in this process from then on:
    counting the frozen objects walks every one of them, milliseconds in a large frozen heap).
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            if not _caller_froze[0]:
                if gc.get_freeze_count() and _frozen_by_the_caller():
                    _caller_froze[0] = True
                else:
                    gc.freeze()
                    gc.unfreeze()
            gc.enable()
