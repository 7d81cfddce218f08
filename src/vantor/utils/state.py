"""State tokens: a cheap way to tell that a data set or a model changed since a result was made.

A memoised result must not outlive the state it was computed from, yet hashing a data set's
rows (or a model's parameters) on every call would cost more than many results. Instead each
call that changes an object stamps it with a fresh number from one process-wide counter
(`mark_changed`), so a token never comes back once the object moved on; `model_token` and
`dataset_token` read the stamp together with the identities of what the object holds, which
catches replacements made without a stamping call (a fitted attribute set anew, a frame
swapped in).
"""

import functools
import hashlib
import itertools
import sys
import threading
import uuid
import weakref

import numpy as np

from vantor.utils.adapters.pandas_parts import frame_storage, is_frame

_counter = itertools.count(1)
# Stamps are kept beside their objects, not in them: a model's attributes, its file and its
# copies stay as they were.
_stamps = weakref.WeakKeyDictionary()

# Values compared by what they are rather than by identity: a new int equal to the old one is
# the same setting.
_PLAIN = (int, float, str, bytes, bool, type(None))


def mark_changed(obj):
    """Stamp `obj` as changed: every token read from it before differs from those read after."""
    try:
        _stamps[obj] = next(_counter)
    except TypeError:  # neither hashable nor weakly referable: its identities alone tell
        pass


def stamp_of(obj):
    """The latest stamp of `obj`, None before its first change (or for an object that holds none)."""
    try:
        return _stamps.get(obj)
    except TypeError:  # neither hashable nor weakly referable: it cannot be stamped either
        return None


def changes_state(method):
    """`method`, stamping its object as changed once it returns or raises.

    A refused call is stamped too: it may have changed nothing, and a stamp too many costs one
    recomputed result, never a stale one.
    """
    if getattr(method, "changes_state", False):
        return method

    @functools.wraps(method)
    def changing(self, *args, **kwargs):
        try:
            return method(self, *args, **kwargs)
        finally:
            mark_changed(self)

    changing.changes_state = True
    return changing


class _Same:
    """Equal to another only while both stand for the one object, still alive.

    An object that takes weak references is held by one: the token keeps nothing alive, and an
    object that died cannot be mistaken for a new one at its old address. Any other (a list, a
    dict) is held by the token itself, so no new object takes its address while the token stands.
    """

    __slots__ = ("_ref", "_kept")

    def __init__(self, obj):
        try:
            self._ref, self._kept = weakref.ref(obj), None
        except TypeError:
            self._ref, self._kept = None, obj

    def __eq__(self, other):
        if not isinstance(other, _Same):
            return NotImplemented
        if self._ref is None or other._ref is None:
            return self._ref is other._ref and self._kept is other._kept
        held = self._ref()
        return held is not None and held is other._ref()

    __hash__ = None


def identity(obj):
    """A token of `obj` itself, equal to a later one only while both are of the one live object
    (unlike a bare `id`, which a new object may take over once `obj` is freed)."""
    return _Same(obj)


def _held(value):
    return value if isinstance(value, _PLAIN) else _Same(value)


def _attributes(obj, names=None):
    found = vars(obj)
    return tuple((name, _held(found[name])) for name in (found if names is None else names) if name in found)


def _stamps_itself(obj):
    # A model of ours stamps itself on every fit and calibration (`vantor.models.base`).
    return getattr(getattr(type(obj), "fit", None), "changes_state", False)


# How deep settings are followed into the estimators they hold (a search of a pipeline of a
# model is three levels).
_SETTING_DEPTH = 6


def array_digest(values):
    """A digest of an array's type, shape and values (text of the values for objects)."""
    values = np.asarray(values)
    found = hashlib.blake2b(digest_size=16)
    found.update(f"{values.dtype.str} {values.shape}".encode())
    if values.dtype.kind in "biufcmM":
        found.update(np.ascontiguousarray(values).reshape(-1).view(np.uint8))
    else:
        found.update(repr(values.tolist()).encode())
    return found.hexdigest()


def _array_token(array):
    if array.dtype.kind not in "biufcmM":
        return _Same(array)  # objects: by identity
    return "ndarray", array_digest(array)


