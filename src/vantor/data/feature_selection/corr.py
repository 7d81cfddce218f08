"""Feature selection by the strength of each feature's association with the target."""

import numpy as np
import pandas as pd

from vantor.data.feature_selection._result import importance_result, selection_step
from vantor.data.utils.correlation import calculate_corr
from vantor.data.utils.splits import split_arrays, target_split
from vantor.utils.constants import NUMERICAL
from vantor.utils.helper import call_inputs


@selection_step("data_fs_corr")
class FeatureSelectCORR:
    """Scores every input feature by its absolute association with the target."""

    def run(self, dataset: str = "train", method: str = "pearson", threshold: float = 0.2, random_state: int = 0):
        """Select the features whose absolute association with the target exceeds ``threshold``.

        Parameters
        ----------
        dataset : str
            The split to measure on. On a split data set "main" reads the active train rows and
            "test" is refused: the test rows' targets stay held out.
        method : {"pearson", "spearman", "kendall", "xicor"}
            The measure of a numerical feature against a numerical target; a categorical column
            on either side takes the correlation ratio or the symmetric Theil's U.
        threshold : float
            Features with an importance strictly above it are selected.
        random_state : int
            Recorded only.

        Returns
        -------
        ValidationResult
            ``value["selected"]``, the table "Name", "Importance", "Selected" (largest first) and
            its bar chart. A mixed or date feature has no measure: importance NaN, never selected.
            Each feature is measured on the rows where it and the target have a value.
        """
        inputs = call_inputs()
        data_set = self.dataset
        target = data_set.target_feature_name
        if target is None:
            raise ValueError("Correlation selection needs a target: call set_target first.")
        X, y, _ = split_arrays(data_set, target_split(data_set, dataset, "feature_select_corr"))
        y = np.asarray(y).reshape(len(X), -1)[:, 0]
        target_type = data_set.all_feature_types[data_set.target_feature_index]
        importances = [
            _importance(X[:, i], y, (feature, target), (feature_type, target_type), method)
            for i, (feature, feature_type) in enumerate(zip(data_set.feature_names, data_set.feature_types))
        ]
        return importance_result(self, inputs, importances, threshold, "Correlation")


def _importance(column, y, names, types, method):
    """|association| of one feature with the target over the rows where both have a value: a
    missing numerical value costs its row only, as in pandas' pairwise correlation (a missing
    category is a category of its own). No measure (NaN) with fewer than two such rows."""
    present = np.ones(len(y), dtype=bool)
    for values, kind in zip((column, y), types):
        if kind == NUMERICAL:
            present &= ~pd.isna(values)
    if present.sum() < 2:
        return np.nan
    pair = np.column_stack([column[present], y[present]])
    return abs(calculate_corr(pair, names, names, types, method=method).iloc[0, 1])
