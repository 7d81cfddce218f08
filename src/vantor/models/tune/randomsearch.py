"""Tuning by a seeded random draw of parameter settings."""

import numpy as np
from sklearn.model_selection import RandomizedSearchCV

from vantor.models.tune.utils import _require_mapping, _tuning_run
from vantor.utils.helper import call_inputs

__all__ = ["ModelTuneRandomSearch"]


class ModelTuneRandomSearch:
    """Cross-validate a fixed number of settings drawn from distributions or lists.

    Built from a data set and a model as `ModelTuneGridSearch` is.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_random_search"

    def run(self, param_distributions, dataset="train", n_iter=10, metric=None, n_jobs=None, cv=None,
            error_score=np.nan, random_state=0):
        """Draw and score `n_iter` settings and return the ranked candidates with their charts.

        Parameters
        ----------
        param_distributions : dict
            Parameter name to a distribution (sampled by its ``rvs``) or a list (sampled uniformly).
        dataset : str, default "train"
            The split to search on.
        n_iter : int, default 10
            Number of settings drawn.
        metric : str, list or tuple of str, optional
            Names of `METRIC_DICT`; None takes the task's default. The first orders the table.
        n_jobs, cv
            As for `ModelTuneGridSearch.run`, the default folds shuffled with `random_state`.
        error_score : "raise" or float, default NaN
            Score of a candidate whose fit fails; "raise" stops the run with the fit's error.
        random_state : int, optional, default 0
            Seed of the draw.

        Returns
        -------
        ValidationResult
            As `ModelTuneGridSearch.run` gives it, keyed "model_tune_random_search".
        """
        inputs = call_inputs()
        _require_mapping(param_distributions, "param_distributions")

        def build_search(scorers, cv):
            return RandomizedSearchCV(estimator=self.model, n_iter=n_iter, param_distributions=param_distributions,
                                      scoring=scorers, cv=cv, refit=False, n_jobs=n_jobs, error_score=error_score,
                                      random_state=random_state)

        return _tuning_run(self, inputs, metric, dataset, build_search, lambda record: list(param_distributions),
                           param_distributions, "HPO (Random Search)", seed=random_state)
