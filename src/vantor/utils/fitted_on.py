"""What a model was fitted on, where it was fitted from a data set: its feature names in order,
the columns that held them and the rows of both splits.

The model zoo records it when it trains a model; a test of the model refuses, before any work, a
data set of other features, a data set whose columns were made anew since (a preprocessing or
feature-engineering run), and a "test" split that holds rows the model was trained on. A data set
of the same features in another order is read in the model's order (`in_feature_order`). The
record is kept beside the model, never in it: the model's attributes, its file and its copies
stay as they were (a model read back from a file carries none, and is tested as it comes). The
zoo's leaderboard leaves out the scores of a model whose record no longer holds (`stale_fit`), and
the zoo registers a model only where it was fitted on what the data set holds (`check_registrable`).

Every successful fit of a model of ours also records its settings: its reads (predictions,
calibrations), tests and registration are refused while they differ from the fit's, settings of
how it runs (`_RUNNING`) excepted.
"""

import copy
import functools
import weakref

import numpy as np

from vantor.utils.state import frame_token

_records = weakref.WeakKeyDictionary()
_MISSING = object()
# The settings of each model of ours at its latest successful fit, by value.
_fit_settings = weakref.WeakKeyDictionary()
# Settings that change how a model runs, never what it learns or predicts.
_RUNNING = frozenset({"name", "n_jobs", "nthread", "thread_count", "verbose", "verbosity", "silent", "device",
                      "callbacks"})


class _FittedOn:
    __slots__ = ("dataset", "features", "columns", "train_rows", "test_rows", "trained", "__weakref__")

    def __init__(self, dataset, features, columns, train_rows, test_rows):
        self.dataset, self.features, self.columns = dataset, features, columns
        self.train_rows, self.test_rows = train_rows, test_rows
        # Whether each row position was a training row: a split's overlap is read in one pass.
        self.trained = np.zeros(0 if train_rows is None or not train_rows.size else train_rows.max() + 1, dtype=bool)
        if train_rows is not None:
            self.trained[train_rows] = True

    def overlap(self, rows):
        """How many of the row positions `rows` the model was trained on."""
        rows = np.asarray(rows, dtype=np.int64)
        return int(np.count_nonzero(self.trained[rows[rows < self.trained.size]]))


def _rows(positions):
    return None if positions is None else np.array(positions, dtype=np.int64, copy=True)


def record_fit(model, dataset):
    """Record that `model` was just fitted on the "train" split of `dataset`."""
    dataset = _source(dataset)
    try:
        _records[model] = _FittedOn(weakref.ref(dataset), tuple(dataset.feature_names),
                                    frame_token(dataset.__dict__.get("_data")), _rows(dataset.train_idx),
                                    _rows(dataset.test_idx))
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


# Settings an estimator keeps under private names (CatBoost's, LightGBM's extra ones).
_HELD_SETTINGS = ("_init_params", "_other_params")
# Longer containers are told by identity alone at a glance.
_GLANCE_LENGTH = 64


def _glance_at(value, depth):
    if isinstance(value, _PLAIN):
        return value
    if isinstance(value, (list, tuple, dict)) and len(value) <= _GLANCE_LENGTH:
        entries = value.items() if isinstance(value, dict) else enumerate(value)
        return tuple((key, _glance_at(entry, depth)) for key, entry in entries)
    if hasattr(value, "fit") and hasattr(value, "__dict__") and not isinstance(value, type) and depth < 6:
        return id(value), _glance(value, depth + 1)
    return id(value)


def _glance(model, depth=0):
    """What the settings' attributes hold as they stand (public names without a trailing
    underscore, those of held estimators too), read without `get_params`, which reads the
    constructor's signature on every call: what a prediction compares with its fit's, cheaply."""
    return tuple((key, _glance_at(value, depth)) for key, value in vars(model).items()
                 if key in _HELD_SETTINGS or not (key[0] == "_" or key[-1] == "_" or key in _RUNNING))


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
            _fit_settings[model] = (found, _glance(model))
    except TypeError:
        pass


def forget_settings(model):
    """Drop the settings recorded for `model` (a fit starts, during which its reads are its own);
    returns them, for `restore_settings` when the fit fails."""
    try:
        return _fit_settings.pop(model, None)
    except TypeError:
        return None


def restore_settings(model, held):
    if held is not None:
        _fit_settings[model] = held


