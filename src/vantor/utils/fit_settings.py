"""A model's settings by value, as its fit record keeps them (`vantor.utils.fit_record`).

A setting is read as the value it stands for, not as its representation: NumPy scalars as the
plain numbers they equal, arrays by content, lists and mappings by their entries, an estimator by
its own settings. Settings that change how a model runs (threads, verbosity) are left out.
"""

import functools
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


def _glance(model, depth=0):
    """What the settings' attributes hold as they stand (public names without a trailing
    underscore, those of held estimators too), read without `get_params`, which reads the
    constructor's signature on every call. Objects are held by `identity`, which no new object
    at a freed address matches, and arrays by their content too.

    Read at every prediction: plain values, most of an estimator's settings, are taken as they
    are before any other test of their kind."""
    return tuple([(key, value if type(value) in _PLAIN_TYPES else _glance_at(value, depth))
                  for key, value in vars(model).items()
                  if (key in _HELD_SETTINGS if key[0] == "_" else not (key[-1] == "_" or key in _RUNNING))])


# model -> (its record, a glance at its settings that equal the record's): kept beside the model,
# a shortcut of this process only; a check never depends on it being there.
_glances = weakref.WeakKeyDictionary()


def changed_settings(model, record):
    """The names of the settings of `model` that differ from those its fit `record` holds: a
    glance first, the settings by value (`get_params`) only where the glance differs. A setting
    that one side lacks (a release that added or dropped it) is not compared, nor one that
    cannot be compared by value (`UNCHECKED`), which is said once for each model."""
    if record is None or record.settings is None:
        return []
    try:
        glance = _glance(model)
    except Exception:  # noqa: BLE001 - attributes that cannot be read are compared by value
        glance = None
    try:
        held = _glances.get(model)
    except TypeError:
        held = None
    if held is not None and held[0] is record and glance is not None and held[1] == glance:
        return []
    now = settings_of(model) or {}
    fitted = record.settings
    shared = set(fitted) & set(now)
    unchecked = sorted(key for key in shared if _unchecked(fitted[key]) or _unchecked(now[key]))
    changed = sorted(key for key in shared - set(unchecked) if fitted[key] != now[key])
    if unchecked:
        _tell_unchecked(model, unchecked)
    if not changed and glance is not None:
        try:
            _glances[model] = (record, glance)
        except TypeError:
            pass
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
