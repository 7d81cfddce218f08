"""What the four preprocessing steps share: the step object's constructor and pickled form, the
choice of columns, reading the fitting rows, fitting one transformer per column and applying the
fitted transformers column by column.

Every step keeps, per treated column, an entry {"fidx", <its transformer>, "feature_names_out"}
in ``config`` (in the data set's column order), the data set's column list at fit time in
``all_feature_names_in_`` and the columns it produces in ``all_feature_names_out_``.
"""

import numpy as np
import pandas as pd

from vantor.data.utils.queue import role_columns
from vantor.data.utils.splits import read_columns
from vantor.utils.results import ValidationResult


def step_class(key):
    """Class decorator giving a step (steps have no base class) its constructor and its pickled
    form: the constructor binds the data set and leaves the step unfitted; a pickled step holds
    its fitted state only, and the queue binds it to a data set again when it loads it."""

    def decorate(cls):
        def __init__(self, dataset):
            self.dataset = dataset
            self.key = key
            self.config = None
            self.fitted_ = False

        def __getstate__(self):
            state = dict(self.__dict__)
            state["dataset"] = None
            return state

        cls.__init__ = __init__
        cls.__getstate__ = __getstate__
        return cls

    return decorate


def chosen_features(dataset, features, kind=None):
    """The columns a step treats: the ones named (a text is one name), or by default every
    column of type ``kind`` (any type when None) that has no role. The target, sample weights
    and stored predictions are left out of the default, so that no step rewrites them unasked."""
    if features is None:
        roles = role_columns(dataset)
        return [
            name
            for name, column_type in zip(dataset.all_feature_names, dataset.all_feature_types)
            if (kind is None or column_type == kind) and name not in roles
        ]
    if isinstance(features, str):
        return [features]
    return list(features)


def fitting_rows(dataset, split, names):
    """{position: values} of the named columns (names that are no columns are passed over), in
    the data set's column order, from the rows a step is fitted on: every row of "main" or of an
    extra split, the active rows of "train" or "test" (so a step fitted on "train" learns nothing
    from the test rows)."""
    names = set(names)
    positions = [position for position, name in enumerate(dataset.all_feature_names) if name in names]
    return read_columns(dataset, split, positions)


def as_float_if_possible(values):
    """The values as 64-bit floats when every one converts, else as they are."""
    try:
        return np.asarray(values, dtype=np.float64)
    except (TypeError, ValueError):
        return values


def fit_columns(step, chosen, columns, fit_one, entry_key):
    """Fit one transformer per chosen column (its values in ``columns``, by position) and record
    the step's configuration and column lists.

    ``fit_one(name, column, position)`` fits the column's transformer and returns it with its
    output names. Names chosen that are not columns are ignored; a name chosen twice is fitted once.
    """
    chosen = set(chosen)
    config, names_in = {}, list(step.dataset.all_feature_names)
    made_from = {}  # output column -> the column it comes from
    for position, name in enumerate(names_in):
        if name not in chosen:
            _name_output(made_from, name, name, step.key)
            continue
        transformer, names_out = fit_one(name, columns[position], position)
        names_out = list(names_out)
        for out in names_out:
            _name_output(made_from, out, name, step.key)
        config[name] = {"fidx": position, entry_key: transformer, "feature_names_out": names_out}
    step.config, step.all_feature_names_in_, step.all_feature_names_out_ = config, names_in, list(made_from)
    step.fitted_ = True


def _name_output(made_from, out, source, key):
    # Two output columns of one name: the frame would hold one of them, and the other be lost.
    if out in made_from:
        step = key.replace("data_preprocess_", "")
        sources = [made_from[out], source]

        def told(of):
            return f"the data set's column {out!r}" if of == out else f"the column {out!r} the {step} of {of!r} makes"

        made = [of for of in sources if of != out]
        way = (f"rename the data set's column {out!r} (load the frame with another name for it), or leave "
               f"{made[0]!r} out of the {step}" if len(made) == 1 else
               f"leave {made[0]!r} or {made[1]!r} out of the {step}, or rename one of them")
        raise ValueError(f"The {step} would give two columns the name {out!r}, {told(sources[0])} and "
                         f"{told(sources[1])}, and one would be lost: {way}.")
    made_from[out] = source


def step_result(step, inputs):
    return ValidationResult(key=step.key, data=step.dataset.name, inputs=inputs, value=step.config)


def frame_of(data, columns):
    """``data`` as a frame with exactly ``columns``: a frame is reselected by name (a name it
    lacks gives a column of missing values), an array's columns are named in order."""
    if isinstance(data, pd.DataFrame):
        if list(data.columns) == list(columns):
            return data
        return data.reindex(columns=columns)
    return pd.DataFrame(np.asarray(data), columns=columns)


def fitted_config(step):
    if step.config is None:
        raise ValueError(f"The step {step.key} has not been fitted: run it first.")
    return step.config


def apply_columns(step, data, apply_one):
    """{column: frame of its output columns} for every treated column of ``data`` (a frame or an
    array with the columns seen at fit); ``apply_one(entry, one_column_frame)`` gives the values."""
    config = fitted_config(step)
    frame = frame_of(data, step.all_feature_names_in_)
    pieces = {}
    for name, entry in config.items():
        values = apply_one(entry, frame[[name]])
        pieces[name] = _output_frame(values, entry["feature_names_out"], len(frame))
    return pieces


def restore_columns(step, data, restore_one):
    """{column: one-column frame of its restored values} for every treated column of ``data``
    (the step's output columns); ``restore_one(entry, frame_of_output_columns)`` gives the values."""
    config = fitted_config(step)
    frame = frame_of(data, step.all_feature_names_out_)
    pieces = {}
    for name, entry in config.items():
        values = restore_one(entry, frame[entry["feature_names_out"]])
        pieces[name] = _output_frame(values, [name], len(frame))
    return pieces


def _output_frame(values, columns, n_rows):
    if isinstance(values, pd.DataFrame):
        return values.set_axis(columns, axis=1)
    if hasattr(values, "toarray"):
        values = values.toarray()
    values = np.asarray(values)
    if values.ndim == 1:
        values = values.reshape(n_rows, -1)
    return pd.DataFrame(values, columns=columns)
