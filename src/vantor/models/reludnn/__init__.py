"""ReLU deep-network models."""

from vantor.models.reludnn.api import VtReLUDNNClassifier, VtReLUDNNRegressor

__all__ = ["VtReLUDNNRegressor", "VtReLUDNNClassifier"]
