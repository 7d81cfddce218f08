"""Feature selection by the strength of each feature's association with the target."""

import numpy as np

from vantor.data.feature_selection._result import importance_result, selection_step
from vantor.data.utils.correlation import calculate_corr
from vantor.data.utils.splits import split_arrays, target_split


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
        """
        inputs = {"dataset": dataset, "method": method, "threshold": threshold, "random_state": random_state}
        data_set = self.dataset
        target = data_set.target_feature_name
        if target is None:
            raise ValueError("Correlation selection needs a target: call set_target first.")
        X, y, _ = split_arrays(data_set, target_split(data_set, dataset, "feature_select_corr"))
        joined = np.column_stack([X, np.asarray(y).reshape(len(X), -1)])
        names = list(data_set.feature_names) + [target]
        types = list(data_set.feature_types) + [data_set.all_feature_types[data_set.target_feature_index]]
        importances = [
            abs(calculate_corr(joined, (feature, target), names, types, method=method).iloc[0, 1])
            for feature in data_set.feature_names
        ]
        return importance_result(self, inputs, importances, threshold, "Correlation")
