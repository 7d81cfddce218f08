"""Feature selection by the permutation importance of a small boosted model."""

import numpy as np

from vantor.data.feature_selection._result import importance_result, selection_step
from vantor.data.utils.splits import split_arrays, target_split
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.helper import call_inputs


def _model(task_type):
    from vantor.models import VtXGBClassifier, VtXGBRegressor

    if task_type == REGRESSION:
        return VtXGBRegressor(max_depth=2, n_estimators=500)
    if task_type == CLASSIFICATION:
        return VtXGBClassifier(max_depth=2, n_estimators=500)
    raise ValueError("The task type should be %r or %r, got %r." % (REGRESSION, CLASSIFICATION, task_type))


@selection_step("data_fs_xgbpfi")
class FeatureSelectXGBPFI:
    """Scores every input feature by its share of a boosted model's permutation importance."""

    def run(self, dataset: str = "train", n_repeats: int = 10, threshold: float = 0.1, random_state: int = 0):
        """Select the features whose share of the importance exceeds ``threshold``.

        A boosted model (500 trees of depth 2) is fitted on the split and each feature shuffled
        ``n_repeats`` times on the same rows; negative mean importances count as 0 and the rest
        are divided by their sum (all NaN when none is positive). On a split data set "main"
        reads the active train rows and "test" is refused: the test rows' targets stay held out.

        Returns
        -------
        ValidationResult
            ``value["selected"]``, the table "Name", "Importance", "Selected" (largest first) and
            its bar chart.
        """
        inputs = call_inputs()
        X, y, _ = split_arrays(self.dataset, target_split(self.dataset, dataset, "feature_select_xgbpfi"))
        model = _model(self.dataset.task_type)
        try:
            X = np.asarray(X, dtype=np.float64)
        except (TypeError, ValueError):
            pass  # the model's fit reports what it cannot read
        y = np.ravel(y)
        model.fit(X, y)
        from sklearn.inspection import permutation_importance  # slow to import; loaded when used

        pfi = permutation_importance(estimator=model, X=X, y=y, n_repeats=n_repeats, random_state=random_state)
        clipped = np.clip(pfi.importances_mean, 0, None)
        with np.errstate(invalid="ignore", divide="ignore"):
            shares = clipped / clipped.sum()
        return importance_result(self, inputs, shares, threshold, "XGB-PFI")
