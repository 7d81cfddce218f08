"""DirectRS models: fitted tree ensembles refit as per-leaf linear models on one stretched space."""

from vantor.models.directrs.api import VtDirectRSClassifier, VtDirectRSRegressor

__all__ = ["VtDirectRSRegressor", "VtDirectRSClassifier"]