def _setting_token(value, depth):
    """A setting by what it is: plain values by value (NumPy scalars too), arrays of numbers by
    content (a value written into one in place changes it), lists and mappings by their entries,
    an estimator by its state; anything else by identity."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, np.ndarray):
        return _array_token(value)
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(_setting_token(entry, depth) for entry in value)
    if isinstance(value, dict):
        return ("dict",) + tuple((_held(key), _setting_token(entry, depth)) for key, entry in value.items())
    if _holds_estimator(value) and depth < _SETTING_DEPTH:
        return _estimator_state(value, depth + 1)
    return _Same(value)


# The settings read so far by the `model_token` call running on this thread: (object, depth) by
# the object's id, each estimator's `get_params` read once per token.
_reading = threading.local()


def _settings(obj, depth):
    """Every setting `get_params` lists, nested estimators' and hyperparameter mappings' included
    (a value set in place in a mapping, or on a step of a pipeline, changes it).

    A wrapper whose parameters are its name and those of the estimator it holds (its
    `get_params` marked with the attribute `settings_of`, naming that estimator's attribute)
    gives its name and the estimator's settings, read once: a token holds both the wrapper's
    state and the held estimator's (XGBoost's `get_params` alone took 0.14 ms)."""
    read = getattr(_reading, "settings", None)
    key = (id(obj), depth)
    if read is not None and key in read:
        return read[key][1]
    forwarded = getattr(getattr(type(obj), "get_params", None), "settings_of", None)
    inner = None if forwarded is None else vars(obj).get(forwarded)
    if inner is not None:
        found = (("name", _setting_token(vars(obj).get("_name"), depth)), (forwarded, _settings(inner, depth)))
    else:
        try:
            params = _params(obj)
        except Exception:  # no parameters to read: its attributes alone tell
            params = {}
        found = tuple((name, _setting_token(value, depth)) for name, value in params.items())
    if read is not None:
        read[key] = (obj, found)
    return found


# Each estimator's `get_params(deep=False)` as last read, beside what that read depends on: its
# class, its attributes (by identity, plain values by value) and the entries of each mapping
# among them (XGBoost merges its `kwargs` into its parameters). Read again once any of them
# differs; a token before and after a test, or the memo's check of every call, reads the
# library's parameters once (XGBoost's `get_params` took three quarters of a token).
_params_read = weakref.WeakKeyDictionary()


@functools.lru_cache(maxsize=None)
def _reads_own_attributes(cls):
    """Whether `cls`'s `get_params(deep=False)` reads nothing but the estimator's own attributes
    (and the entries of a mapping among them): scikit-learn's own, and XGBoost's."""
    reader = getattr(cls, "get_params", None)
    known = [getattr(getattr(sys.modules.get(module), owner, None), "get_params", None)
             for module, owner in (("sklearn.base", "BaseEstimator"), ("xgboost.sklearn", "XGBModel"))]
    return reader is not None and any(reader is found for found in known)


def _params(obj):
    """`obj.get_params(deep=False)`, read again only when what it reads changed
    (`_params_read`). An estimator holding a random generator is read each time: XGBoost's
    draws a seed from a `random_state` that is one, and its parameters then differ at each read."""
    if not _reads_own_attributes(type(obj)):
        return obj.get_params(deep=False)
    found = vars(obj)
    if any(isinstance(value, (np.random.RandomState, np.random.Generator)) for value in found.values()):
        return obj.get_params(deep=False)
    basis = (type(obj), _attributes(obj),
             tuple((name, tuple((_held(key), _held(entry)) for key, entry in value.items()))
                   for name, value in found.items() if isinstance(value, dict)))
    try:
        seen = _params_read.get(obj)
    except TypeError:  # neither hashable nor weakly referable: read each time
        return obj.get_params(deep=False)
    if seen is not None and seen[0] == basis:
        return seen[1]
    params = obj.get_params(deep=False)
    _params_read[obj] = (basis, params)
    return params


def _estimator_state(obj, depth=0):
    if not hasattr(obj, "fit"):
        return _settings(obj, depth)  # nothing to refit: its settings alone can change it
    if not _stamps_itself(obj):
        # An outside estimator: whatever it holds, fitted attributes included, by identity,
        # and its settings by value.
        return _attributes(obj), _settings(obj, depth)
    # Fitted state is covered by the stamp; what a read adds (an interpretation's cache) is
    # no change. The settings and the name count: they can change without a fit.
    return stamp_of(obj), _attributes(obj, _setting_names(type(obj))), _settings(obj, depth)


@functools.lru_cache(maxsize=None)
def _setting_names(cls):
    try:
        names = list(cls._get_param_names())
    except Exception:  # no scikit-learn estimator: its constructor's names cannot be read
        names = []
    return tuple(names) + ("_name",)


def _holds_estimator(value):
    return hasattr(value, "fit") and hasattr(value, "__dict__") and not isinstance(value, type)


def model_token(model):
    """The state of `model` as a tuple that changes whenever it is fitted, calibrated, renamed or set anew.

    A model of ours: the stamp of its fitting and calibrating calls, its settings and name. An
    outside estimator, and one a model holds (a wrapped estimator refitted behind the wrapper's
    back): the identities of everything it holds.
    """
    if not hasattr(model, "__dict__"):
        return (_Same(model),)
    outer = getattr(_reading, "settings", None)
    _reading.settings = {} if outer is None else outer
    try:
        parts = [_Same(model), _estimator_state(model)]
        parts.extend((name, _estimator_state(value)) for name, value in vars(model).items()
                     if _holds_estimator(value))
    finally:
        _reading.settings = outer
    return tuple(parts)


# The frames a data set holds, alone or by split name.
_FRAMES = ("_raw_data", "_data", "_protected_data")
_FRAMES_BY_SPLIT = ("_raw_extra_data", "_extra_data", "_protected_extra_data")


def _frame_state(frame):
    if not is_frame(frame):
        return _held(frame)
    return tuple(_Same(part) for part in frame_storage(frame))


def frame_token(frame):
    """What holds `frame`'s labels and values, equal to a later token of it only while none of
    them was replaced (a column set anew, renamed or retyped in place); None for no frame."""
    return None if frame is None else _frame_state(frame)


def dataset_token(dataset):
    """The state of `dataset` (its rows, target, split, roles and preparation) as a tuple.

    The stamps of the data set and of its meta information, with what holds the values of each
    frame the data set holds (`vantor.utils.adapters.pandas_parts.frame_storage`): a column set
    anew, rows dropped or sorted in place change it. The rows are never read; the data set holds
    its arrays read-only, so a value cannot be written into them unseen.
    """
    state = getattr(dataset, "__dict__", {})
    meta = state.get("_meta_info")
    frames = tuple(_frame_state(state.get(name)) for name in _FRAMES)
    by_split = tuple(tuple((split, _frame_state(frame)) for split, frame in (state.get(name) or {}).items())
                     for name in _FRAMES_BY_SPLIT)
    return (_Same(dataset), stamp_of(dataset), frames, by_split, None if meta is None else _Same(meta), stamp_of(meta))


def suite_token(dataset, model):
    """The joint state of a data set and a model (or a list of models) a result depends on."""
    models = model if isinstance(model, (list, tuple)) else [model]
    return (dataset_token(dataset),) + tuple(model_token(one) for one in models)


def rows_identity(dataset):
    """The identity of `dataset`'s rows (made when rows are loaded; one is made now for a data
    set that has none), kept by copies, pickles, registration and loading."""
    state = dataset.__dict__
    if state.get("_identity") is None:
        state["_identity"] = uuid.uuid4().hex
    return state["_identity"]


def filed_name(dataset):
    """The name of the entry of the tracking store `dataset`'s rows were last registered as or
    loaded from, while they are those rows (None before): the entry its models are filed with."""
    filed = dataset.__dict__.get("_registered_as")
    return filed[1] if filed is not None and filed[0] == dataset.__dict__.get("_identity") else None


# Object -> (its token when it was loaded from or registered in the tracking store, register
# name, version): kept beside the object, never in it (its copies, pickles and files stay as
# they were).
_filed = weakref.WeakKeyDictionary()


def note_filed(obj, token, name, version):
    """`obj`, in the state `token` tells, is version `version` of the registered entry `name`."""
    try:
        _filed[obj] = (token, name, int(version))
    except TypeError:  # neither hashable nor weakly referable: it stands for no version
        pass


def note_dataset_filed(dataset, name, version):
    """`dataset`, in its state now, is version `version` of the registered data set `name`."""
    note_filed(dataset, dataset_token(dataset), name, version)


def filed_as(obj, token):
    """(register name, version) that `obj` was noted as, where it was noted in the state `token`
    tells; None otherwise."""
    try:
        found = _filed.get(obj)
    except TypeError:
        return None
    if found is None or found[0] != token:
        return None
    return found[1], found[2]
