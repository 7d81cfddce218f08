"""The checks a test and the zoo ask of a model and a data set, from the model's fit record
(`vantor.utils.fit_record`).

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
import weakref

import numpy as np

from vantor.utils.fit_record import (changed_since_fit, column_digests, held_while, preparation_digests, record_of,
                                     settings_refusal)
from vantor.utils.fit_settings import model_name, setting_value, settings_of
from vantor.utils.state import array_digest, dataset_token
from vantor.utils.toolkit_warnings import warn_the_user
from vantor.utils.training_rows import dataset_identity, row_keys, source_of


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
    dataset = source_of(dataset)
    view = object.__new__(_ordered_dataset_class(type(dataset)))
    view.__dict__ = dataset.__dict__
    view._ordered_source, view._ordered_by, view._ordered_meta = dataset, tuple(order), None
    return view


# --- checks -------------------------------------------------------------------------------------


def _other_features(record, features):
    return (f"other features: the model was fitted on {list(record.features)}, the data set has "
            f"{list(features)}")


def _changed_columns(dataset, record):
    """(how, names) of the model's inputs that differ from those it was fitted on: by value on
    the data set it was fitted on ("made"), by their preparation on another ("prepared");
    None while they are the same."""
    source = source_of(dataset)
    if record.dataset is not None and record.dataset == dataset_identity(source):
        if record.columns is None:
            return None
        now = column_digests(source, record.features, record.version)
        changed = [name for name, then, held in zip(record.features, record.columns, now or ()) if then != held]
        return ("made", changed) if changed else None
    if record.preparation is None:
        return None
    now = preparation_digests(source, record.features, record.version)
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
        return (f"The data set's columns were made anew since the model {model_name(model)!r} was trained on it "
                f"({', '.join(map(repr, names))}) {_MADE_ANEW}. Train the model again (ModelZoo.train), or reset the "
                "data set's preparation.")
    return (f"The data set's columns {', '.join(map(repr, names))} were prepared otherwise than those the model "
            f"{model_name(model)!r} was fitted on (other preprocessing or feature-engineering steps). Prepare them as "
            "the model's were, or train the model on this data set.")


def _checked_inputs(dataset, model, doing="scored on"):
    """The feature order `model` reads `dataset` in: None for the data set's own, else the
    model's (the same names in another order). Refuses changed settings, other features and
    inputs of other values."""
    told = settings_refusal(model)
    if told:
        raise ValueError(f"{told}, before it is {doing} a data set.")
    record = record_of(model)
    if record is None:
        return None
    _refuse_other_target(dataset, model, record, doing)
    if record.features is None or getattr(dataset, "feature_names", None) is None:
        return None
    features = tuple(dataset.feature_names)
    if features != record.features and sorted(features) != sorted(record.features):
        raise ValueError(f"The model {model_name(model)!r} cannot be {doing} this data set, which holds "
                         f"{_other_features(record, features)}. Set the model's features active, or train the "
                         "model again on this data set.")
    told = _columns_refusal(dataset, model, record)
    if told:
        raise ValueError(told)
    return None if features == record.features else record.features


def _refuse_other_target(dataset, model, record, doing):
    fitted = None if record.target is None else record.target[0]
    try:
        target = dataset.target_feature_name
    except Exception:  # noqa: BLE001 - a data set without rows or a target tells none
        target = None
    if fitted is not None and target is not None and str(target) != fitted:
        raise ValueError(f"The model {model_name(model)!r} was fitted on the target {fitted!r} and cannot be {doing} a "
                         f"data set whose target is {target!r}: its scores would measure another target. Set the "
                         f"target back (set_target({fitted!r})), or train the model again on this data set.")


def _refuse_test_overlap(dataset, model):
    record = record_of(model)
    rows = None if record is None else record.rows
    test_rows = getattr(dataset, "test_idx", None)
    if test_rows is None:
        return
    if rows is not None and rows.dataset == dataset_identity(source_of(dataset)):
        overlap = rows.overlap(test_rows)
        if overlap:
            raise ValueError(f"The data set's \"test\" split holds {overlap} of the {rows.count} rows the model "
                             f"{model_name(model)!r} was trained on (the split changed since its training): its "
                             "test scores would be scores on training rows. Train the model again on the current "
                             "split (ModelZoo.train), or set the split it was trained on back.")
        return
    _refuse_trained_content(dataset, model, record)


# source data set -> (its state token, {(feature order, split): the row keys of the split})
_split_keys = weakref.WeakKeyDictionary()


def _keys_of_split(dataset, order, split):
    """The `row_keys` of the active rows of `split` ("train" or "test") of `dataset`, its columns
    `order` read as the data set hands them to a model."""
    source = source_of(dataset)
    found = held_while(_split_keys, source, dataset_token(source))
    if (order, split) not in found:
        frame = source.__dict__["_data"]
        rows = np.asarray(source.train_idx if split == "train" else source.test_idx)
        found[order, split] = row_keys([frame[name].to_numpy() for name in order], rows.size, rows)  # in place
    return found[order, split]


def _chance_hits(chance, n_rows):
    """How many of `n_rows` rows of other values may be taken for training rows by chance."""
    expected = chance * n_rows
    return expected + 3.0 * expected ** 0.5 + 1.0


# At most this share of the test rows found among the training rows is said in a warning; more
# is refused.
_FEW = 0.01


def _refuse_trained_content(dataset, model, record):
    """Refuse a "test" split whose rows hold the values of rows the model was trained on, beyond
    those that repeat a row of the data set's own "train" split; a few are said in a warning."""
    keys = None if record is None else record.keys
    order = tuple(record.features) if record is not None and record.features is not None else None
    if order is None:
        order = tuple(getattr(dataset, "feature_names", None) or ())
    frame = source_of(dataset).__dict__.get("_data")
    if keys is None or not keys.count or len(order) != keys.n_columns or frame is None:
        return
    if not dataset.is_splitted() or any(name not in frame.columns for name in order):
        return
    try:
        test_keys = _keys_of_split(dataset, order, "test")
    except Exception:  # noqa: BLE001 - columns a key cannot be read of (one name for two columns)
        return
    found = keys.holds(test_keys)
    noise = _chance_hits(keys.chance, test_keys.size)
    if np.count_nonzero(found) <= noise:
        return
    # Rows the data set itself repeats across its splits are no sign of a model trained on test rows.
    found &= ~np.isin(test_keys, _keys_of_split(dataset, order, "train"))  # read as the test rows were
    beyond = int(np.count_nonzero(found))
    if beyond <= noise:
        return
    told = (f"{beyond} of the {test_keys.size} rows of the data set's \"test\" split hold the values of rows the "
            f"model {model_name(model)!r} was trained on (beyond the test rows that repeat a row of its own "
            "\"train\" split)")
    if beyond <= _FEW * test_keys.size:
        warn_the_user(f"{told}: its test scores read them as unseen rows.")
        return
    raise ValueError(f"{told}: its test scores would be scores on training rows. Train the model on this data "
                     "set's \"train\" split (ModelZoo.train), or test it on a split whose test rows it never saw.")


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
    warn_the_user(f"The model {model_name(model)!r} carries no record of what it was fitted on (a model file written "
                  "before models kept one, or a model outside vantor's): it is tested as it comes, without the "
                  "checks of its inputs, settings and training rows. Fit it again to have them.")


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
        told = "; ".join(f"{', '.join(repr(model_name(model)) for model in held)} in {list(order)}"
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
        raise ValueError(f"The model {model_name(model)!r} reads its features in the order {list(order)}, the data set "
                         f"holds them in the order {list(dataset.feature_names)}: a registered model of it would "
                         "be loaded and scored in the data set's order. Train the model again on this data set.")


# --- whether scores still describe a model and its data ---------------------------------------


def rows_digest(rows):
    return None if rows is None else array_digest(np.asarray(rows, dtype=np.int64))


def _target_state(dataset):
    try:
        name = dataset.target_feature_name
    except Exception:  # noqa: BLE001 - a data set without rows or a target tells none
        name = None
    return None if name is None else (name, column_digests(source_of(dataset), [name]))


def scored_state(dataset, model, data=None):
    """What scores of `model` on `dataset` depend on, by value: the model's fit, calibration and
    settings, the data set's identity, split, target, input columns and weights (`data`, when
    given, is `data_scored_state(dataset)` of the data set as it stands)."""
    record = record_of(model)
    return {
        "fit": None if record is None else record.fit,
        "calibration": None if record is None else record.calibration,
        "settings": setting_value(settings_of(model)),
        **(data_scored_state(dataset) if data is None else data),
    }


def data_scored_state(dataset):
    """The data set's share of `scored_state`: the same for every model scored on it, so a check
    of many models against one data set reads its split and columns once."""
    source = source_of(dataset)
    features = tuple(dataset.feature_names)
    weights = getattr(dataset, "sample_weight_name", None)
    return {
        "dataset": dataset_identity(source),
        "features": features,
        "target": _target_state(dataset),
        "columns": column_digests(source, features),
        "train": rows_digest(dataset.train_idx),
        "test": rows_digest(dataset.test_idx),
        "weights": None if weights is None else (weights, column_digests(source, [weights])),
    }


_WHY = {
    "fit": "it was fitted anew since, elsewhere than by the zoo",
    "calibration": "it was calibrated anew since its training",
    "settings": "its settings changed since its training",
    "dataset": "the data set holds other rows than those it was scored on",
    "features": "the data set holds other features than those it was scored on",
    "target": "the data set's target changed since its training",
    "columns": "the data set's columns were made anew since its training",
    "train": "the data set's 'train' split changed since its training",
    "test": "the data set's 'test' split changed since its training",
    "weights": "the data set's sample weights changed since its training",
}


def stale_scores(dataset, model, scored, data_state=None):
    """Why scores of `model` made while `scored_state` was `scored` no longer hold (None while they
    do); `data_state`, when given, is called for `data_scored_state(dataset)` of the data set as
    it stands, when the check comes to it."""
    if scored is None:
        return _WHY["fit"]
    changed = changed_since_fit(model) if record_of(model) is not None else []
    if changed:
        return f"its settings changed since its training ({', '.join(map(repr, changed))})"
    now = scored_state(dataset, model, None if data_state is None else data_state())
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
    if rows.digest != rows_digest(dataset.train_idx):
        return False
    return record.columns is None or column_digests(dataset, record.features, record.version) == record.columns


def dataset_state(dataset):
    """The data set's rows, split and columns by value: equal while a registration of it would
    store the same."""
    source = source_of(dataset)
    features = tuple(getattr(dataset, "feature_names", None) or ())
    rows = (None, None)
    if dataset.is_splitted():
        rows = (rows_digest(dataset.train_idx), rows_digest(dataset.test_idx))
    return dataset_identity(source), features, rows, column_digests(source, features)
