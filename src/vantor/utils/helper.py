"""Small helpers shared by the test facades, the metric registry and the registry listings, the
atomic file writes of models and preprocessing states, and the release of freed memory after a
test run or a registration.

The allocators keep what is freed for later use: glibc's malloc keeps the pages of freed blocks
below the top of its heap and in the arenas of other threads (OpenMP's, Arrow's), and Arrow's
pool keeps its freed pages too. A test run or a registration frees its working copies of a
whole split at its end; unless they go back, the process stays that much larger, and the next
step's working copies come on top of them. `release_free_memory()` gives them back (malloc's
once they come to `KEPT_FREE_BYTES`: a few megabytes stay for the next run): nothing that is in
use moves, and what is allocated later is allocated as before.
"""

import copy
import ctypes
import datetime
import functools
import json
import os
import sys
import tempfile

import numpy as np


def call_inputs():
    """The arguments of the call that asks, by its parameters' names in their order (a method's
    ``self`` or ``cls`` left out), with the defaults it was given: what its result records as
    its inputs. Ask before the body assigns to any parameter."""
    frame = sys._getframe(1)
    try:
        code = frame.f_code
        names = code.co_varnames[: code.co_argcount + code.co_kwonlyargcount]
        if names and names[0] in ("self", "cls"):
            names = names[1:]
        values = frame.f_locals
        return {name: values[name] for name in names}
    finally:
        del frame


def vt_lru_cache(*cargs, **ckwargs):
    """Memoise a method per instance.

    The arguments are those of :func:`functools.lru_cache` (``maxsize``, ``typed``). On the
    first call on an instance, a memoiser is built around the plain function, bound to the
    instance and stored as the instance attribute named like the method, so later calls reach
    it directly. Two instances never share a cached result, and the cache ends with its
    instance.

    An instance with a method ``_refresh_memos`` has it called before every memoised call, so
    it can drop its memos (`clear_memos`) when what its results were made from changed.

    A list given as an argument (or inside a tuple or list) is taken as the tuple of its
    items, and a mapping as a copy
    hashed by its content (`hash_list_dict`); an argument that still has no hash (an array, a
    frame) is refused before the method runs, with a TypeError naming it and the way on.
    """

    def decorator(func):
        @functools.wraps(func)
        def cache_factory(self, *args, **kwargs):
            memoised = functools.lru_cache(*cargs, **ckwargs)(func)
            bound = memoised.__get__(self, self.__class__)
            refresh = getattr(self, "_refresh_memos", None)
            if refresh is not None:
                bound = _refreshing(bound, refresh)
            bound = _keyed(bound, func.__get__(self, self.__class__))
            setattr(self, func.__name__, bound)
            return bound(*args, **kwargs)

        return cache_factory

    return decorator


def _memo_argument(value):
    if type(value) in (list, tuple):
        # A list, also one inside a tuple or list, is taken as the tuple of its items.
        return tuple(_memo_argument(item) if type(item) in (list, tuple) else item for item in value)
    if type(value) is dict:
        return hash_list_dict(copy.deepcopy(value))
    return value


def _refuse_unhashable(plain, args, kwargs):
    """A TypeError naming the first argument of the call that cannot key a memo."""
    import inspect

    try:
        given = inspect.signature(plain).bind_partial(*args, **kwargs).arguments
    except TypeError:
        given = dict(enumerate(args), **kwargs)
    for name, value in given.items():
        try:
            hash(value)
        except TypeError:
            raise TypeError(f"{plain.__name__}: the argument {name} is a {type(value).__name__}, which cannot key "
                            "its result: pass a tuple (or a list) of its values instead.") from None


def _keyed(bound, plain):
    @functools.wraps(bound)
    def memo(*args, **kwargs):
        args = tuple(_memo_argument(value) for value in args)
        kwargs = {name: _memo_argument(value) for name, value in kwargs.items()}
        try:
            hash((args, tuple(kwargs.values())))
        except TypeError:
            _refuse_unhashable(plain, args, kwargs)
            raise
        return bound(*args, **kwargs)

    memo.cache_clear = bound.cache_clear
    memo.cache_info = bound.cache_info
    memo.__self__ = bound.__self__
    return memo