def check_settings_unchanged(model):
    """Refuse a prediction of `model` whose settings changed since its fit (the run-only ones,
    such as n_jobs or verbose, excepted): it would still be the former settings' fit.

    Raises
    ------
    ValueError
        Naming the settings and the way on.
    """
    if _changed_settings(model):
        raise ValueError(f"{_settings_refusal(model)}, before it predicts.")


def _changed_settings(model):
    """The names of the settings of `model` that differ from its latest fit's: a glance first,
    the settings by value (`get_params`) only where the glance differs."""
    try:
        held = _fit_settings.get(model)
    except TypeError:
        return []
    if held is None:
        return []
    fitted, seen = held
    glance = _glance(model)
    if glance == seen:
        return []
    now = _settings(model) or {}
    changed = sorted(key for key in set(fitted) | set(now) if fitted.get(key, _MISSING) != now.get(key, _MISSING))
    if not changed:  # set anew to what they were (a list of the same entries): the same settings
        _fit_settings[model] = (fitted, glance)
    return changed



def _name(model):
    return getattr(model, "name", type(model).__name__)


# --- a data set read in a model's feature order ---------------------------------------------


def _source(dataset):
    """The data set a view in another feature order was made of (the data set itself otherwise)."""
    source = getattr(dataset, "_ordered_source", None)
    return dataset if source is None else source


def _ordered_inputs(meta_class):
    def _inputs(self):
        found = dict(meta_class._inputs(self))
        ordered = [(name, found.pop(name)) for name in self._order if name in found]
        return ordered + list(found.items())
    return _inputs


@functools.lru_cache(maxsize=None)
def _ordered_meta_class(meta_class):
    return type(meta_class.__name__, (meta_class,), {"__slots__": ("_order",), "_inputs": _ordered_inputs(meta_class)})


def _ordered_meta(meta, order):
    view = object.__new__(_ordered_meta_class(type(meta)))
    view.__dict__ = meta.__dict__
    view._order = order
    return view


@functools.lru_cache(maxsize=None)
def _ordered_dataset_class(dataset_class):
    plain_meta = dataset_class._meta

    def _meta(self):
        meta = plain_meta.fget(self)
        held = self._ordered_meta
        if held is None or held[0] is not meta:
            held = self._ordered_meta = (meta, _ordered_meta(meta, self._ordered_by))
        return held[1]

    def __deepcopy__(self, memo):
        return in_feature_order(copy.deepcopy(self._ordered_source, memo), self._ordered_by)

    def __reduce_ex__(self, protocol):
        return in_feature_order, (self._ordered_source, self._ordered_by)

    namespace = {"__slots__": ("_ordered_source", "_ordered_by", "_ordered_meta"), "_meta": property(_meta),
                 "__deepcopy__": __deepcopy__, "__copy__": lambda self: copy.deepcopy(self),
                 "__reduce_ex__": __reduce_ex__, "__module__": dataset_class.__module__,
                 "__qualname__": dataset_class.__qualname__}
    return type(dataset_class.__name__, (dataset_class,), namespace)


def in_feature_order(dataset, order):
    """`dataset` with its model inputs read in `order` (names of its features).

    The view holds the very state of the data set (the same mapping of attributes): every read,
    the splits, the rows, the column roles and later changes, is the data set's own, but its
    feature names, types and positions, hence every array of inputs it gives, follow `order`.
    """
    dataset = _source(dataset)
    view = object.__new__(_ordered_dataset_class(type(dataset)))
    view.__dict__ = dataset.__dict__
    view._ordered_source, view._ordered_by, view._ordered_meta = dataset, tuple(order), None
    return view


# --- checks -------------------------------------------------------------------------------------


def _record(model):
    try:
        return _records.get(model)
    except TypeError:
        return None


def _settings_refusal(model):
    changed = _changed_settings(model)
    if changed:
        return (f"The settings {', '.join(map(repr, changed))} of the model {_name(model)!r} changed since its "
                "fit: what it predicts is still the former settings' fit. Fit it again (model.fit or "
                "ModelZoo.train), or set them back")
    return None


def _other_features(record, features):
    return (f"other features: the model was fitted on {list(record.features)}, the data set has "
            f"{list(features)}")


def _columns_made_anew(record, dataset):
    """Whether the data set the model was trained on holds columns made anew since."""
    return (record.dataset() is dataset
            and frame_token(dataset.__dict__.get("_data")) != record.columns)


_MADE_ANEW = ("(a preprocessing or feature-engineering run, or a column set anew): its values are no longer those "
              "the model was fitted on")


