"""What a model was fitted on, where it was fitted from a data set: its feature names in order,
the columns that held them and the training rows.

The model zoo records it when it trains a model; a test of the model refuses, before any work, a
data set whose features differ from those (other names, or the same names in another order), a
data set whose columns were made anew since (a preprocessing or feature-engineering run), and a
"test" split that holds rows the model was trained on. The record is kept beside the model,
never in it: the model's attributes, its file and its copies stay as they were (a model read
back from a file carries none, and is tested as it comes).
"""

import weakref

import numpy as np

from vantor.utils.state import frame_token

_records = weakref.WeakKeyDictionary()
# The settings of each model of ours at its latest successful fit, by value.
_fit_settings = weakref.WeakKeyDictionary()
# Settings that change how a model runs, never what it learns or predicts.
_RUNNING = frozenset({"name", "n_jobs", "nthread", "thread_count", "verbose", "verbosity", "silent", "device",
                      "callbacks"})


class _FittedOn:
    __slots__ = ("dataset", "features", "columns", "train_rows", "__weakref__")

    def __init__(self, dataset, features, columns, train_rows):
        self.dataset, self.features, self.columns, self.train_rows = dataset, features, columns, train_rows


def record_fit(model, dataset):
    """Record that `model` was just fitted on the "train" split of `dataset`."""
    try:
        _records[model] = _FittedOn(weakref.ref(dataset), tuple(dataset.feature_names),
                                    frame_token(dataset.__dict__.get("_data")),
                                    np.array(dataset.train_idx, dtype=np.int64, copy=True))
    except TypeError:  # a model that cannot be weakly referred to keeps no record
        pass


def forget_fit(model):
    """Drop the record of `model` (it was fitted anew, elsewhere than from a data set)."""
    try:
        _records.pop(model, None)
    except TypeError:
        pass


_PLAIN = (int, float, str, bytes, bool, type(None))


def _setting(value, depth=0):
    """A setting by what it is: plain values by value, lists and mappings by their entries, an
    estimator by its own settings (not by what it learnt: a model that keeps a copy of a held
    estimator's fit is not moved by a refit of it); anything else by identity."""
    if isinstance(value, float) and value != value:
        return "NaN"  # NaN (XGBoost's `missing`) is the same setting as itself
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, (list, tuple)):
        return (type(value).__name__,) + tuple(_setting(entry, depth) for entry in value)
    if isinstance(value, dict):
        return ("dict",) + tuple((key if isinstance(key, _PLAIN) else id(key), _setting(entry, depth))
                                 for key, entry in value.items())
    if hasattr(value, "get_params") and not isinstance(value, type) and depth < 6:
        found = _settings(value, depth + 1)
        return (type(value).__name__, tuple(sorted(found.items(), key=lambda item: item[0]))) if found else id(value)
    return id(value)


def _settings(model, depth=0):
    try:
        params = model.get_params(deep=False)
    except Exception:  # no settings to read
        return None
    return {key: _setting(value, depth) for key, value in params.items() if key not in _RUNNING}


def record_settings(model):
    """Record the settings `model` was just fitted with (models whose predictions read their
    settings at each call, `_settings_read_live`, keep none)."""
    if getattr(model, "_settings_read_live", False):
        return
    try:
        found = _settings(model)
        if found is None:
            _fit_settings.pop(model, None)
        else:
            _fit_settings[model] = found
    except TypeError:
        pass


def _changed_settings(model):
    try:
        fitted = _fit_settings.get(model)
    except TypeError:
        return []
    if fitted is None:
        return []
    now = _settings(model) or {}
    return sorted(key for key in set(fitted) | set(now) if fitted.get(key, _MISSING) != now.get(key, _MISSING))


_MISSING = object()


def _name(model):
    return getattr(model, "name", type(model).__name__)


def check_fitted_on(dataset, model):
    """Refuse to test `model` on `dataset` where it was not fitted on what the data set holds.

    Raises
    ------
    ValueError
        Naming the model, what it was fitted on, what the data set holds and the way on.
    """
    changed = _changed_settings(model)
    if changed:
        raise ValueError(f"The settings {', '.join(map(repr, changed))} of the model {_name(model)!r} changed since "
                         "its fit: what it predicts is still the former settings' fit. Fit it again (model.fit or "
                         "ModelZoo.train), or set them back, before testing it.")
    try:
        record = _records.get(model)
    except TypeError:
        return
    if record is None or getattr(dataset, "feature_names", None) is None:
        return
    features = tuple(dataset.feature_names)
    if features != record.features:
        if sorted(features) == sorted(record.features):
            told = (f"the same features in another order: the model's order is {list(record.features)}, the data "
                    f"set's {list(features)}")
        else:
            told = (f"other features: the model was fitted on {list(record.features)}, the data set has "
                    f"{list(features)}")
        raise ValueError(f"The model {_name(model)!r} cannot be scored on this data set, which holds {told}. Put the "
                         "data set's columns in the model's order (or set the same features active), or train the "
                         "model again on this data set.")
    if record.dataset() is not dataset:
        return  # another data set of the same features: scored as it is
    if frame_token(dataset.__dict__.get("_data")) != record.columns:
        raise ValueError(f"The data set's columns were made anew since the model {_name(model)!r} was trained on it "
                         "(a preprocessing or feature-engineering run, or a column set anew): its values are no "
                         "longer those the model was fitted on. Train the model again (ModelZoo.train), or reset "
                         "the data set's preparation.")
    test_rows = getattr(dataset, "test_idx", None)
    if test_rows is None:
        return
    overlap = np.intersect1d(np.asarray(test_rows), record.train_rows).size
    if overlap:
        raise ValueError(f"The data set's \"test\" split holds {overlap} of the {record.train_rows.size} rows the "
                         f"model {_name(model)!r} was trained on (the split changed since its training): its test "
                         "scores would be scores on training rows. Train the model again on the current split "
                         "(ModelZoo.train), or set the split it was trained on back.")
