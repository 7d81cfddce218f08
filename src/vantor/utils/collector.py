"""Heavy imports with the cyclic garbage collector paused."""

import contextlib
import gc


@contextlib.contextmanager
def collector_paused():
    """Pause the cyclic garbage collector while a block of heavy imports runs.

    Importing PyTorch, scikit-learn or MLflow makes hundreds of thousands of objects that live as
    long as the process; the collector's passes during such an import walk the growing heap again
    and again, about a second in all. Nothing is lost: the objects stay tracked, and the passes
    after the block see them as usual. A collector the caller switched off stays off.
    """
    enabled = gc.isenabled()
    gc.disable()
    try:
        yield
    finally:
        if enabled:
            gc.enable()