def _refreshing(bound, refresh):
    edited = getattr(bound.__self__, "_edited_result", None)

    @functools.wraps(bound)
    def memo(*args, **kwargs):
        refresh()
        result = bound(*args, **kwargs)
        if edited is not None and edited(result):
            # A result changed after it was handed out is not served again: every memo is made anew.
            clear_memos(bound.__self__)
            result = bound(*args, **kwargs)
            edited(result)
        return result

    memo.cache_clear = bound.cache_clear
    memo.cache_info = bound.cache_info
    memo.__self__ = bound.__self__
    return memo


def is_memo_of(instance, value):
    """Whether `value` is a memo of `instance`'s `vt_lru_cache` methods."""
    return getattr(value, "__self__", None) is instance and hasattr(value, "cache_clear")


def _memos(instance, _is_memo=is_memo_of):
    # (The helper is bound at definition, as `forget_memos` binds this one.)
    return [(name, value) for name, value in vars(instance).items() if _is_memo(instance, value)]


def clear_memos(instance):
    """Empty every memo of `instance`'s `vt_lru_cache` methods; they stay in place and fill anew."""
    for _, value in _memos(instance):
        value.cache_clear()


def forget_memos(*instances, _memos=_memos):
    """Drop the results that `vt_lru_cache` methods memoised on each of `instances`.

    A memoiser refers to its instance (it is bound to it, and the instance is in every key), so
    an instance that is let go with results in its memo is freed, results and all, only when the
    cyclic garbage collector next runs; dropping the memo first frees them at once. A method
    called afterwards memoises afresh. (The helper is bound at definition: a finaliser may call
    this while the interpreter shuts down and module globals are gone.)
    """
    for instance in instances:
        for name, value in _memos(instance):
            value.cache_clear()
            del instance.__dict__[name]


def make_hash(param):
    """Hash lists, tuples and dicts by content; dicts hash alike whatever their key order.

    A list or tuple gives the tuple of its elements' hashes; a dict gives an integer; anything
    else gives its built-in hash.
    """
    if isinstance(param, (list, tuple)):
        return tuple(make_hash(item) for item in param)
    if isinstance(param, dict):
        hashed = copy.deepcopy(param)
        for key, value in hashed.items():
            hashed[key] = make_hash(value)
        return hash(tuple(frozenset(sorted(hashed.items()))))
    return hash(param)


def hash_list_dict(param):
    """Return ``param``, or for a list or dict a hashable copy equal to it."""

    class List(list):
        def __hash__(self):
            return hash(make_hash(self))

    class Dict(dict):
        def __hash__(self):
            return make_hash(self)

    if isinstance(param, list):
        param = List(param)
    if isinstance(param, dict):
        param = Dict(param)
    return param


def add_docs(docs):
    """Put ``docs`` ahead of the decorated function's docstring."""

    def decorator(func):
        func.__doc__ = docs if func.__doc__ is None else docs + func.__doc__
        return func

    return decorator


def safe_execute(value):
    """Return ``value`` instead of raising when the decorated call fails with an ``Exception``."""

    def decorator(func):
        def applicator(*args, **kwargs):
            try:
                return func(*args, **kwargs)
            except Exception:
                return value

        return applicator

    return decorator


def convert_timestamp_to_datetime(timestamp):
    """Format milliseconds since the epoch as local time, "%Y-%m-%d %H:%M:%S"."""
    moment = datetime.datetime.fromtimestamp(timestamp / 1000.0)
    return moment.strftime("%Y-%m-%d %H:%M:%S")


def clear_mlflow_run_system_tag(run):
    """Drop the run-name system tag from a run's tags and return the tag mapping."""
    tags = run.data.tags
    del tags["mlflow.runName"]
    return tags


class NumpyEncoder(json.JSONEncoder):
    """JSON encoder for NumPy scalars and arrays; callables are written as their name."""

    def default(self, obj):
        if isinstance(obj, np.integer):
            return int(obj)
        if isinstance(obj, np.floating):
            return float(obj)
        # NumPy booleans are truth values, so they are written as JSON booleans.
        if isinstance(obj, np.bool_):
            return bool(obj)
        if isinstance(obj, np.ndarray):
            return obj.tolist()
        if callable(obj):
            return "<function " + obj.__name__ + ">"
        return super().default(obj)


