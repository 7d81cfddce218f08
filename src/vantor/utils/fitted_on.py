"""What a model was fitted on, kept in the fitted model (its `fitted_on_`), as scikit-learn keeps
`feature_names_in_`.

Every successful fit of a model of ours sets the record (`note_fit`): the names of its inputs in
order, and where they came from a data set (arrays it handed out, `vantor.data.held_arrays`), a
digest of each input column's values and of the preparation behind it, the data set's identity
and the training rows by that identity (`TrainingRows`, one per split, shared by the models
fitted on it); a fit on a frame with named columns records the names, one on bare arrays what it
can. It also records the model's settings by value. The record is an attribute of the model: a
copy, a pickle, the store and a new process carry it, and `clone` drops it. A data set keeps its
identity through copies, registration and loading (`dataset_identity`), so every check compares
what the data set holds with what the model recorded, whatever objects carry them.

A test of the model refuses, before any work, changed settings, a data set of other features, one
whose inputs hold other values since the model was fitted on it (or, for another data set, were
prepared otherwise), and a "test" split that holds rows the model was trained on; a data set of
the same features in another order is read in the model's order (`in_feature_order`). Only the
model's own inputs are compared, by name then by value, so steps that leave them equal refuse
nothing. A model that carries no record (a file written before records, a model outside ours) is
tested as it comes, and the test says so once.

The zoo's scores of a model hold while `scored_state` of the model and its data set is unchanged
(`stale_scores`); the zoo registers a model only where it was fitted on what the data set holds
(`check_registrable`).
"""

import copy
import functools
import hashlib
import uuid
import warnings
import weakref

import numpy as np

from vantor.utils.state import array_digest, dataset_token, frame_token, identity
from vantor.utils.toolkit_warnings import VantorWarning

#: The attribute of a fitted model that holds its `FittedOn`.
RECORD = "fitted_on_"
_MISSING = object()
# Settings that change how a model runs or what it reports beside its predictions, never what it
# learns or predicts.
_RUNNING = frozenset({"name", "n_jobs", "nthread", "n_threads", "num_threads", "thread_count", "verbose",
                      "verbosity", "silent", "logging_level", "device", "callbacks", "importance_type"})


def _digest(*parts):
    found = hashlib.blake2b(digest_size=16)
    for part in parts:
        found.update(part if isinstance(part, (bytes, memoryview)) else str(part).encode())
    return found.hexdigest()


# --- the record ------------------------------------------------------------------------------


class TrainingRows:
    """The rows a model was trained on, by the data set's row identity: the data set's identity
    and a bitmap over its rows. One object per split of a data set, shared by the models fitted
    on it; it never changes, so copies of a model share it too."""

    __slots__ = ("dataset", "n_rows", "count", "bits", "digest")

    def __init__(self, dataset, positions, n_rows):
        positions = np.asarray(positions, dtype=np.int64)
        mask = np.zeros(n_rows, dtype=bool)
        mask[positions] = True
        self.dataset, self.n_rows, self.count = dataset, int(n_rows), int(np.count_nonzero(mask))
        self.bits = np.packbits(mask)
        self.bits.flags.writeable = False
        self.digest = array_digest(positions)

    def overlap(self, rows):
        """How many of the row positions `rows` the model was trained on."""
        rows = np.asarray(rows, dtype=np.int64)
        rows = rows[(rows >= 0) & (rows < self.n_rows)]
        return int(np.count_nonzero((self.bits[rows >> 3] >> (7 - (rows & 7))) & 1))

    def __copy__(self):
        return self

    def __deepcopy__(self, memo):
        return self

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state[name])
        self.bits.flags.writeable = False


class FittedOn:
    """What one fit of a model was fitted on (the model's `fitted_on_`).

    Attributes
    ----------
    features : tuple of str or None
        The input names in order; None for bare arrays.
    columns, preparation : tuple of str or None
        Per input, a digest of the column's values over the data set's rows, and of the
        preparation steps behind it; None where the inputs came from no data set.
    dataset : str or None
        The identity of the data set the inputs came from.
    rows : TrainingRows or None
        The training rows, by that data set's row identity.
    settings : dict or None
        The settings by value (`_settings`), the run-only ones left out; None for a model whose
        functions read their settings at each call.
    fit, calibration : str or None
        A token of the fit, and of the calibration made on it since (None before any).
    """

    __slots__ = ("features", "columns", "preparation", "dataset", "rows", "settings", "fit", "calibration")

    def __init__(self, **fields):
        for name in self.__slots__:
            setattr(self, name, fields.get(name))

    def replaced(self, **changes):
        return FittedOn(**dict(self.__getstate__(), **changes))

    def __getstate__(self):
        return {name: getattr(self, name) for name in self.__slots__}

    def __setstate__(self, state):
        for name in self.__slots__:
            setattr(self, name, state.get(name))

    def __copy__(self):
        return self  # never changed in place: a change makes a new record

    def __repr__(self):
        return f"FittedOn(features={self.features!r}, dataset={self.dataset!r})"


