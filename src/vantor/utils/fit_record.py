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

The checks a test and the zoo ask of the record are `vantor.data.fitted_checks`.
"""

import functools
import hashlib
import pickle
import uuid
import weakref

import numpy as np

from vantor.utils.fit_settings import changed_settings, model_name, settings_held, settings_of
from vantor.utils.handed import handed_from, locked
from vantor.utils.state import array_digest, dataset_token, frame_token
from vantor.utils.training_rows import (RowKeys, TrainingRows, array_row_keys, dataset_identity,  # noqa: F401
                                       row_keys_of_words, source_of, training_rows)

#: The attribute of a fitted model that holds its `FittedOn`.
RECORD = "fitted_on_"
#: The form of the records a fit writes now. 2: column digests by the values a model reads (an
#: int column and the floats it equals are equal), the training rows by their content, the
#: target; 3: the preparation of each input with what its steps learnt. A record of an earlier
#: version (without one: 1) is read as it was written.
VERSION = 3


def _hasher(*parts):
    # The digest's state once it has read `parts`; a copy reads on from there.
    found = hashlib.blake2b(digest_size=16)
    for part in parts:
        found.update(part if isinstance(part, (bytes, memoryview)) else str(part).encode())
    return found


def _digest(*parts):
    return _hasher(*parts).hexdigest()


# --- the record ------------------------------------------------------------------------------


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
    keys : RowKeys or None
        The training rows by their content (`vantor.utils.training_rows.RowKeys`), whatever
        object held them.
    target : tuple or None
        The target's name (None where the fit was given bare values) and a digest of the values
        fitted on.
    version : int or None
        The form of the record (`VERSION`); None for a record written before records had one.
    """

    _FIELDS = ("features", "columns", "preparation", "dataset", "rows", "settings", "fit", "calibration", "keys",
               "target", "version", "seal")
    # `problem`: what makes a record read back from a file other than what a fit writes (None
    # for a sound one); `glanced`: the last glance at a model's settings found equal to the
    # record's (`vantor.utils.fit_settings.changed_settings`), a shortcut of this process only.
    # Neither is written.
    __slots__ = _FIELDS + ("problem", "glanced")

    def __init__(self, **fields):
        for name in self._FIELDS:
            setattr(self, name, fields.get(name))
        self.seal, self.problem, self.glanced = _seal(self), None, None

    def replaced(self, **changes):
        return FittedOn(**dict(self.__getstate__(), **changes))

    def __getstate__(self):
        return {name: getattr(self, name) for name in self._FIELDS}

    def __setstate__(self, state):
        if not isinstance(state, dict):
            state = {}
        for name in self._FIELDS:
            setattr(self, name, state.get(name))
        self.problem = _problem(self) if state else "it holds nothing"
        self.glanced = None

    def __copy__(self):
        return self  # never changed in place: a change makes a new record

    def __repr__(self):
        return f"FittedOn(features={self.features!r}, dataset={self.dataset!r})"


def _seal(record):
    """A digest of every field of `record` but the seal: a record edited by hand no longer
    matches the seal its fit wrote."""
    rows, keys = record.rows, record.keys
    return _digest(repr((record.features, record.columns, record.preparation, record.dataset, record.settings,
                         record.fit, record.calibration, record.target, record.version)),
                   "rows", *(() if rows is None else (rows.dataset, rows.n_rows, rows.count, rows.digest, rows.bits)),
                   "keys", *(() if keys is None else (keys.count, keys.n_columns, keys.highs, keys.lows)))


def _texts(value, length=None):
    """Whether `value` is a tuple of texts (None entries allowed) of `length` entries."""
    return (isinstance(value, tuple) and all(entry is None or isinstance(entry, str) for entry in value)
            and (length is None or len(value) == length))


