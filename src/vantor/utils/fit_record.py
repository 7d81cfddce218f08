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

import hashlib
import uuid
import weakref

import numpy as np

from vantor.utils.fit_settings import changed_settings, model_name, settings_of
from vantor.utils.handed import handed_from
from vantor.utils.state import array_digest, dataset_token, frame_token
from vantor.utils.training_rows import TrainingRows, dataset_identity, source_of, training_rows

#: The attribute of a fitted model that holds its `FittedOn`.
RECORD = "fitted_on_"


def _digest(*parts):
    found = hashlib.blake2b(digest_size=16)
    for part in parts:
        found.update(part if isinstance(part, (bytes, memoryview)) else str(part).encode())
    return found.hexdigest()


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


# --- data sets: columns and preparation -----------------------------------------------------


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
    source = source_of(dataset)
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
    source = source_of(dataset)
    steps = [(step, _step_text(step)) for step in _executed_steps(source)]
    raw = source.__dict__.get("_raw_data")
    raw = set() if raw is None else set(raw.columns)
    return tuple(_digest(*[text for step, text in steps if _touches(step, name, raw)]) for name in names)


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
    """What a fit on `X` can record of its inputs."""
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
    settings = None if getattr(model, "_settings_read_live", False) else settings_of(model)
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


# --- settings since the fit ------------------------------------------------------------------


def changed_since_fit(model):
    """The names of the settings of `model` that differ from its latest fit's."""
    return changed_settings(model, record_of(model))


def settings_refusal(model):
    """What a refusal says of the settings of `model` changed since its fit (None if none did)."""
    changed = changed_since_fit(model)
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
    if record_of(model) is not None:
        told = settings_refusal(model)
        if told:
            raise ValueError(f"{told}, before it predicts.")