def record_of(model):
    """The `FittedOn` of `model`, None where it carries none."""
    state = getattr(model, "__dict__", None)
    return None if state is None else state.get(RECORD)


# --- data sets: identity, columns, preparation, rows -----------------------------------------


def _source(dataset):
    """The data set a view in another feature order was made of (the data set itself otherwise)."""
    source = getattr(dataset, "_ordered_source", None)
    return dataset if source is None else source


def dataset_identity(dataset):
    """The identity of `dataset`'s rows (`vantor.data.stored_datasets.rows_identity`): made when
    rows are loaded, kept by copies, pickles, registration and loading; None for no data set."""
    if dataset is None:
        return None
    from vantor.data.stored_datasets import rows_identity

    return rows_identity(_source(dataset))


# source data set -> (token of its processed frame, {column name: digest of its values})
_column_digests = weakref.WeakKeyDictionary()


def _column_digest(column):
    values = column.to_numpy()
    if values.dtype.kind in "biufcmM":
        return array_digest(values)
    import pandas as pd

    return _digest("objects", pd.util.hash_pandas_object(column.astype(object), index=False).to_numpy().tobytes())


def column_digests(dataset, names):
    """A digest of the values of each column `names` of the data set's processed frame (None for
    a column it lacks); kept until the frame's storage changes."""
    source = _source(dataset)
    frame = source.__dict__.get("_data")
    if frame is None:
        return None
    token = frame_token(frame)
    try:
        held = _column_digests.get(source)
        if held is None or held[0] != token:
            held = _column_digests[source] = (token, {})
    except TypeError:
        held = (token, {})
    found = held[1]
    for name in names:
        if name not in found:
            found[name] = _column_digest(frame[name]) if name in frame.columns else None
    return tuple(found[name] for name in names)


def _executed_steps(source):
    steps = []
    for getter in ("get_preprocessor", "get_feature_engineer"):
        queue = getattr(source, getter, None)
        if queue is None:
            continue
        try:
            steps += queue().get_status()["executed_steps"]
        except Exception:  # noqa: BLE001 - a data set without that queue has no such steps
            continue
    return steps


def _step_text(step):
    return repr((step.get("name"), sorted((str(key), repr(value)) for key, value in step.get("kwargs", {}).items())))


def _touches(step, name, raw):
    features = step.get("kwargs", {}).get("features")
    if features is None or name not in raw:
        return True
    return name in ([features] if isinstance(features, str) else list(features))


def preparation_digests(dataset, names):
    """A digest of the executed preparation steps (preprocessing, feature engineering) behind
    each column `names`."""
    source = _source(dataset)
    steps = [(step, _step_text(step)) for step in _executed_steps(source)]
    raw = source.__dict__.get("_raw_data")
    raw = set() if raw is None else set(raw.columns)
    return tuple(_digest(*[text for step, text in steps if _touches(step, name, raw)]) for name in names)


# source data set -> its latest TrainingRows
_training_rows = weakref.WeakKeyDictionary()


def training_rows(dataset, positions):
    """The `TrainingRows` of `positions` in `dataset`: the one its models fitted on the same rows
    share, or a new one."""
    source = _source(dataset)
    frame = source.__dict__.get("_data")
    n_rows = 0 if frame is None else len(frame)
    positions = np.asarray(positions, dtype=np.int64)
    if positions.size and (positions.min() < 0 or positions.max() >= n_rows):
        return None
    ident, digest = dataset_identity(source), array_digest(positions)
    try:
        held = _training_rows.get(source)
    except TypeError:
        held = None
    if held is not None and (held.dataset, held.n_rows, held.digest) == (ident, n_rows, digest):
        return held
    rows = TrainingRows(ident, positions, n_rows)
    try:
        _training_rows[source] = rows
    except TypeError:
        pass
    return rows


