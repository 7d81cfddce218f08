"""Fused-kernel models."""

from vantor.models.fusekernel.api import VtFuseKernelClassifier, VtFuseKernelRegressor

__all__ = ["VtFuseKernelRegressor", "VtFuseKernelClassifier"]
