"""Giving the memory that a large piece of work freed back to the system.

The allocators keep what is freed for later use: glibc's malloc keeps the pages of freed blocks
below the top of its heap and in the arenas of other threads (OpenMP's, Arrow's), and Arrow's
pool keeps its freed pages too. A test run or a registration frees its working copies of a
whole split at its end; unless they go back, the process stays that much larger, and the next
step's working copies come on top of them. `release_free_memory()` gives them back: nothing
that is in use moves, and what is allocated later is allocated as before.
"""

import ctypes
import sys

_UNSET = object()
_trim = _UNSET


def _malloc_trim():
    """glibc's ``malloc_trim``, or None where the C library has none."""
    global _trim
    if _trim is _UNSET:
        _trim = None
        if sys.platform.startswith("linux"):
            try:
                _trim = ctypes.CDLL(None).malloc_trim
            except (AttributeError, OSError):  # another C library (musl)
                pass
            else:
                _trim.argtypes, _trim.restype = [ctypes.c_size_t], ctypes.c_int
    return _trim


def release_free_memory():
    """Return the free pages that glibc's malloc and Arrow's pool (when loaded) keep to the system.

    A fraction of a millisecond in a process of a few hundred megabytes.
    """
    trim = _malloc_trim()
    if trim is not None:
        trim(0)
    arrow = sys.modules.get("pyarrow")
    if arrow is not None:
        try:
            arrow.default_memory_pool().release_unused()
        except Exception:  # a pool without the call: it keeps its pages
            pass