def _from_dataset(dataset, features, rows, current=True):
    source = _source(dataset)
    found = {"features": tuple(features), "dataset": dataset_identity(source)}
    if current:
        found["columns"] = column_digests(source, features)
        found["preparation"] = preparation_digests(source, features)
    if rows is not None:
        found["rows"] = training_rows(source, rows)
    return found


def _inputs_of(X):
    """What a fit on `X` can record of its inputs."""
    from vantor.data.held_arrays import handed_from

    handed = handed_from(X)
    dataset = None if handed is None else handed.dataset()
    if dataset is not None:
        rows = handed.rows if handed.split in ("main", "train", "test") else None
        current = handed.token == dataset_token(dataset)
        return _from_dataset(dataset, handed.features, rows, current=current and rows is not None)
    columns = getattr(X, "columns", None)
    if columns is not None and getattr(X, "ndim", 2) == 2:
        return {"features": tuple(str(name) for name in columns)}
    return {}


def note_fit(model, args, kwargs):
    """Set the record of `model`, just fitted with `args` and `kwargs` (X first)."""
    state = getattr(model, "__dict__", None)
    if state is None:
        return
    X = args[0] if args else kwargs.get("X")
    try:
        found = _inputs_of(X)
    except Exception:  # noqa: BLE001 - inputs that tell nothing are recorded as bare arrays
        found = {}
    settings = None if getattr(model, "_settings_read_live", False) else _settings(model)
    state[RECORD] = FittedOn(settings=settings, fit=uuid.uuid4().hex, **found)


def note_calibration(model):
    """Note that `model` was calibrated anew (or its calibration reset): what it predicts changed."""
    record = record_of(model)
    if record is not None:
        model.__dict__[RECORD] = record.replaced(calibration=uuid.uuid4().hex)


def record_fit(model, dataset):
    """Record that `model` was just fitted on the "train" split of `dataset` (the zoo's fit)."""
    record = record_of(model)
    if record is None or getattr(dataset, "feature_names", None) is None:
        return
    model.__dict__[RECORD] = record.replaced(**_from_dataset(dataset, dataset.feature_names, dataset.train_idx))


# --- settings --------------------------------------------------------------------------------


_PLAIN = (int, float, str, bytes, bool, type(None))
_DEPTH = 6


def _generators():
    return (np.random.RandomState, np.random.Generator, np.random.BitGenerator)


def _setting(value, depth=0):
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
        return (type(value).__name__,) + tuple(_setting(entry, depth) for entry in value)
    if isinstance(value, dict):
        return ("dict",) + tuple((_setting(key, depth), _setting(entry, depth)) for key, entry in value.items())
    if isinstance(value, np.ndarray):
        return ("ndarray", array_digest(value))
    if isinstance(value, type):
        return ("type", value.__module__, value.__qualname__)
    if isinstance(value, _generators()):
        return ("generator", type(value).__name__)
    if hasattr(value, "get_params") and depth < _DEPTH:
        found = _settings(value, depth + 1)
        if found is not None:
            return (type(value).__name__, tuple(sorted(found.items(), key=lambda item: item[0])))
    try:
        import dill

        return ("pickled", type(value).__qualname__, _digest(dill.dumps(value)))
    except Exception:  # noqa: BLE001 - an object that cannot be read is known by its kind
        return ("object", type(value).__module__, type(value).__qualname__)


def _settings(model, depth=0):
    try:
        params = model.get_params(deep=False)
    except Exception:  # noqa: BLE001 - no settings to read
        return None
    return {key: _setting(value, depth) for key, value in params.items() if key not in _RUNNING}


# Settings an estimator keeps under private names (CatBoost's, LightGBM's extra ones).
_HELD_SETTINGS = ("_init_params", "_other_params", "_hyperparameters")
# Longer containers are told by identity alone at a glance.
_GLANCE_LENGTH = 64


