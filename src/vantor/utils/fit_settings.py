"""A model's settings by value, as its fit record keeps them (`vantor.utils.fit_record`).

A setting is read as the value it stands for, not as its representation: NumPy scalars as the
plain numbers they equal, arrays by content, lists and mappings by their entries, an estimator by
its own settings. Settings that change how a model runs (threads, verbosity) are left out.
"""

import functools
import operator
import types
import weakref

import numpy as np

from vantor.utils.state import array_digest, identity
from vantor.utils.toolkit_warnings import warn_the_user

# Settings that change how a model runs or what it reports beside its predictions, never what it
# learns or predicts.
_RUNNING = frozenset({"name", "n_jobs", "nthread", "n_threads", "num_threads", "thread_count", "verbose",
                      "verbosity", "silent", "logging_level", "device", "callbacks", "importance_type",
                      "allow_writing_files", "train_dir"})


_PLAIN = (int, float, str, bytes, bool, type(None))
_PLAIN_TYPES = frozenset(_PLAIN)
_DEPTH = 6


def _generators():
    return (np.random.RandomState, np.random.Generator, np.random.BitGenerator)


# The mark of a setting that cannot be compared by value: it is not checked.
UNCHECKED = "not checked"
# How a record written before records had a version kept such objects.
_FORMER_UNCHECKED = ("pickled", "object")


def _callable_name(value):
    function = getattr(value, "__func__", value)  # a bound method by its function
    module, name = getattr(function, "__module__", None), getattr(function, "__qualname__", None)
    return None if module is None or name is None else ("callable", module, name)


