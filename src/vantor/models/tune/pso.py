"""Tuning by a global-best particle swarm over the encoded parameter space."""

import contextlib
import logging
import os
import sys
from pathlib import Path

_SWARM_LOGGING = Path(__file__).with_name("swarm_logging.yaml")


@contextlib.contextmanager
def _quiet_swarm_logging():
    """Point the swarm package's logging set-up at a no-op configuration.

    Left alone, every reporter it builds (on import and with every topology) reconfigures
    the root logger and opens "report.log" in the working folder, which fails in a
    read-only one.
    """
    previous = os.environ.get("LOG_CFG")
    os.environ["LOG_CFG"] = str(_SWARM_LOGGING)
    try:
        yield
    finally:
        if previous is None:
            os.environ.pop("LOG_CFG", None)
        else:
            os.environ["LOG_CFG"] = previous


with _quiet_swarm_logging():
    from pyswarms.backend import compute_pbest, create_swarm
    from pyswarms.backend.topology import Star

# A handler the swarm package left on the root before (an import made elsewhere) goes too.
for _handler in list(logging.getLogger().handlers):
    if _handler.name == "file_default":
        logging.getLogger().removeHandler(_handler)

import numpy as np  # noqa: E402
from vantor.utils.adapters.sklearn_parts import BaseSearchCV  # noqa: E402
from vantor.utils.progress_bars import tqdm  # noqa: E402

from vantor.models.tune.utils import _objective_key, _scalar_params, _tuning_run  # noqa: E402
from vantor.utils.helper import call_inputs

__all__ = ["PSOSearchCV", "ModelTunePSO"]

_OPTIONS = {"c1": 0.3, "c2": 0.5, "w": 0.9}


class PSOSearchCV(BaseSearchCV):
    """Cross-validated search whose candidates a global-best particle swarm proposes.

    Every parameter occupies one or more real dimensions of the swarm's box; a particle's
    cost is minus its mean test score on the first scorer. Each iteration scores the
    current positions and then the personal bests, so a fit records
    2 x `n_iter` x `n_particles` candidates.

    Parameters
    ----------
    estimator : estimator
        The model to tune.
    param_bounds : dict
        Parameter name to (lower, upper) numbers, to a pair of equally long arrays for an
        array-valued parameter, or to the list of categories of a "categorical" one.
    n_iter : int, default 10
        Swarm iterations.
    n_particles : int, default 10
        Particles of the swarm.
    param_types : dict, optional
        Parameter name to "int" or "categorical"; anything else is a real parameter.
    scoring : dict
        Scorer name to scorer; the first one is the objective.
    verbose : int, default 0
        When not 0, a line "PSO iteration i." per iteration.
    random_state : int, optional
        Seed of NumPy's global generator, from which the swarm draws.

    The other arguments are those of scikit-learn's searches.
    """

    def __init__(self, estimator, param_bounds, *, n_iter=10, n_particles=10, param_types=None, scoring=None,
                 n_jobs=None, refit=True, cv=None, verbose=0, pre_dispatch="2*n_jobs", random_state=None,
                 error_score=np.nan, return_train_score=False):
        self.param_bounds = param_bounds
        self.n_iter = n_iter
        self.n_particles = n_particles
        self.param_types = {} if param_types is None else param_types
        self.random_state = random_state
        self._init_pso()
        super().__init__(estimator=estimator, scoring=scoring, n_jobs=n_jobs, refit=refit, cv=cv, verbose=verbose,
                         pre_dispatch=pre_dispatch, error_score=error_score, return_train_score=return_train_score)

    def _init_pso(self):
        """Lay the parameters out as consecutive dimensions of one box."""
        lower, upper, self.index_list = [], [], []
        start = 0
        for name, bounds in self.param_bounds.items():
            if self.param_types.get(name) == "categorical":
                # One dimension whose rounded value indexes the categories.
                low, high = np.array([-0.5]), np.array([len(bounds) - 0.5])
            else:
                low = np.atleast_1d(np.asarray(bounds[0], dtype=float)).ravel()
                high = np.atleast_1d(np.asarray(bounds[1], dtype=float)).ravel()
                if low.shape != high.shape:
                    raise ValueError(f"Bounds of {name!r} must have equal lengths, got {low.size} and {high.size}.")
            lower.append(low)
            upper.append(high)
            self.index_list.append(range(start, start + low.size))
            start += low.size
        self.dimensions = start
        self.bounds = (np.concatenate(lower) if lower else np.zeros(0), np.concatenate(upper) if upper else np.zeros(0))
        self.options = dict(_OPTIONS)

    def _get_params(self, position):
        """Decode each row of a position matrix into one parameter mapping."""
        candidates = []
        for row in np.asarray(position, dtype=float):
            row = np.clip(row, self.bounds[0], self.bounds[1])
            candidate = {}
            for (name, bounds), indices in zip(self.param_bounds.items(), self.index_list):
                values = row[list(indices)]
                kind = self.param_types.get(name)
                if kind == "int":
                    decoded = np.rint(values).astype(int)
                elif kind == "categorical":
                    picks = np.clip(np.rint(values), 0, len(bounds) - 1).astype(int)
                    decoded = [bounds[i] for i in picks]
                    candidate[name] = decoded[0] if len(decoded) == 1 else np.array(decoded)
                    continue
                else:
                    decoded = values
                candidate[name] = decoded[0].item() if decoded.size == 1 else decoded
            candidates.append(candidate)
        return candidates

    def _run_search(self, evaluate_candidates):
        np.random.seed(self.random_state)
        key = _objective_key(self.scoring)
        n = self.n_particles
        with _quiet_swarm_logging():
            topology = Star()
        swarm = create_swarm(n_particles=n, dimensions=self.dimensions, options=self.options, bounds=self.bounds)
        for i in tqdm(range(self.n_iter), desc="PSO iterations", file=sys.stderr):
            if self.verbose:
                print("PSO iteration %d." % i)
            results = evaluate_candidates(self._get_params(swarm.position))
            swarm.current_cost = _costs(results[key][-n:])
            results = evaluate_candidates(self._get_params(swarm.pbest_pos))
            swarm.pbest_cost = _costs(results[key][-n:])
            swarm.pbest_pos, swarm.pbest_cost = compute_pbest(swarm)
            if np.min(swarm.pbest_cost) < swarm.best_cost:
                swarm.best_pos, swarm.best_cost = topology.compute_gbest(swarm)
            # Without a global best (every fit failed so far) there is nothing to fly towards.
            if swarm.best_pos.size:
                swarm.velocity = topology.compute_velocity(swarm)
                swarm.position = topology.compute_position(swarm)