def _checked_inputs(dataset, model, doing="scored on"):
    """The feature order `model` reads `dataset` in: None for the data set's own, else the
    model's (the same names in another order). Refuses changed settings, other features and
    columns made anew."""
    told = _settings_refusal(model)
    if told:
        raise ValueError(f"{told}, before it is {doing} a data set.")
    record = _record(model)
    if record is None or getattr(dataset, "feature_names", None) is None:
        return None
    features = tuple(dataset.feature_names)
    if features != record.features and sorted(features) != sorted(record.features):
        raise ValueError(f"The model {_name(model)!r} cannot be {doing} this data set, which holds "
                         f"{_other_features(record, features)}. Set the model's features active, or train the "
                         "model again on this data set.")
    if _columns_made_anew(record, _source(dataset)):
        raise ValueError(f"The data set's columns were made anew since the model {_name(model)!r} was trained on it "
                         f"{_MADE_ANEW}. Train the model again (ModelZoo.train), or reset the data set's "
                         "preparation.")
    return None if features == record.features else record.features


def _refuse_test_overlap(dataset, model):
    record = _record(model)
    if record is None or record.dataset() is not _source(dataset):
        return  # another data set of the same features: scored as it is
    test_rows = getattr(dataset, "test_idx", None)
    if test_rows is None:
        return
    overlap = record.overlap(test_rows)
    if overlap:
        raise ValueError(f"The data set's \"test\" split holds {overlap} of the {record.train_rows.size} rows the "
                         f"model {_name(model)!r} was trained on (the split changed since its training): its test "
                         "scores would be scores on training rows. Train the model again on the current split "
                         "(ModelZoo.train), or set the split it was trained on back.")


def check_fitted_on(dataset, model):
    """The data set to test `model` on: `dataset`, or a view of it in the model's feature order
    (`in_feature_order`) where it holds the model's features in another order.

    Raises
    ------
    ValueError
        Before any work, where the model was not fitted on what the data set holds: settings
        changed since the fit, other features, columns made anew since the model was trained on
        the data set, a "test" split holding its training rows; naming what differs and the way on.
    """
    return check_fitted_on_all(dataset, [model])


def check_fitted_on_all(dataset, models):
    """`check_fitted_on` of models tested together, which read the data set in one order.

    Raises
    ------
    ValueError
        As `check_fitted_on`, and for models that read the features in different orders.
    """
    own = tuple(dataset.feature_names) if getattr(dataset, "feature_names", None) is not None else None
    orders = {}
    for model in models:
        order = _checked_inputs(dataset, model)
        _refuse_test_overlap(dataset, model)
        orders.setdefault(own if order is None else order, []).append(model)
    if len(orders) > 1:
        told = "; ".join(f"{', '.join(repr(_name(model)) for model in held)} in {list(order)}"
                         for order, held in orders.items())
        raise ValueError(f"The models read the data set's features in different orders ({told}): one test reads "
                         "the rows in one order. Test them one at a time, or train them on one data set.")
    order = next(iter(orders), own)
    return dataset if order == own else in_feature_order(dataset, order)


def stale_fit(dataset, model):
    """Why the zoo's scores of `model`, trained on `dataset`, no longer hold (None while they do):
    it was fitted anew elsewhere or its settings changed, the data set holds other features or
    columns made anew, or its split changed."""
    told = _settings_refusal(model)
    if told:
        return f"its settings changed since its training ({', '.join(map(repr, _changed_settings(model)))})"
    record = _record(model)
    if record is None or record.dataset() is not dataset:
        return "it was fitted anew since, elsewhere than by the zoo"
    features = tuple(dataset.feature_names)
    if features != record.features:
        return f"the data set holds {_other_features(record, features)}"
    if _columns_made_anew(record, dataset):
        return "the data set's columns were made anew since its training"
    for split, recorded in (("train", record.train_rows), ("test", record.test_rows)):
        now = getattr(dataset, split + "_idx")
        if recorded is None or now is None or not np.array_equal(np.asarray(now), recorded):
            return f"the data set's {split!r} split changed since its training"
    return None


def check_registrable(dataset, model):
    """Refuse to register `model` as a model of `dataset` where it was not fitted on what the data
    set holds (settings changed since the fit, other features or another order, columns made anew).

    Raises
    ------
    ValueError
        Naming what differs and the way on.
    """
    order = _checked_inputs(dataset, model, doing="registered as a model of")
    if order is not None:
        raise ValueError(f"The model {_name(model)!r} reads its features in the order {list(order)}, the data set "
                         f"holds them in the order {list(dataset.feature_names)}: a registered model of it would "
                         "be loaded and scored in the data set's order. Train the model again on this data set.")
