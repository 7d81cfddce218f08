"""Hyperparameter tuning: grid, random, Optuna and particle-swarm searches."""

try:
    from vantor.models.tune.pso import ModelTunePSO
except ModuleNotFoundError as error:
    # Without the swarm library the other three tuners still load (the dashboard's tuning panel
    # needs only the grid and random searches); building the swarm tuner names the extra.
    if (error.name or "").partition(".")[0] != "pyswarms":
        raise
    from vantor.models import _stand_in

    ModelTunePSO = _stand_in("ModelTunePSO", "pyswarms")
from vantor.models.tune.optuna import ModelTuneOptuna
from vantor.models.tune.gridsearch import ModelTuneGridSearch
from vantor.models.tune.randomsearch import ModelTuneRandomSearch

__all__ = ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]
