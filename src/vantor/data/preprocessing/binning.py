"""The binning step of the preprocessing queue: numerical columns become bin numbers."""

import numpy as np

from vantor.data.preprocessing._step import (
    apply_columns, chosen_features, fit_columns, fitting_rows, restore_columns, step_class, step_result)
from vantor.utils.slicing_bins import get_slicing_bins
from vantor.utils.constants import NUMERICAL
from vantor.utils.helper import call_inputs


def bin_numbers(values, edges):
    """The bin of every value: the number of inner edges at or below it; a missing value stays
    missing (the column is then of floats)."""
    values = np.asarray(values, dtype=np.float64).ravel()
    numbers = np.digitize(values, np.asarray(edges, dtype=np.float64)[1:-1], right=False)
    missing = np.isnan(values)
    if missing.any():
        numbers = numbers.astype(np.float64)
        numbers[missing] = np.nan
    return numbers


def bin_centres(numbers, edges):
    """The mid-point of each value's bin; a missing bin number stays missing. A column with a
    single edge has one bin, which stands for that edge."""
    edges = np.asarray(edges, dtype=np.float64)
    centres = edges if edges.size == 1 else (edges[:-1] + edges[1:]) / 2
    numbers = np.asarray(numbers, dtype=np.float64).ravel()
    missing = np.isnan(numbers)
    out = np.full(numbers.shape, np.nan)
    out[~missing] = centres[numbers[~missing].astype(np.int64)]
    return out


@step_class("data_preprocess_binning")
class NumericalBinning:
    """Replaces numerical columns by bin numbers 0 .. k-1 and maps bins back to their mid-points."""

    def run(self, features=None, dataset="main", method="uniform", bins=10):
        """Compute the bin edges of each binned column on the rows of the split ``dataset``.

        Parameters
        ----------
        features : str, list or tuple, optional
            The numerical columns to bin; by default every numerical column without a role (the
            target, sample weights and stored predictions are left out).
        dataset : str
            The split the edges come from: "main" (every row), "train" or "test" (that split's
            active rows) or an extra split.
        method : {"uniform", "quantile", "precompute"}
            Equal-width or equal-frequency edges, or the edges given in ``bins``.
        bins : int or dict
            The number of bins, or {column: edges} for "precompute" (a column without an entry
            gets the single bin from its minimum to its maximum).

        Returns
        -------
        ValidationResult
            ``value`` is the step's ``config``.

        Raises
        ------
        ValueError
            When a named column is not numerical.
        """
        inputs = call_inputs()
        data_set = self.dataset
        chosen = chosen_features(data_set, features, NUMERICAL)
        names, types = data_set.all_feature_names, data_set.all_feature_types
        refused = [name for name, kind in zip(names, types) if name in set(chosen) and kind != NUMERICAL]
        if refused:
            raise ValueError("Only numerical columns can be binned; %s %s not numerical."
                             % (refused, "is" if len(refused) == 1 else "are"))
        columns = fitting_rows(data_set, dataset, chosen)
        binned = list(columns)
        edges = {}
        if binned:
            # Missing values are left out of the edges (they stay missing when binned).
            edges, _ = get_slicing_bins(
                np.column_stack([np.asarray(columns[p], dtype=np.float64) for p in binned]).reshape(-1, len(binned)),
                feature_names=[names[p] for p in binned], feature_types=[NUMERICAL] * len(binned), method=method,
                bins=bins,
            )
        fit_columns(self, chosen, columns, lambda name, column, position: (edges[name], [name]), "bins")
        return step_result(self, inputs)

    def transform(self, data):
        """{column: one-column frame of its bin numbers} for each binned column."""
        return apply_columns(self, data, lambda entry, column: bin_numbers(column.to_numpy(), entry["bins"]))

    def inverse_transform(self, transformed_data):
        """{column: one-column frame of the mid-points of its bins} for each binned column."""
        return restore_columns(self, transformed_data,
                               lambda entry, columns: bin_centres(columns.to_numpy(), entry["bins"]))
