"""A model's settings by value, as its fit record keeps them (`vantor.utils.fit_record`).

A setting is read as the value it stands for, not as its representation: NumPy scalars as the
plain numbers they equal, arrays by content, lists and mappings by their entries, an estimator by
its own settings. Settings that change how a model runs (threads, verbosity) are left out.
"""

import hashlib
import weakref

import numpy as np

from vantor.utils.state import array_digest, identity

_MISSING = object()
# Settings that change how a model runs or what it reports beside its predictions, never what it
# learns or predicts.
_RUNNING = frozenset({"name", "n_jobs", "nthread", "n_threads", "num_threads", "thread_count", "verbose",
                      "verbosity", "silent", "logging_level", "device", "callbacks", "importance_type"})


_PLAIN = (int, float, str, bytes, bool, type(None))
_PLAIN_TYPES = frozenset(_PLAIN)
_DEPTH = 6


def _generators():
    return (np.random.RandomState, np.random.Generator, np.random.BitGenerator)


def setting_value(value, depth=0):
    """A setting by value: NumPy scalars as the plain numbers they equal, arrays by content,
    lists and mappings by their entries, an estimator by its own settings (not by what it learnt),
    a random generator by its kind (a fit draws from it), anything else by its pickled form."""
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, float) and value != value:
        return "NaN"  # NaN (XGBoost's `missing`) is the same setting as itself
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(setting_value(entry, depth) for entry in value)
    if isinstance(value, dict):
        return ("dict",) + tuple((setting_value(key, depth), setting_value(entry, depth)) for key, entry in value.items())
    if isinstance(value, np.ndarray):
        return ("ndarray", array_digest(value))
    if isinstance(value, type):
        return ("type", value.__module__, value.__qualname__)
    if isinstance(value, _generators()):
        return ("generator", type(value).__name__)
    if hasattr(value, "get_params") and depth < _DEPTH:
        found = settings_of(value, depth + 1)
        if found is not None:
            return (type(value).__name__, tuple(sorted(found.items(), key=lambda item: item[0])))
    try:
        import dill

        return ("pickled", type(value).__qualname__, hashlib.blake2b(dill.dumps(value), digest_size=16).hexdigest())
    except Exception:  # noqa: BLE001 - an object that cannot be read is known by its kind
        return ("object", type(value).__module__, type(value).__qualname__)


def settings_of(model, depth=0):
    try:
        params = model.get_params(deep=False)
    except Exception:  # noqa: BLE001 - no settings to read
        return None
    return {key: setting_value(value, depth) for key, value in params.items() if key not in _RUNNING}


# Settings an estimator keeps under private names (CatBoost's, LightGBM's extra ones).
_HELD_SETTINGS = ("_init_params", "_other_params", "_hyperparameters")
# Longer containers are told by identity alone at a glance.
_GLANCE_LENGTH = 64


def _glance_at(value, depth):
    if type(value) in _PLAIN_TYPES:
        return value
    if isinstance(value, np.generic):
        value = value.item()
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, np.ndarray):
        return identity(value), array_digest(value)
    if isinstance(value, (list, tuple, dict)) and len(value) <= _GLANCE_LENGTH:
        entries = value.items() if isinstance(value, dict) else enumerate(value)
        return tuple((key, _glance_at(entry, depth)) for key, entry in entries)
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
    glance = []
    for key, value in vars(model).items():
        if key in _HELD_SETTINGS or not (key[0] == "_" or key[-1] == "_" or key in _RUNNING):
            glance.append((key, value if type(value) in _PLAIN_TYPES else _glance_at(value, depth)))
    return tuple(glance)


# model -> (its record, a glance at its settings that equal the record's): kept beside the model,
# a shortcut of this process only; a check never depends on it being there.
_glances = weakref.WeakKeyDictionary()


def changed_settings(model, record):
    """The names of the settings of `model` that differ from those its fit `record` holds: a
    glance first, the settings by value (`get_params`) only where the glance differs."""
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
    changed = sorted(key for key in set(fitted) | set(now) if fitted.get(key, _MISSING) != now.get(key, _MISSING))
    if not changed and glance is not None:
        try:
            _glances[model] = (record, glance)
        except TypeError:
            pass
    return changed


def model_name(model):
    """The name a message gives `model`."""
    return getattr(model, "name", type(model).__name__)
