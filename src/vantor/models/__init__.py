"""Model families of vantor."""

from vantor.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from vantor.models.wrappers.builtin.catboost import VtCatBoostClassifier, VtCatBoostRegressor
from vantor.models.wrappers.builtin.decision_tree import VtDecisionTreeClassifier, VtDecisionTreeRegressor
from vantor.models.wrappers.builtin.gradientboosting import (
    VtGradientBoostingClassifier,
    VtGradientBoostingRegressor,
)
from vantor.models.wrappers.builtin.lightgbm import VtLGBMClassifier, VtLGBMRegressor
from vantor.models.wrappers.builtin.randomforest import VtRandomForestClassifier, VtRandomForestRegressor
from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier, VtXGBRegressor
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor

__all__ = [
    "ModelBase",
    "ModelBaseRegressor",
    "ModelBaseClassifier",
    "VtSKLearnRegressor",
    "VtSKLearnClassifier",
    "VtDecisionTreeRegressor",
    "VtDecisionTreeClassifier",
    "VtGradientBoostingRegressor",
    "VtGradientBoostingClassifier",
    "VtRandomForestRegressor",
    "VtRandomForestClassifier",
    "VtLGBMRegressor",
    "VtLGBMClassifier",
    "VtXGBRegressor",
    "VtXGBClassifier",
    "VtCatBoostRegressor",
    "VtCatBoostClassifier",
]
