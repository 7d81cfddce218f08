"""The encoding step of the preprocessing queue: one scikit-learn encoder per categorical column."""

import pandas as pd

from vantor.data.preprocessing._step import (
    apply_columns, as_float_if_possible, chosen_features, fit_columns, fitting_rows, restore_columns, step_class,
    step_result)
from vantor.utils.constants import CATEGORICAL
from vantor.utils.helper import call_inputs

METHODS = ("ordinal", "onehot", "target")


def _encoder(method):
    from sklearn.preprocessing import OneHotEncoder, OrdinalEncoder, TargetEncoder
    if method == "ordinal":
        return OrdinalEncoder(handle_unknown="use_encoded_value", unknown_value=-1)
    if method == "onehot":
        return OneHotEncoder(drop="first", handle_unknown="ignore")
    if method == "target":
        return TargetEncoder()
    raise ValueError("'method' should be one of %s, got %r." % (", ".join(repr(m) for m in METHODS), method))


@step_class("data_preprocess_encoding")
class CategoricalEncoding:
    """Turns categorical columns into ordinal codes, one-hot columns or target encodings."""

    def run(self, features=None, dataset="main", method="ordinal", target=None):
        """Fit one encoder per encoded column on the rows of the split ``dataset``.

        Parameters
        ----------
        features : str, list or tuple, optional
            The columns to encode; by default every categorical column without a role (the
            target, sample weights and stored predictions are left out).
        dataset : str
            The split to fit on: "main" (every row), "train" or "test" (that split's active rows,
            so a target encoder learns nothing from the test rows) or an extra split.
        method : {"ordinal", "onehot", "target"}
            The encoding.
        target : str, optional
            The column "target" learns from; the data set's target by default.

        Returns
        -------
        ValidationResult
            ``value`` is the step's ``config``.

        Raises
        ------
        ValueError
            Under "target", when the target is among the encoded columns or no target is known.
        """
        inputs = call_inputs()
        data_set = self.dataset
        chosen = chosen_features(data_set, features, CATEGORICAL)
        target_position = None
        if method == "target":
            target = data_set.target_feature_name if target is None else target
            if target in chosen:
                raise ValueError("target feature overlap with features.")
            if target is None:
                raise ValueError("target feature not specified.")
            target_position = data_set.all_feature_names.index(target)
        columns = fitting_rows(data_set, dataset, chosen + ([] if target_position is None else [target]))
        if target_position is not None:
            # The rows whose targets it learns from: a new split of them is refused while it stands.
            self.target_rows_ = dataset
        target_values = None if target_position is None else as_float_if_possible(columns[target_position])

        def fit_one(name, column, position):
            encoder = _encoder(method)
            frame = pd.DataFrame({name: as_float_if_possible(column)})
            if target_values is None:
                encoder.fit(frame)
            else:
                encoder.fit(frame, target_values)
            return encoder, [str(n) for n in encoder.get_feature_names_out()]

        fit_columns(self, chosen, columns, fit_one, "encoder")
        return step_result(self, inputs)

    def transform(self, data):
        """{column: frame of its encoded columns} for each encoded column.

        Raises
        ------
        ValueError
            Under "onehot", for categories the encoder never saw: their rows would read as the
            dropped first category.
        """
        return apply_columns(self, data, _encode)

    def inverse_transform(self, transformed_data):
        """{column: one-column frame of its categories} for each encoded column.

        Raises
        ------
        ValueError
            For target encodings, which cannot be turned back.
        """
        return restore_columns(self, transformed_data, _decode)


def _encode(entry, column):
    from sklearn.preprocessing import OneHotEncoder
    encoder = entry["encoder"]
    if isinstance(encoder, OneHotEncoder):
        _refuse_unseen(encoder, column)
    return encoder.transform(column)


def _refuse_unseen(encoder, column):
    # scikit-learn codes an unknown category as all zeros, which with the first category
    # dropped is that category's code: the rows would silently change category.
    values = column.iloc[:, 0]
    known = encoder.categories_[0]
    unseen = pd.unique(values[~values.isin(known) & values.notna()])
    if len(unseen):
        shown = sorted(unseen.tolist(), key=str)[:10]
        raise ValueError(
            f"Column {column.columns[0]!r} holds categories its one-hot encoding never saw: {shown}; their rows "
            f"would read as the dropped first category {known[0]!r}. Fit the encoding on rows that hold them "
            "(encode_categorical(dataset=\"main\", ...)), or drop or recode those rows first.")


def _decode(entry, columns):
    from sklearn.preprocessing import TargetEncoder
    encoder = entry["encoder"]
    if isinstance(encoder, TargetEncoder):
        raise ValueError("Target encodings cannot be turned back into categories.")
    # A copy: the ordinal decoder writes into its input, and pandas' array of a frame may be read-only.
    return encoder.inverse_transform(columns.to_numpy(copy=True))