def _costs(scores):
    """Minus the scores; a failed fit (NaN) costs +inf, so it never becomes a best."""
    costs = -np.asarray(scores, dtype=float)
    costs[np.isnan(costs)] = np.inf
    return costs


class ModelTunePSO:
    """Tune one model with the particle swarm of `PSOSearchCV`.

    Built from a data set and a model as `ModelTuneGridSearch` is.
    """

    def __init__(self, dataset, model):
        self.dataset = dataset
        self.model = model
        self.key = "model_tune_pso"

    def run(self, param_bounds, param_types=None, dataset="train", n_iter=10, n_particles=10, metric=None,
            n_jobs=None, cv=None, error_score=np.nan, random_state=0):
        """Fly the swarm and return the ranked candidates with their charts.

        Parameters
        ----------
        param_bounds : dict
            Parameter name to bounds, as `PSOSearchCV` takes them.
        param_types : dict, optional
            Parameter name to "int" or "categorical"; None makes every parameter real.
        dataset : str, default "train"
            The split to search on.
        n_iter : int, default 10
            Swarm iterations.
        n_particles : int, default 10
            Particles of the swarm.
        metric : str, list or tuple of str, optional
            Names of `METRIC_DICT`; None takes the task's default. The first is the objective.
        n_jobs, cv
            As for `ModelTuneGridSearch.run`, the default folds shuffled with `random_state`.
        error_score : "raise" or float, default NaN
            Score of a candidate whose fit fails.
        random_state : int, optional, default 0
            Seed of the swarm.

        Returns
        -------
        ValidationResult
            As `ModelTuneGridSearch.run` gives it, keyed "model_tune_pso", with the fit time
            under "mean_fit_time"; every scored personal best is a row of its own.
        """
        inputs = call_inputs()

        def build_search(scorers, cv):
            return PSOSearchCV(estimator=self.model, param_bounds=param_bounds, param_types=param_types,
                               n_iter=n_iter, n_particles=n_particles, scoring=scorers, cv=cv, refit=False,
                               n_jobs=n_jobs, error_score=error_score, random_state=random_state)

        return _tuning_run(self, inputs, metric, dataset, build_search, _scalar_params(param_bounds), param_bounds,
                           "HPO (PSO Search)", time_label="mean_fit_time", number_types=(int, float, np.floating),
                           seed=random_state)
