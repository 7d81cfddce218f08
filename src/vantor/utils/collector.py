"""Heavy imports with the cyclic garbage collector paused."""

import contextlib
import gc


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
    the caller froze stay frozen (the move is then left out).
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            if not gc.get_freeze_count():
                gc.freeze()
                gc.unfreeze()
            gc.enable()
