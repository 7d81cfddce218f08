"""Model families of vantor.

Every class is listed here and loaded on first access, so importing the package does not load
the boosting or tensor libraries that a family needs: a missing one is reported when the
family is first used.
"""

import importlib

# Where each public name lives, in the order of `__all__`.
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
    "VtGBDTKernelRegressor": "vantor.models.kernel_xgb.api",
    "VtGBDTKernelClassifier": "vantor.models.kernel_xgb.api",
    "VtDirectRSRegressor": "vantor.models.directrs.api",
    "VtDirectRSClassifier": "vantor.models.directrs.api",
    "VtDirectRSICLRegressor": "vantor.models.directrs.icl_moe_api",
    "VtDirectRSICLClassifier": "vantor.models.directrs.icl_moe_api",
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

__all__ = list(_LOCATIONS)


def __getattr__(name):
    module = _LOCATIONS.get(name)
    if module is None:
        raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value


def __dir__():
    return sorted(set(globals()) | set(__all__))
