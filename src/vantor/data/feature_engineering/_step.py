"""The protocol every feature-engineering step follows: choose input columns of the data set,
fit one tarnel transformer on their values, name its output columns, and later turn any table
with the data set's columns into a table of those new columns."""

import importlib

import numpy as np
import pandas as pd

from vantor.data.base import typed_rows
from vantor.data.utils.queue import role_columns
from vantor.data.utils.splits import refuse_unsplit, target_split
from vantor.utils.constants import NUMERICAL
from vantor.utils.results import ValidationResult

_TARNEL = "vantor.data.feature_engineering.tarnel."


def step_class(key):
    """Class decorator giving a step its constructor and `transform` (steps have no base class):
    the constructor stores the data set, sets `key` and leaves the step unfitted."""

    def decorate(cls):
        def __init__(self, dataset):
            self.dataset = dataset
            self.key = key
            self.fitted_ = False

        def transform(self, data):
            """The step's new columns for a table with the fitted columns (or an array with every
            column the data set had at `run`), rows numbered from 0."""
            return transform_step(self, data)

        cls.__init__ = __init__
        cls.transform = transform
        return cls

    return decorate


def tarnel_class(module, name):
    """A transformer class of the tarnel library; the library loads on a step's first run."""
    return getattr(importlib.import_module(_TARNEL + module), name)


def default_features(dataset):
    """Every active numerical column without a role: the target, sample weights and stored
    predictions are left out, so that no new column carries the target into the model's inputs,
    and so are inactive columns, which the user left out of them."""
    roles = role_columns(dataset)
    active = set(dataset.feature_names)
    return [
        name
        for name, kind in zip(dataset.all_feature_names, dataset.all_feature_types)
        if kind == NUMERICAL and name not in roles and name in active
    ]


def _split_values(step, split, supervised, columns):
    # The columns at `columns` of the split's active rows (an extra split's are all of its
    # rows), as `get_data` reads them; "train" and "test" are refused before a split exists. A
    # step that reads the target reads no test row of a split data set (`target_split`).
    dataset = step.dataset
    refuse_unsplit(dataset, split)
    if supervised:
        split = target_split(dataset, split, "fe_" + step.key[len("data_fe_"):])
        # The rows whose targets it learns from: a new split of them is refused while it stands.
        step.target_rows_ = split
    # The columns read alone: the frame grows with every step, and its other columns are not
    # copied for them.
    source, rows = dataset._rows_source(split, active_sample=True)
    return typed_rows(source, rows, dataset.all_feature_types, columns=columns)


def own_names(transformer, input_names):
    """Output names in the transformer form: the fitted transformer's `get_feature_names()`."""
    return transformer.get_feature_names()


def prefixed(prefix):
    """Output names in the prefix form: `prefix` followed by each input name."""
    return lambda transformer, input_names: [prefix + str(name) for name in input_names]


def fit_step(step, transformer, features, split, supervised=False, names=own_names):
    """Fit `transformer` on the chosen columns of the split and record the step's names;
    `names(transformer, input_names)` gives the output names. The rows fitted on are those with
    a value in every chosen column (and the target, for a step that reads it)."""
    dataset = step.dataset
    if features is None:
        features = default_features(dataset)
    elif isinstance(features, str):
        features = [features]
    step.all_feature_names_in_ = list(dataset.all_feature_names)
    step.feature_names_in_ = list(features)
    positions = [step.all_feature_names_in_.index(name) for name in step.feature_names_in_]
    target = [dataset.target_feature_index] if supervised else []
    values = _split_values(step, split, supervised, positions + target)
    X = np.asarray(values[:, : len(positions)], dtype=np.float32)
    y = np.asarray(values[:, len(positions)], dtype=np.float64).ravel() if supervised else None
    X, y = _present_rows(step, X, y)
    step.tarnel_transformer_ = transformer
    if supervised:
        transformer.fit(X, y)
    else:
        transformer.fit(X)
    step.feature_names_out_ = names(transformer, step.feature_names_in_)
    step.fitted_ = True


def _present_rows(step, X, y):
    """The rows of X (and y) whose every input (and target) has a value: a step is fitted on
    present values only, as the preprocessing steps are, so that one missing value does not
    empty its columns. Refused, naming the columns, when no row is left."""
    missing = np.isnan(X).any(axis=1)
    if y is not None:
        missing |= np.isnan(y)
    if not missing.any():
        return X, y
    if missing.all():
        gaps = [name for name, column in zip(step.feature_names_in_, X.T) if np.isnan(column).any()]
        if y is not None and np.isnan(y).any():
            gaps.append(step.dataset.target_feature_name)
        raise ValueError(f"fe_{step.key[len('data_fe_'):]} has no row with a value in every column it reads: "
                         f"{gaps} miss values in every row. Fill them first (impute_missing) or leave them out "
                         "of features.")
    return X[~missing], (None if y is None else y[~missing])


def step_result(step, inputs):
    names = step.feature_names_out_
    return ValidationResult(
        key=step.key,
        data=step.dataset.name,
        inputs=inputs,
        value={"n_features_out": len(names), "feature_names_out": names},
    )


def transform_step(step, data):
    """The step's new columns for a table (or an array with the columns seen at fit), rows
    numbered from 0. A row missing an input misses the new columns made from it: every one of
    them, but for a step whose columns are made cell by cell (`cellwise`)."""
    if not isinstance(data, pd.DataFrame):
        data = pd.DataFrame(data, columns=step.all_feature_names_in_)
    X = np.asarray(data[step.feature_names_in_], dtype=np.float32)
    missing = None if getattr(step, "cellwise", False) else np.isnan(X).any(axis=1)
    if missing is None or not missing.any():
        values = step.tarnel_transformer_.transform(X)
    else:
        # A row missing an input misses the columns made from it (and no other row does); the
        # transformer sees the complete rows only.
        present = step.tarnel_transformer_.transform(X[~missing]) if not missing.all() else None
        dtype = np.float32 if present is None else np.result_type(present.dtype, np.float32)
        values = np.full((len(X), len(step.feature_names_out_)), np.nan, dtype=dtype)
        if present is not None:
            values[~missing] = present
    return pd.DataFrame(values, columns=step.feature_names_out_)
