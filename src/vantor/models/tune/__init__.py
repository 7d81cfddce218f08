"""Hyperparameter tuning: grid, random, Optuna and particle-swarm searches."""

from vantor.models.tune.pso import ModelTunePSO
from vantor.models.tune.optuna import ModelTuneOptuna
from vantor.models.tune.gridsearch import ModelTuneGridSearch
from vantor.models.tune.randomsearch import ModelTuneRandomSearch

__all__ = ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]