def setting_value(value, depth=0):
    """A setting by value: NumPy scalars as the plain numbers they equal, arrays by content,
    lists and mappings by their entries at any length, a class or a function by its module and
    qualified name (a function moved in its file is the same setting), an estimator by its own
    settings (not by what it learnt), a random generator by its kind (a fit draws from it);
    anything else cannot be compared by value and is marked `UNCHECKED`."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and value != value:
        return "NaN"  # NaN (XGBoost's `missing`) is the same setting as itself
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(setting_value(entry, depth) for entry in value)
    if isinstance(value, dict):
        return ("dict",) + tuple((setting_value(key, depth), setting_value(entry, depth))
                                 for key, entry in value.items())
    if isinstance(value, np.ndarray):
        return ("ndarray", array_digest(value))
    if isinstance(value, type):
        return ("type", value.__module__, value.__qualname__)
    if isinstance(value, _generators()):
        return ("generator", type(value).__name__)
    if isinstance(value, functools.partial):
        return ("partial", setting_value(value.func, depth), setting_value(value.args, depth),
                setting_value(dict(sorted(value.keywords.items())), depth))
    if hasattr(value, "get_params") and depth < _DEPTH:
        found = settings_of(value, depth + 1)
        if found is not None:
            return (type(value).__name__, tuple(sorted(found.items(), key=lambda item: item[0])))
    if isinstance(value, (types.FunctionType, types.BuiltinFunctionType, types.MethodType)):
        named = _callable_name(value)
        if named is not None:
            return named
    return (UNCHECKED, type(value).__module__, type(value).__qualname__)


def _unchecked(value):
    """Whether the setting by value `value` holds a part that cannot be compared."""
    if isinstance(value, tuple):
        if value and value[0] in (UNCHECKED,) + _FORMER_UNCHECKED and len(value) == 3:
            return True
        return any(_unchecked(entry) for entry in value)
    return False


def settings_of(model, depth=0):
    try:
        params = model.get_params(deep=False)
    except Exception:  # noqa: BLE001 - no settings to read
        return None
    return {key: setting_value(value, depth) for key, value in params.items() if key not in _RUNNING}


# Settings an estimator keeps under private names (CatBoost's, LightGBM's extra ones).
_HELD_SETTINGS = frozenset({"_init_params", "_other_params", "_hyperparameters"})


def _glance_at(value, depth):
    if type(value) in _PLAIN_TYPES:
        return value
    if isinstance(value, (list, tuple, dict)):  # by content at any length: changed in place, it differs
        entries = value.items() if isinstance(value, dict) else enumerate(value)
        return tuple([(key, entry if type(entry) in _PLAIN_TYPES else _glance_at(entry, depth))
                      for key, entry in entries])
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, np.ndarray):
        return identity(value), array_digest(value)
    if hasattr(value, "fit") and hasattr(value, "__dict__") and not isinstance(value, type) and depth < _DEPTH:
        return identity(value), _glance(value, depth + 1)
    return identity(value)


def _picked(state):
    """The names of `state` (an object's attributes) that a glance reads, in their order."""
    return tuple([key for key in state
                  if (key in _HELD_SETTINGS if key[0] == "_" else not (key[-1] == "_" or key in _RUNNING))])


def _glance(model, depth=0):
    """What the settings' attributes hold as they stand (public names without a trailing
    underscore, those of held estimators too), read without `get_params`, which reads the
    constructor's signature on every call. Objects are held by `identity`, which no new object
    at a freed address matches, and arrays by their content too.

    Read at a prediction whose places (`_Places`) differ from those of the last glance found
    equal: plain values, most of an estimator's settings, are taken as they are before any other
    test of their kind."""
    state = vars(model)
    glance = []
    for key in _picked(state):
        value = state[key]
        glance.append((key, value if type(value) in _PLAIN_TYPES else _glance_at(value, depth)))
    return tuple(glance)


# How a step of a `_Places` finds what it reads: the model itself, an estimator by a weak
# reference, or the object the step holds (an estimator that takes no weak reference, a mapping,
# a list, an object a glance holds by identity alone).
_MODEL, _WEAK, _HELD = range(3)


def _plain_getter(names):
    """A call that gives the entries `names` of a mapping or a list as one tuple (None for no
    names): `operator.itemgetter` gives one entry bare, so a single name is asked for twice."""
    if not names:
        return None
    return operator.itemgetter(*(names if len(names) > 1 else names * 2))


class _Places:
    """The places a glance at a model reads (its attributes, those of the estimators it holds, the
    entries of its lists and mappings), as they stood when its settings were found equal to the
    fit's: while every place holds the same names, the same plain values and the very same
    objects, the settings read the same, and nothing is built or compared beyond that. A
    shortcut of the glance: any place that differs sends the check to the glance.

    A step stands for each object a glance reads, and checks first that its parent's place still
    holds it (`is`: no object's own equality is asked). The steps hold what they compare: plain
    values, lists, mappings and other objects themselves, each estimator by a weak reference (a
    freed one fails its step, and no new object can be taken for it). Arrays are read by
    content, which no identity tells: a model holding one has no places.

    A step is (how it finds its object, what it holds, its parent's step, the name the parent
    holds it under, whether the object's attributes are read rather than its entries, the names
    read, or a list's length, or None for an object held by identity alone, the call that picks
    the plain values, and those values)."""

    __slots__ = ("steps",)

    def __init__(self, model):
        self.steps = []
        self._read(_MODEL, None, None, None, model, True, 0)

    def _read(self, find, subject, parent, key, found, attributes, depth):
        if not attributes and type(found) not in (dict, list, tuple):
            self.steps.append((find, subject, parent, key, False, None, None, None))  # by identity alone
            return
        state = vars(found) if attributes else found
        if attributes and type(state) is not dict:
            raise _Unplaced
        if type(state) is dict:
            names, picked = frozenset(state), tuple(state) if not attributes else _picked(state)
        else:
            names, picked = len(state), range(len(state))
        pick = _plain_getter([name for name in picked if type(state[name]) in _PLAIN_TYPES])
        at = len(self.steps)
        self.steps.append((find, subject, parent, key, attributes, names, pick, None if pick is None else pick(state)))
        for name in picked:
            entry = state[name]
            if type(entry) in _PLAIN_TYPES:
                continue
            if not _is_estimator(entry, depth):
                self._read(_HELD, entry, at, name, entry, False, depth)
                continue
            try:
                held, find = weakref.ref(entry), _WEAK
            except TypeError:
                held, find = entry, _HELD
            self._read(find, held, at, name, entry, True, depth + 1)

    def hold(self, model):
        """Whether every place of `model` holds what it held when the places were read."""
        states = []
        for find, subject, parent, key, attributes, names, pick, plain in self.steps:
            found = model if find == _MODEL else subject() if find == _WEAK else subject
            if parent is not None and states[parent][key] is not found:  # a freed estimator's is None
                return False
            if names is None:
                states.append(None)
                continue
            state = found.__dict__ if attributes else found
            if (len(state) if type(names) is int else state.keys()) != names:
                return False
            if pick is not None and pick(state) != plain:
                return False
            states.append(state)
        return True


class _Unplaced(Exception):
    """A setting whose glance no identity tells (an array, read by content), or attributes that
    are no mapping of names."""


def _is_estimator(value, depth):
    """Whether a glance reads `value`'s own settings (`_glance_at`); a list, mapping or array of
    a kind of its own, read there by content, has no places."""
    if type(value) in _PLAIN_TYPES or type(value) in (list, tuple, dict):
        return False
    if isinstance(value, (list, tuple, dict, np.ndarray)):
        raise _Unplaced
    return (not isinstance(value, (np.generic, _PLAIN)) and hasattr(value, "fit") and hasattr(value, "__dict__")
            and not isinstance(value, type) and depth < _DEPTH)


def _places(model):
    """The `_Places` of `model`, None where a glance at it reads what identity does not tell."""
    try:
        return _Places(model)
    except Exception:  # noqa: BLE001 - attributes read otherwise (an array, a name not a text): the glance
        return None


def _held_glance(model, record):
    """(a weak reference to `model`, a glance at its settings, the glance's places as they stood)
    of the last glance at `model` found equal to its fit `record`'s settings, which the record
    keeps (its `glanced`, a shortcut of this process only: a check never depends on it being
    there); None where there is none, or it was another model's (a copy holds the same record)."""
    held = getattr(record, "glanced", None)
    return None if held is None or held[0]() is not model else held


def _hold_glance(model, record, glance, places):
    try:
        record.glanced = (weakref.ref(model), glance, places)
    except (AttributeError, TypeError):  # a record that keeps none, a model without weak references
        pass


def settings_held(model, record):
    """Whether the settings of `model` read as they did when they were last found equal to those
    of its fit `record`: every place of the glance holds what it held then (`_Places`). A
    shortcut of `changed_settings`, which it answers for at every read of an unchanged model;
    False sends the caller to it."""
    held = getattr(record, "glanced", None)
    if held is None or held[2] is None or held[0]() is not model:
        return False
    try:
        return held[2].hold(model)
    except Exception:  # noqa: BLE001 - a name that cannot be compared: the glance tells
        return False


def changed_settings(model, record):
    """The names of the settings of `model` that differ from those its fit `record` holds: the
    places of the last glance found equal first (`settings_held`), then a glance, the settings by
    value (`get_params`) only where the glance differs. A setting that one side lacks (a release
    that added or dropped it) is not compared, nor one that cannot be compared by value
    (`UNCHECKED`), which is said once for each model."""
    if record is None or record.settings is None or settings_held(model, record):
        return []
    held = _held_glance(model, record)
    try:
        glance = _glance(model)
    except Exception:  # noqa: BLE001 - attributes that cannot be read are compared by value
        glance = None
    # Read beside the glance, so that both stand for the settings the comparison finds.
    places = None if glance is None else _places(model)
    if held is not None and glance is not None and held[1] == glance:
        _hold_glance(model, record, glance, places)
        return []
    now = settings_of(model) or {}
    fitted = record.settings
    shared = set(fitted) & set(now)
    unchecked = sorted(key for key in shared if _unchecked(fitted[key]) or _unchecked(now[key]))
    changed = sorted(key for key in shared - set(unchecked) if fitted[key] != now[key])
    if unchecked:
        _tell_unchecked(model, unchecked)
    if not changed and glance is not None:
        _hold_glance(model, record, glance, places)
    return changed


# Models already told of settings that are not checked, so that each is told once.
_told_unchecked = weakref.WeakSet()


def _tell_unchecked(model, names):
    try:
        if model in _told_unchecked:
            return
        _told_unchecked.add(model)
    except TypeError:
        pass
    warn_the_user(f"The settings {', '.join(map(repr, names))} of the model {model_name(model)!r} hold objects that "
                  "cannot be compared by value: they are not checked against those it was fitted with.")


def model_name(model):
    """The name a message gives `model`."""
    return getattr(model, "name", type(model).__name__)
