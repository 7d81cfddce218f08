"""Screen size of the browser page and the output captures of the panels."""

import contextlib
import io
import time
import traceback

_DEFAULT_SCREEN = {"height": 800, "width": 1000}
_ATTEMPTS = 10


def get_screen_size():
    """The browser screen size that the chart page reported to the local server.

    Shows an empty chart (which loads the chart scripts and starts the server), then reads the
    shared resource "screen_size" up to ten times, one second apart.

    Returns
    -------
    dict
        {"height": ..., "width": ...} in pixels as the page posted it, or a new copy of the
        default {"height": 800, "width": 1000} when nothing arrived.
    """
    import lumeplot
    from lumeplot.render.local_server.utils import get_resource

    lumeplot.render_init()
    attempts = 0
    while attempts < _ATTEMPTS:
        try:
            return get_resource("screen_size")
        except Exception:
            time.sleep(1)
            attempts += 1
    return dict(_DEFAULT_SCREEN)


@contextlib.contextmanager
def captured(output=None):
    """Capture what a block prints, in one of two ways.

    Without `output` the block's prints are swallowed and its errors pass to the caller (the
    registry look-ups behind the selects). With an output widget the block displays into it,
    and an error is written into that widget as a traceback and absorbed (chart areas); this
    holds alike in a kernel and without one.
    """
    if output is None:
        with contextlib.redirect_stdout(io.StringIO()):
            yield None
        return
    with output:
        try:
            yield output
        except Exception:
            output.append_stderr(traceback.format_exc())
