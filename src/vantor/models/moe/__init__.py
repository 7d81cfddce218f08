"""Mixture-of-experts models."""

from vantor.models.moe.api import VtMoEClassifier, VtMoERegressor

__all__ = ["VtMoERegressor", "VtMoEClassifier"]
