"""Tuning by exhaustive grid search."""

import numpy as np
from sklearn.model_selection import GridSearchCV

from vantor.models.tune.utils import _require_mapping, _tuning_run
from vantor.utils.helper import call_inputs

__all__ = ["ModelTuneGridSearch"]


class ModelTuneGridSearch:
    """Cross-validate every combination of a parameter grid for one model.

    Parameters
    ----------
    dataset : DataSet
        The data set whose split is tuned on.
    model : estimator
        The model to tune; it is copied for every fit and itself stays unfitted.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_grid_search"

    def run(self, param_grid, dataset="train", metric=None, n_jobs=None, cv=None, error_score=np.nan):
        """Search the grid and return the ranked candidates with their charts.

        Parameters
        ----------
        param_grid : dict
            Parameter name to the list of values to try.
        dataset : str, default "train"
            The split to search on.
        metric : str, list or tuple of str, optional
            Names of `METRIC_DICT`; None takes the task's default. The first orders the table.
            A metric that cannot score the target (AUC of three classes, F1 of texts) is
            refused before any fit, naming it.
        n_jobs : int, optional
            Parallel workers of the search.
        cv : int, splitter or iterable of (train, test), optional
            The cross-validation scheme. None (five folds) or a whole number of folds: the rows
            shuffled with the seed 0 (the tuners with a `random_state` take theirs), stratified
            by class for a classification target; a splitter or a list of folds as given.
        error_score : "raise" or float, default NaN
            Score of a candidate whose fit fails.

        Returns
        -------
        ValidationResult
            ``value`` the search's ``cv_results_``, ``table`` the candidates by rank,
            ``options`` a box plot per (parameter, metric) and "parallel".
        """
        inputs = call_inputs()
        _require_mapping(param_grid, "param_grid")

        def build_search(scorers, cv):
            return GridSearchCV(estimator=self.model, param_grid=param_grid, scoring=scorers, cv=cv, refit=False,
                                n_jobs=n_jobs, error_score=error_score)

        return _tuning_run(self, inputs, metric, dataset, build_search, lambda record: list(param_grid), param_grid,
                           "HPO (Grid Search)")