def _glance_at(value, depth):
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
    at a freed address matches, and arrays by their content too."""
    return tuple((key, _glance_at(value, depth)) for key, value in vars(model).items()
                 if key in _HELD_SETTINGS or not (key[0] == "_" or key[-1] == "_" or key in _RUNNING))


# model -> (its record, a glance at its settings that equal the record's): kept beside the model,
# a shortcut of this process only; a check never depends on it being there.
_glances = weakref.WeakKeyDictionary()


def _changed_settings(model):
    """The names of the settings of `model` that differ from its latest fit's: a glance first,
    the settings by value (`get_params`) only where the glance differs."""
    record = record_of(model)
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
    now = _settings(model) or {}
    fitted = record.settings
    changed = sorted(key for key in set(fitted) | set(now) if fitted.get(key, _MISSING) != now.get(key, _MISSING))
    if not changed and glance is not None:
        try:
            _glances[model] = (record, glance)
        except TypeError:
            pass
    return changed


def check_settings_unchanged(model):
    """Refuse a prediction of `model` whose settings changed since its fit (the run-only ones,
    such as n_jobs or verbose, excepted): it would still be the former settings' fit.

    Raises
    ------
    ValueError
        Naming the settings and the way on.
    """
    if record_of(model) is not None and _changed_settings(model):
        raise ValueError(f"{_settings_refusal(model)}, before it predicts.")


def _name(model):
    return getattr(model, "name", type(model).__name__)


# --- a data set read in a model's feature order ---------------------------------------------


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


def _changed_columns(dataset, record):
    """(how, names) of the model's inputs that differ from those it was fitted on: by value on
    the data set it was fitted on ("made"), by their preparation on another ("prepared");
    None while they are the same."""
    source = _source(dataset)
    if record.dataset is not None and record.dataset == dataset_identity(source):
        if record.columns is None:
            return None
        now = column_digests(source, record.features)
        changed = [name for name, then, held in zip(record.features, record.columns, now or ()) if then != held]
        return ("made", changed) if changed else None
    if record.preparation is None:
        return None
    now = preparation_digests(source, record.features)
    changed = [name for name, then, held in zip(record.features, record.preparation, now) if then != held]
    return ("prepared", changed) if changed else None


_MADE_ANEW = ("(a preprocessing or feature-engineering run, or a column set anew): its values are no longer those "
              "the model was fitted on")


def _columns_refusal(dataset, model, record):
    found = _changed_columns(dataset, record)
    if found is None:
        return None
    how, names = found
    if how == "made":
        return (f"The data set's columns were made anew since the model {_name(model)!r} was trained on it "
                f"({', '.join(map(repr, names))}) {_MADE_ANEW}. Train the model again (ModelZoo.train), or reset the "
                "data set's preparation.")
    return (f"The data set's columns {', '.join(map(repr, names))} were prepared otherwise than those the model "
            f"{_name(model)!r} was fitted on (other preprocessing or feature-engineering steps). Prepare them as "
            "the model's were, or train the model on this data set.")


def _checked_inputs(dataset, model, doing="scored on"):
    """The feature order `model` reads `dataset` in: None for the data set's own, else the
    model's (the same names in another order). Refuses changed settings, other features and
    inputs of other values."""
    told = _settings_refusal(model)
    if told:
        raise ValueError(f"{told}, before it is {doing} a data set.")
    record = record_of(model)
    if record is None or record.features is None or getattr(dataset, "feature_names", None) is None:
        return None
    features = tuple(dataset.feature_names)
    if features != record.features and sorted(features) != sorted(record.features):
        raise ValueError(f"The model {_name(model)!r} cannot be {doing} this data set, which holds "
                         f"{_other_features(record, features)}. Set the model's features active, or train the "
                         "model again on this data set.")
    told = _columns_refusal(dataset, model, record)
    if told:
        raise ValueError(told)
    return None if features == record.features else record.features


def _refuse_test_overlap(dataset, model):
    record = record_of(model)
    rows = None if record is None else record.rows
    if rows is None or rows.dataset != dataset_identity(_source(dataset)):
        return  # another data set: scored as it is
    test_rows = getattr(dataset, "test_idx", None)
    if test_rows is None:
        return
    overlap = rows.overlap(test_rows)
    if overlap:
        raise ValueError(f"The data set's \"test\" split holds {overlap} of the {rows.count} rows the "
                         f"model {_name(model)!r} was trained on (the split changed since its training): its test "
                         "scores would be scores on training rows. Train the model again on the current split "
                         "(ModelZoo.train), or set the split it was trained on back.")


# Models already told to carry no record, by identity, so that each is told once.
_told_unrecorded = weakref.WeakSet()


def _tell_unrecorded(model):
    if record_of(model) is not None:
        return
    try:
        if model in _told_unrecorded:
            return
        _told_unrecorded.add(model)
    except TypeError:
        pass
    warnings.warn(f"The model {_name(model)!r} carries no record of what it was fitted on (a model file written "
                  "before models kept one, or a model outside vantor's): it is tested as it comes, without the "
                  "checks of its inputs, settings and training rows. Fit it again to have them.", VantorWarning,
                  stacklevel=4)


def check_fitted_on(dataset, model, tell=True):
    """The data set to test `model` on: `dataset`, or a view of it in the model's feature order
    (`in_feature_order`) where it holds the model's features in another order.

    Raises
    ------
    ValueError
        Before any work, where the model was not fitted on what the data set holds: settings
        changed since the fit, other features, inputs of other values since the model was fitted
        on the data set (prepared otherwise, on another one), a "test" split holding its training
        rows; naming what differs and the way on.
    """
    return check_fitted_on_all(dataset, [model], tell=tell)


def check_fitted_on_all(dataset, models, tell=True):
    """`check_fitted_on` of models tested together, which read the data set in one order; a
    model that carries no record is told once (unless `tell` is false).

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
    for model in models if tell else ():
        _tell_unrecorded(model)
    order = next(iter(orders), own)
    return dataset if order == own else in_feature_order(dataset, order)


