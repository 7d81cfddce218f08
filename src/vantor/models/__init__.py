"""Model families of vantor.

Every class is listed here and loaded on first access, so importing the package does not load
the boosting or tensor libraries that a family needs: a missing one is reported when the
family is first used.
"""

import importlib
import os

from vantor.utils.collector import collector_paused
from vantor.utils.moved import keep_old_paths
from vantor.utils.optional import EXTRAS, import_optional, missing_library, needs_extra

# The node table of XGBoost boosters moved below the models; its old path names the same module.
keep_old_paths(__name__, {"xgb_nodes": "vantor.utils.xgb_nodes"})

# Let the tensor library fall back to the processor for operations its Apple GPU backend lacks;
# set before any family can load it.
os.environ["PYTORCH_ENABLE_MPS_FALLBACK"] = "1"

# Where each public name lives. Some are attributes only and stay out of `__all__`.
_LOCATIONS = {
    "ModelBase": "vantor.models.base",
    "ModelBaseRegressor": "vantor.models.base",
    "ModelBaseClassifier": "vantor.models.base",
    "LocalModelZoo": "vantor.models.local_model_zoo",
    "VtSKLearnRegressor": "vantor.models.wrappers.sklearn",
    "VtSKLearnClassifier": "vantor.models.wrappers.sklearn",
    "VtRegressor": "vantor.models.wrappers.arbitrary",
    "VtClassifier": "vantor.models.wrappers.arbitrary",
    "VtDecisionTreeRegressor": "vantor.models.wrappers.builtin.decision_tree",
    "VtDecisionTreeClassifier": "vantor.models.wrappers.builtin.decision_tree",
    "VtGradientBoostingRegressor": "vantor.models.wrappers.builtin.gradientboosting",
    "VtGradientBoostingClassifier": "vantor.models.wrappers.builtin.gradientboosting",
    "VtRandomForestRegressor": "vantor.models.wrappers.builtin.randomforest",
    "VtRandomForestClassifier": "vantor.models.wrappers.builtin.randomforest",
    "VtLGBMRegressor": "vantor.models.wrappers.builtin.lightgbm",
    "VtLGBMClassifier": "vantor.models.wrappers.builtin.lightgbm",
    "VtXGBRegressor": "vantor.models.wrappers.builtin.xgboost",
    "VtXGBClassifier": "vantor.models.wrappers.builtin.xgboost",
    "VtCatBoostRegressor": "vantor.models.wrappers.builtin.catboost",
    "VtCatBoostClassifier": "vantor.models.wrappers.builtin.catboost",
    "VtElasticNet": "vantor.models.wrappers.builtin.linear_model",
    "VtLogisticRegression": "vantor.models.wrappers.builtin.linear_model",
    "VtGLMTreeRegressor": "vantor.models.glmtree.glmtree",
    "VtGLMTreeClassifier": "vantor.models.glmtree.glmtree",
    "VtGLMTreeBoostRegressor": "vantor.models.glmtree.glmtreeboost",
    "VtGLMTreeBoostClassifier": "vantor.models.glmtree.glmtreeboost",
    "VtNeuralTreeRegressor": "vantor.models.glmtree.neural_tree",
    "VtNeuralTreeClassifier": "vantor.models.glmtree.neural_tree",
    "VtReLUDNNRegressor": "vantor.models.reludnn.api",
    "VtReLUDNNClassifier": "vantor.models.reludnn.api",
    "VtMoERegressor": "vantor.models.moe.api",
    "VtMoEClassifier": "vantor.models.moe.api",
    "VtGAMINetRegressor": "vantor.models.gaminet.api",
    "VtGAMINetClassifier": "vantor.models.gaminet.api",
    "VtGBDTKernelRegressor": "vantor.models.kernel_xgb.api",
    "VtGBDTKernelClassifier": "vantor.models.kernel_xgb.api",
    "VtDirectRSRegressor": "vantor.models.directrs.api",
    "VtDirectRSClassifier": "vantor.models.directrs.api",
    "VtDirectRSICLRegressor": "vantor.models.directrs.icl_moe_api",
    "VtDirectRSICLClassifier": "vantor.models.directrs.icl_moe_api",
    "VtFuseKernelRegressor": "vantor.models.fusekernel.api",
    "VtFuseKernelClassifier": "vantor.models.fusekernel.api",
    "VtScoredRegressor": "vantor.models.wrappers.scored",
    "VtScoredClassifier": "vantor.models.wrappers.scored",
    "vantor_arbitrary_regressor": "vantor.models.wrappers.api",
    "vantor_arbitrary_classifier": "vantor.models.wrappers.api",
    "vantor_sklearn_regressor": "vantor.models.wrappers.api",
    "vantor_sklearn_classifier": "vantor.models.wrappers.api",
    "ModelTunePSO": "vantor.models.tune",
    "ModelTuneOptuna": "vantor.models.tune",
    "ModelTuneGridSearch": "vantor.models.tune",
    "ModelTuneRandomSearch": "vantor.models.tune",
}

# The public catalogue: contract bases, then each family's regressor and classifier, the
# wrappers of outside models and the tuners.
_CATALOGUE = [
    "ModelBaseRegressor", "ModelBaseClassifier",
    "VtElasticNet", "VtLogisticRegression",
    "VtDecisionTreeRegressor", "VtDecisionTreeClassifier",
    "VtGradientBoostingRegressor", "VtGradientBoostingClassifier",
    "VtRandomForestRegressor", "VtRandomForestClassifier",
    "VtXGBRegressor", "VtXGBClassifier",
    "VtLGBMRegressor", "VtLGBMClassifier",
    "VtCatBoostRegressor", "VtCatBoostClassifier",
    "VtGAMINetRegressor", "VtGAMINetClassifier",
    "VtReLUDNNRegressor", "VtReLUDNNClassifier",
    "VtGLMTreeRegressor", "VtGLMTreeClassifier",
    "VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier",
    "VtNeuralTreeRegressor", "VtNeuralTreeClassifier",
    "VtMoERegressor", "VtMoEClassifier",
    "VtDirectRSRegressor", "VtDirectRSClassifier",
    "VtDirectRSICLRegressor", "VtDirectRSICLClassifier",
    "VtGBDTKernelRegressor", "VtGBDTKernelClassifier",
    "VtFuseKernelRegressor", "VtFuseKernelClassifier",
    "VtRegressor", "VtClassifier",
    "VtSKLearnRegressor", "VtSKLearnClassifier",
    "VtScoredRegressor", "VtScoredClassifier",
    "ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch",
]

__all__ = list(_CATALOGUE)


# The optional libraries and their extras are known below the models; these names stay for callers.
_EXTRAS = EXTRAS
_missing_library = missing_library
_needs_extra = needs_extra
_import_optional = import_optional


def _stand_in(name, library):
    """A class listed under `name` that refuses to be built, naming the extra to install."""
    message = _needs_extra(name, library)

    def __init__(self, *args, **kwargs):
        raise ImportError(message, name=library)

    return type(name, (), {"__init__": __init__, "__doc__": message, "__module__": __name__})


def __getattr__(name):
    module = _LOCATIONS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    try:
        with collector_paused():
            value = getattr(importlib.import_module(module), name)
    except ImportError as error:
        library = _missing_library(error)
        if library is None:
            raise
        # Listed as usual without its extra: building one says what to install. Not kept, so
        # the family loads once the library is installed.
        return _stand_in(name, library)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