def dump_replacing(obj, file_name):
    """Write ``obj`` to ``file_name`` with dill, through a temporary file beside it that is then
    renamed onto it, so an object that cannot be serialised leaves an existing file as it was.
    The file gets the permissions the process's umask gives a new file."""
    import dill

    folder = os.path.dirname(os.path.abspath(file_name))
    handle, temporary = tempfile.mkstemp(dir=folder, prefix=".", suffix=".part")
    try:
        with os.fdopen(handle, "wb") as stream:
            dill.dump(obj, stream)
        umask = os.umask(0)
        os.umask(umask)
        os.chmod(temporary, 0o666 & ~umask)
        os.replace(temporary, file_name)
    except BaseException:
        if os.path.exists(temporary):
            os.remove(temporary)
        raise


def round_for_display(frame, digits=6):
    """A copy of `frame` whose floating-point columns are rounded for a report: each number to
    `digits` significant digits, and never to fewer than `digits` decimals, so that a small number
    (6.3e-07) keeps its digits rather than becoming 1e-06 or 0, and a large one its decimals.
    Halfway values go to the even neighbour; integers, texts and other columns are left as they are.
    """
    frame = frame.copy()
    for position in range(frame.shape[1]):
        column = frame.iloc[:, position]
        if column.dtype.kind != "f":
            continue
        values = np.round(column.to_numpy(dtype=float), digits)
        # Below 0.1, and only there, `digits` decimals hold fewer than `digits` significant digits.
        source = column.to_numpy(dtype=float)
        small = np.flatnonzero(np.isfinite(source) & (source != 0) & (np.abs(source) < 0.1))
        if small.size:
            kept = source[small]
            decimals = (digits - 1 - np.floor(np.log10(np.abs(kept)))).astype(int)
            for places in np.unique(decimals):
                chosen = decimals == places
                kept[chosen] = np.round(kept[chosen], places)
            values[small] = kept
        frame.isetitem(position, values)
    return frame


# Free memory that glibc's malloc may keep after a run: below it, its pages stay for the next
# run, which would otherwise fault every one of them in again (a few thousand pages cost a test
# run on a small split more than its own bookkeeping); above it, they go back to the system.
KEPT_FREE_BYTES = 32 << 20


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in ("arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks",
                                                     "fsmblks", "uordblks", "fordblks", "keepcost")]


_libc_functions = {}


def _libc(name, argtypes, restype):
    """glibc's function `name`, typed, or None where the C library has none (musl, before
    glibc 2.33 for ``mallinfo2``, another system); looked up once."""
    if name not in _libc_functions:
        function = None
        if sys.platform.startswith("linux"):
            try:
                function = getattr(ctypes.CDLL(None), name)
            except (AttributeError, OSError):
                pass
            else:
                function.argtypes, function.restype = argtypes, restype
        _libc_functions[name] = function
    return _libc_functions[name]


def _malloc_trim():
    """glibc's ``malloc_trim``, or None where the C library has none."""
    return _libc("malloc_trim", [ctypes.c_size_t], ctypes.c_int)


def _malloc_free_bytes():
    """The free bytes glibc's malloc holds in its arenas (``mallinfo2``), or None where the C
    library cannot tell."""
    info = _libc("mallinfo2", [], _MallInfo2)
    return None if info is None else info().fordblks


def release_free_memory():
    """Return the free pages that glibc's malloc (when it holds at least `KEPT_FREE_BYTES` of
    them, or cannot tell) and Arrow's pool (when loaded) keep to the system.

    A fraction of a millisecond in a process of a few hundred megabytes.
    """
    trim = _malloc_trim()
    if trim is not None:
        free = _malloc_free_bytes()
        if free is None or free >= KEPT_FREE_BYTES:
            trim(0)
    arrow = sys.modules.get("pyarrow")
    if arrow is not None:
        try:
            arrow.default_memory_pool().release_unused()
        except Exception:  # a pool without the call: it keeps its pages
            pass