def check_registrable(dataset, model):
    """Refuse to register `model` as a model of `dataset` where it was not fitted on what the data
    set holds (settings changed since the fit, other features or another order, inputs of other
    values).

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


# --- whether scores still describe a model and its data ---------------------------------------


def _rows_digest(rows):
    return None if rows is None else array_digest(np.asarray(rows, dtype=np.int64))


def scored_state(dataset, model):
    """What scores of `model` on `dataset` depend on, by value: the model's fit, calibration and
    settings, the data set's identity, split, input columns and weights."""
    record = record_of(model)
    source = _source(dataset)
    features = tuple(dataset.feature_names)
    weights = getattr(dataset, "sample_weight_name", None)
    return {
        "fit": None if record is None else record.fit,
        "calibration": None if record is None else record.calibration,
        "settings": _setting(_settings(model)),
        "dataset": dataset_identity(source),
        "features": features,
        "columns": column_digests(source, features),
        "train": _rows_digest(dataset.train_idx),
        "test": _rows_digest(dataset.test_idx),
        "weights": None if weights is None else (weights, column_digests(source, [weights])),
    }


_WHY = {
    "fit": "it was fitted anew since, elsewhere than by the zoo",
    "calibration": "it was calibrated anew since its training",
    "settings": "its settings changed since its training",
    "dataset": "the data set holds other rows than those it was scored on",
    "features": "the data set holds other features than those it was scored on",
    "columns": "the data set's columns were made anew since its training",
    "train": "the data set's 'train' split changed since its training",
    "test": "the data set's 'test' split changed since its training",
    "weights": "the data set's sample weights changed since its training",
}


def stale_scores(dataset, model, scored):
    """Why scores of `model` made while `scored_state` was `scored` no longer hold (None while they
    do)."""
    if scored is None:
        return _WHY["fit"]
    changed = _changed_settings(model) if record_of(model) is not None else []
    if changed:
        return f"its settings changed since its training ({', '.join(map(repr, changed))})"
    now = scored_state(dataset, model)
    for key, why in _WHY.items():
        if now.get(key) != scored.get(key):
            return why
    return None


def fitted_on_as_it_is(dataset, model):
    """Whether `dataset` holds, as it stands, the rows, split and input values `model` was fitted
    on (False for a model without a record of them)."""
    record = record_of(model)
    rows = None if record is None else record.rows
    if rows is None or getattr(dataset, "train_idx", None) is None or rows.dataset != dataset_identity(dataset):
        return False
    if rows.digest != _rows_digest(dataset.train_idx):
        return False
    return record.columns is None or column_digests(dataset, record.features) == record.columns


def dataset_state(dataset):
    """The data set's rows, split and columns by value: equal while a registration of it would
    store the same."""
    source = _source(dataset)
    features = tuple(getattr(dataset, "feature_names", None) or ())
    rows = (None, None)
    if dataset.is_splitted():
        rows = (_rows_digest(dataset.train_idx), _rows_digest(dataset.test_idx))
    return dataset_identity(source), features, rows, column_digests(source, features)
