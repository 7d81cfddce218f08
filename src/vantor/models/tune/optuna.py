"""Tuning by an Optuna study, one cross-validated candidate a trial.

Optuna itself is imported only when a search starts, so this module loads without it.
"""

import sys

import numpy as np
from scipy.stats import rv_continuous, rv_discrete
from vantor.utils.progress_bars import tqdm

from vantor.models.tune.utils import _objective_key, _require_mapping, _scalar_params, _tuning_run
from vantor.utils.adapters.sklearn_parts import BaseSearchCV
from vantor.utils.helper import call_inputs
from vantor.utils.optional import import_optional

__all__ = ["OptunaSearchCV", "ModelTuneOptuna"]

_SAMPLERS = {
    "grid": "GridSampler",
    "random": "RandomSampler",
    "tpe": "TPESampler",
    "cma-es": "CmaEsSampler",
    "gp": "GPSampler",
    "qmc": "QMCSampler",
}


def _import_optuna():
    """Optuna, or an ImportError naming the extra that installs it."""
    return import_optional("optuna", "ModelTuneOptuna")


class OptunaSearchCV(BaseSearchCV):
    """Cross-validated search whose candidates an Optuna study proposes.

    Each trial draws one parameter mapping from `param_distributions`; the candidate's
    mean test score on the first scorer of `scoring` is the value the study maximises.

    Parameters
    ----------
    estimator : estimator
        The model to tune.
    param_distributions : dict
        Parameter name to a list of choices or a continuous or discrete SciPy distribution
        (searched between its 1e-05 and 0.99999 quantiles, on a linear scale).
    sampler : optuna.samplers.BaseSampler
        Handed unchanged to every study of the search.
    n_iter : int, default 10
        Number of trials.
    scoring : dict
        Scorer name to scorer; the first one is the objective.
    random_state : int, optional
        Seed of NumPy's global generator, set at the start of every search.

    The other arguments are those of scikit-learn's searches.
    """

    def __init__(self, estimator, param_distributions, sampler, *, n_iter=10, scoring=None, n_jobs=None, refit=True,
                 cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None, error_score=np.nan,
                 return_train_score=False):
        self.param_distributions = param_distributions
        self.sampler = sampler
        self.n_iter = n_iter
        self.study = None
        self.best_params_ = None
        self.best_score_ = None
        self.random_state = random_state
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv, verbose=verbose,
                         pre_dispatch=pre_dispatch, error_score=error_score, return_train_score=return_train_score)

    @staticmethod
    def _suggest_param(trial, param_name, param_distribution):
        """Draw one value of one parameter for `trial`."""
        if isinstance(param_distribution, list):
            return trial.suggest_categorical(param_name, param_distribution)
        # A frozen distribution holds the distribution it froze as `dist`.
        family = getattr(param_distribution, "dist", param_distribution)
        if isinstance(family, rv_continuous):
            return trial.suggest_float(param_name, param_distribution.ppf(1e-05), param_distribution.ppf(0.99999))
        if isinstance(family, rv_discrete):
            # Discrete quantiles come back as whole floats; the trial wants integers.
            return trial.suggest_int(param_name, int(param_distribution.ppf(1e-05)),
                                     int(param_distribution.ppf(0.99999)))
        raise ValueError(f"Unsupported parameter type for {param_name}: {type(param_distribution)}")

    def _run_search(self, evaluate_candidates):
        optuna = _import_optuna()
        np.random.seed(self.random_state)
        key = _objective_key(self.scoring)

        with tqdm(total=self.n_iter, desc="Optuna trials", file=sys.stderr) as bar:
            def objective_func(trial):
                params = {name: self._suggest_param(trial, name, distribution)
                          for name, distribution in self.param_distributions.items()}
                results = evaluate_candidates([params])
                bar.update(1)
                return float(results[key][-1])

            self.study = optuna.create_study(direction="maximize", sampler=self.sampler)
            self.study.optimize(objective_func, n_trials=self.n_iter)
        self.best_params_ = self.study.best_params
        self.best_score_ = self.study.best_value


def _make_sampler(optuna, sampler, sampler_args, random_state):
    if sampler not in _SAMPLERS:
        raise ValueError(f"Unknown sampler {sampler!r}; expected one of {', '.join(map(repr, _SAMPLERS))}.")
    args = dict(sampler_args or {})
    # Seeded by default, so that a run repeats.
    args.setdefault("seed", random_state)
    return getattr(optuna.samplers, _SAMPLERS[sampler])(**args)


class ModelTuneOptuna:
    """Tune one model with an Optuna study through `OptunaSearchCV`.

    Built from a data set and a model as `ModelTuneGridSearch` is.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_optuna"

    def run(self, param_distributions, dataset="train", n_iter=10, sampler="tpe", sampler_args=None, metric=None,
            n_jobs=None, cv=None, error_score=np.nan, random_state=0):
        """Run a study of `n_iter` trials and return the ranked candidates with their charts.

        Parameters
        ----------
        param_distributions : dict
            Parameter name to a list of choices or a SciPy distribution.
        dataset : str, default "train"
            The split to search on.
        n_iter : int, default 10
            Number of trials.
        sampler : {"grid", "random", "tpe", "cma-es", "gp", "qmc"}, default "tpe"
            The Optuna sampler.
        sampler_args : dict, optional
            Keyword arguments of the sampler; without "seed" the sampler is seeded with
            `random_state`.
        metric : str, list or tuple of str, optional
            Names of `METRIC_DICT`; None takes the task's default. The first is the objective.
        n_jobs : int, optional
            Parallel workers fitting a trial's folds.
        cv : int, splitter or iterable of (train, test), optional
            As for `ModelTuneGridSearch.run`, the default folds shuffled with `random_state`.
        error_score : "raise" or float, default NaN
            Score of a candidate whose fit fails.
        random_state : int, optional, default 0
            Seed of the sampler (see `sampler_args`), of NumPy's global generator and of the
            default folds.

        Returns
        -------
        ValidationResult or None
            As `ModelTuneGridSearch.run` gives it, keyed "model_tune_optuna" and with the fit
            time under "mean_fit_time".

        Raises
        ------
        ImportError
            When Optuna is not installed, naming the extra that installs it.
        """
        inputs = call_inputs()
        optuna = _import_optuna()
        _require_mapping(param_distributions, "param_distributions")

        def build_search(scorers, cv):
            return OptunaSearchCV(estimator=self.model, param_distributions=param_distributions, n_iter=n_iter,
                                  sampler=_make_sampler(optuna, sampler, sampler_args, random_state),
                                  scoring=scorers, cv=cv, refit=False, n_jobs=n_jobs, random_state=random_state,
                                  error_score=error_score)

        return _tuning_run(self, inputs, metric, dataset, build_search, _scalar_params(param_distributions),
                           param_distributions, "HPO (Optuna Search)", time_label="mean_fit_time", seed=random_state)
