"""The GLM-tree family: GLM trees, boosted GLM trees and the neural tree.

Names are loaded on first access, so the tree models work without the tensor library that the
neural tree needs.
"""

import importlib

_LOCATIONS = {
    "GLMTree": "vantor.models.glmtree.glmtree",
    "VtGLMTreeRegressor": "vantor.models.glmtree.glmtree",
    "VtGLMTreeClassifier": "vantor.models.glmtree.glmtree",
    "BaseGLMTreeBooster": "vantor.models.glmtree.glmtreeboost",
    "VtGLMTreeBoostRegressor": "vantor.models.glmtree.glmtreeboost",
    "VtGLMTreeBoostClassifier": "vantor.models.glmtree.glmtreeboost",
    "NeuralTree": "vantor.models.glmtree.neural_tree",
    "VtNeuralTreeRegressor": "vantor.models.glmtree.neural_tree",
    "VtNeuralTreeClassifier": "vantor.models.glmtree.neural_tree",
}

__all__ = ["VtGLMTreeRegressor", "VtGLMTreeClassifier", "VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier",
           "VtNeuralTreeRegressor", "VtNeuralTreeClassifier"]


def __getattr__(name):
    module = _LOCATIONS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    return getattr(importlib.import_module(module), name)
