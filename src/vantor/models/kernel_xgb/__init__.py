"""Leaf-kernel models read through the leaves of a fitted XGBoost ensemble."""

from vantor.models.kernel_xgb.api import VtGBDTKernelClassifier, VtGBDTKernelRegressor

__all__ = ["VtGBDTKernelRegressor", "VtGBDTKernelClassifier"]