def _problem(record):
    """What makes `record`, as read back, other than what a fit writes (None where it is one)."""
    if record.features is not None and not (_texts(record.features) and None not in record.features):
        return f"its features are a {type(record.features).__name__}, not a tuple of names"
    width = None if record.features is None else len(record.features)
    for name in ("columns", "preparation"):
        value = getattr(record, name)
        if value is not None and not _texts(value, width):
            return f"its {name} are not one digest for each feature"
    for name in ("dataset", "fit", "calibration", "seal"):
        if getattr(record, name) is not None and not isinstance(getattr(record, name), str):
            return f"its {name} is a {type(getattr(record, name)).__name__}, not a text"
    if record.settings is not None and not isinstance(record.settings, dict):
        return f"its settings are a {type(record.settings).__name__}, not a mapping"
    if record.version is not None and (not isinstance(record.version, int) or not 2 <= record.version <= VERSION):
        return f"its version {record.version!r} is none this release writes or reads"
    rows = record.rows
    if rows is not None and not (isinstance(rows, TrainingRows) and isinstance(rows.n_rows, int)
                                 and isinstance(rows.bits, bytes) and len(rows.bits) == -(-rows.n_rows // 8)):
        return "its training rows are not a bitmap over the data set's rows"
    keys = record.keys
    if keys is not None and not (isinstance(keys, RowKeys) and keys.sound()):
        return "its training rows by content are not those a fit writes"
    if record.target is not None and not (_texts(record.target, 2)):
        return "its target is not a name and a digest"
    if record.version is not None and record.seal != _seal(record):
        return "its fields are not those its fit wrote (edited)"
    return None


def record_of(model):
    """The `FittedOn` of `model`, None where it carries none.

    Raises
    ------
    ValueError
        For a record that is not what a fit writes (a file's record edited or replaced): it is
        read in no part.
    """
    state = getattr(model, "__dict__", None)
    record = None if state is None else state.get(RECORD)
    if record is not None and (not isinstance(record, FittedOn) or record.problem is not None):
        raise ValueError(record_refusal(model, record))
    return record


def record_refusal(model, record, where=None):
    """What a refusal of the record `record` of `model` says (None for a sound one)."""
    problem = (f"it is a {type(record).__name__}, not a record" if not isinstance(record, FittedOn)
               else record.problem)
    if problem is None:
        return None
    held = f"The model {model_name(model)!r}" if where is None else f"{where} holds a model that"
    return (f"{held} carries a record of what it was fitted on ({RECORD}) that is not what a fit writes ({problem}): "
            "it is read in no part. Fit the model again (model.fit or ModelZoo.train), which records anew what "
            "it is fitted on.")


def check_record(model, where):
    """Refuse `model`, read back from `where` (a file, named in the message), where its record
    is not what a fit writes."""
    record = getattr(model, "__dict__", {}).get(RECORD)
    told = None if record is None else record_refusal(model, record, where)
    if told:
        raise ValueError(told)


# --- data sets: columns and preparation -----------------------------------------------------


# source data set -> (token of its processed frame, {column name: digest of its values})
_column_digests = weakref.WeakKeyDictionary()


def values_digest(values, version=VERSION):
    """A digest of an array of values as a model reads them: from the second version on, numbers
    (bools, ints, floats) by the floats they equal, in one pass (`target_digest`)."""
    values = np.asarray(values)
    if version >= 2 and values.dtype.kind in "biuf" and values.ndim == 1:
        return target_digest(values)
    return array_digest(values)


@functools.lru_cache(maxsize=8)
def _positional_weights(n_values):
    """Two odd 64-bit weights a position, the same in every process ((2, n) uint64)."""
    positions = np.arange(1, 2 * n_values + 1, dtype=np.uint64).reshape(2, n_values)
    weights = row_keys_of_words(positions, positions) | np.uint64(1)
    weights.flags.writeable = False
    return weights


def target_digest(values):
    """A digest of values in their order, numbers by the floats they equal (every NaN as one):
    two sums of their 64-bit words, each word weighed by an odd weight of its position (modulo
    2**64), one matrix product."""
    values = np.asarray(values)
    if values.dtype.kind not in "biuf" or values.ndim != 1:
        return array_digest(values)
    floats = values.astype(np.float64, copy=False)
    gaps = np.isnan(floats)
    if gaps.any():
        floats = floats.copy()
        floats[gaps] = np.nan
    sums = _positional_weights(floats.size) @ np.ascontiguousarray(floats).view(np.uint64)
    return f"{floats.size}:{int(sums[0]):016x}{int(sums[1]):016x}"


def _column_digest(column, version):
    values = column.to_numpy()
    if values.dtype.kind in "biufcmM":
        return values_digest(values, version)
    import pandas as pd

    return _digest("objects", pd.util.hash_pandas_object(column.astype(object), index=False).to_numpy().tobytes())


def held_while(table, source, token):
    """The mapping `table` (a weak table by data set) keeps for `source` while its state is
    `token`: an empty one when the state moved on (or for a data set that takes no weak
    reference, kept nowhere)."""
    try:
        held = table.get(source)
        if held is None or held[0] != token:
            held = table[source] = (token, {})
    except TypeError:
        held = (token, {})
    return held[1]


def column_digests(dataset, names, version=VERSION):
    """A digest of the values of each column `names` of the data set's processed frame (None for
    a column it lacks), in the form of the record `version`; kept until the frame's storage
    changes."""
    source = source_of(dataset)
    frame = source.__dict__.get("_data")
    if frame is None:
        return None
    found = held_while(_column_digests, source, frame_token(frame))
    version = version or 1
    for name in names:
        if (version, name) not in found:
            found[version, name] = _column_digest(frame[name], version) if name in frame.columns else None
    return tuple(found[version, name] for name in names)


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


def _step_text(step, version):
    text = repr((step.get("name"), sorted((str(key), repr(value)) for key, value in step.get("kwargs", {}).items())))
    return text if version < 3 else text + _learnt(step)


def _learnt(step):
    """A digest of what a step learnt when it was fitted (its fitted transformers, fill values,
    bins), read from its pickled state without the data set it belongs to."""
    held = step.get("test_obj")
    state = getattr(held, "__dict__", None)
    if state is None:
        return " learnt: none"
    try:
        return " learnt: " + _digest(pickle.dumps({key: value for key, value in state.items() if key != "dataset"},
                                                  protocol=4))
    except Exception:  # noqa: BLE001 - a state that cannot be read is known by the step's kind
        return f" learnt: {type(held).__qualname__}"


def _touches(step, name, raw):
    features = step.get("kwargs", {}).get("features")
    if features is None or name not in raw:
        return True
    return name in ([features] if isinstance(features, str) else list(features))


# source data set -> (its state token, {version: the executed steps with their texts})
_preparations = weakref.WeakKeyDictionary()


def preparation_digests(dataset, names, version=VERSION):
    """A digest of the executed preparation steps (preprocessing, feature engineering) behind
    each column `names`, in the form of the record `version`: from the third on, with what each
    step learnt, so that a step fitted on other rows is another preparation."""
    source = source_of(dataset)
    version = version or 1
    held = held_while(_preparations, source, dataset_token(source))
    if version not in held:
        held[version] = [(step, _step_text(step, version)) for step in _executed_steps(source)]
    raw = source.__dict__.get("_raw_data")
    raw = set() if raw is None else set(raw.columns)
    return tuple(_digest(*[text for step, text in held[version] if _touches(step, name, raw)]) for name in names)


def _from_dataset(dataset, features, rows, current=True):
    source = source_of(dataset)
    found = {"features": tuple(features), "dataset": dataset_identity(source)}
    if current:
        found["columns"] = column_digests(source, features)
        found["preparation"] = preparation_digests(source, features)
    if rows is not None:
        found["rows"] = training_rows(source, rows)
    return found


def _inputs_of(X):
    """What a fit on `X` can record of its inputs, and the `HandedFrom` of `X` while the data set is
    as it handed it out (None otherwise)."""
    handed = handed_from(X)
    dataset = None if handed is None else handed.dataset()
    if dataset is not None:
        rows = handed.rows if handed.split in ("main", "train", "test") else None
        current = handed.token == dataset_token(dataset)
        found = _from_dataset(dataset, handed.features, rows, current=current and rows is not None)
        return found, handed if current else None
    columns = getattr(X, "columns", None)
    if columns is not None and getattr(X, "ndim", 2) == 2:
        return {"features": tuple(str(name) for name in columns)}, None
    return {}, None


# (what, id of a read-only array: one a data set handed out) -> (a weak reference to it, what was
# read of it): the models a zoo fits on one split read its rows and target once.
_read_of = {}


def _read_once(what, array, read):
    """`read(array)`, kept while `array` lives where nothing can write into it (`locked`: a
    read-only array owning its memory can be made writeable and changed), computed anew for any
    other."""
    if not (isinstance(array, np.ndarray) and locked(array)):
        return read(array)
    key = (what, id(array))
    held = _read_of.get(key)
    if held is not None and held[0]() is array:
        return held[1]
    found = read(array)
    try:
        _read_of[key] = (weakref.ref(array, lambda _, key=key: _read_of.pop(key, None)), found)
    except TypeError:
        pass
    return found


def _row_keys(X):
    keys = array_row_keys(X)
    return None if keys is None else RowKeys(keys, np.shape(X)[1])


def _row_keys_of(X):
    """The `RowKeys` of the rows of `X` (None where it is no table of values)."""
    return _read_once("rows", X, _row_keys)


def _target_of(y, handed):
    """(name, digest) of the target values `y` a fit was given, the name from the data set that
    handed them out with the inputs (`handed`) or from `y` itself (None where neither tells)."""
    if y is None:
        return None
    if handed is not None and handed.handed_target(y):
        name = getattr(handed.dataset(), "target_feature_name", None)
    else:
        name = getattr(y, "name", None)
    try:
        digest = _read_once("target", y, lambda values: target_digest(np.asarray(values)))
    except Exception:  # noqa: BLE001 - values that cannot be read as an array
        digest = None
    return None if name is None else str(name), digest


def _fit_token(model, settings, keys, target, kwargs):
    """A token of the fit: the same for a fit of the same settings on the same rows and target
    where the fit draws from no unseeded randomness, so that a refit changes nothing; a new one
    otherwise."""
    seed = settings.get("random_state", 0) if settings is not None else None
    extra = set(kwargs) - {"X", "y", "sample_weight"}
    if settings is None or keys is None or target is None or extra or not isinstance(seed, int):
        return uuid.uuid4().hex
    known = model.__dict__.get("_known_token_start")
    start = _token_start(model, settings, keys) if known is None else known(settings, keys, _token_start)
    found = start.copy()
    found.update(repr(target).encode())
    return found.hexdigest()


def _token_start(model, settings, keys):
    """The digest of a fit's token (`_fit_token`) once it has read all but the target: the
    model's class, its settings and the training rows' keys. A caller that fits many models of
    one class with the same settings on the same rows (a booster's rounds) may hand each the
    reader it keeps of the first (`_known_token_start`, called with the settings, the keys and
    this function), which reads them once for all; the state it gives is copied, never read on."""
    return _hasher(type(model).__module__, type(model).__qualname__, repr(sorted(settings.items(), key=str)),
                   keys.highs, keys.lows, keys.count)


def _settings_of_fit(model):
    """The settings of `model` by value (`settings_of`). A caller that fits many models of one
    class with the same settings (a booster's rounds) may hand each the reader it keeps of the
    first (`_known_settings`, called with `settings_of`), which reads them once for all."""
    known = model.__dict__.get("_known_settings")
    return settings_of(model) if known is None else known(settings_of)


def note_fit(model, args, kwargs):
    """Set the record of `model`, just fitted with `args` and `kwargs` (X first, then y)."""
    state = getattr(model, "__dict__", None)
    if state is None:
        return
    X = args[0] if args else kwargs.get("X")
    y = args[1] if len(args) > 1 else kwargs.get("y")
    try:
        found, handed = _inputs_of(X)
    except Exception:  # noqa: BLE001 - inputs that tell nothing are recorded as bare arrays
        found, handed = {}, None
    try:
        keys = _row_keys_of(X)
    except Exception:  # noqa: BLE001 - rows that cannot be read are not known by content
        keys = None
    target = _target_of(y, handed)
    settings = None if getattr(model, "_settings_read_live", False) else _settings_of_fit(model)
    weights = args[2] if len(args) > 2 else kwargs.get("sample_weight")
    weighted = None if weights is None else _read_once("values", weights, lambda values: values_digest(np.asarray(values)))
    token = _fit_token(model, settings, keys, None if target is None else (target, weighted), kwargs)
    state[RECORD] = FittedOn(settings=settings, fit=token, keys=keys, target=target, version=VERSION, **found)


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
    found = _from_dataset(dataset, dataset.feature_names, dataset.train_idx)
    name = getattr(dataset, "target_feature_name", None)
    if record.target is not None and name is not None:
        found["target"] = (str(name), record.target[1])
    model.__dict__[RECORD] = record.replaced(**found)


# --- settings since the fit ------------------------------------------------------------------


def changed_since_fit(model):
    """The names of the settings of `model` that differ from its latest fit's."""
    return changed_settings(model, record_of(model))


def settings_refusal(model, record=None):
    """What a refusal says of the settings of `model` changed since its fit (None if none did);
    `record`, when given, is the model's record as `record_of` read it."""
    changed = changed_since_fit(model) if record is None else changed_settings(model, record)
    if changed:
        return (f"The settings {', '.join(map(repr, changed))} of the model {model_name(model)!r} changed since its "
                "fit: what it predicts is still the former settings' fit. Fit it again (model.fit or "
                "ModelZoo.train), or set them back")
    return None


def check_settings_unchanged(model):
    """Refuse a prediction of `model` whose settings changed since its fit (the run-only ones,
    such as n_jobs or verbose, excepted): it would still be the former settings' fit.

    Raises
    ------
    ValueError
        Naming the settings and the way on.
    """
    record = record_of(model)
    # The settings as they read at the last read that found them unchanged, looked at first: a
    # read of an unchanged model goes no further.
    if record is not None and not settings_held(model, record):
        told = settings_refusal(model, record)
        if told:
            raise ValueError(f"{told}, before it predicts.")
