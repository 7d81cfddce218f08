"""Model families of vantor."""

from vantor.models.base import ModelBase, ModelBaseClassifier, ModelBaseRegressor
from vantor.models.local_model_zoo import LocalModelZoo
from vantor.models.wrappers.api import (
    vantor_arbitrary_classifier,
    vantor_arbitrary_regressor,
    vantor_sklearn_classifier,
    vantor_sklearn_regressor,
)
from vantor.models.wrappers.arbitrary import VtClassifier, VtRegressor
from vantor.models.wrappers.builtin.catboost import VtCatBoostClassifier, VtCatBoostRegressor
from vantor.models.wrappers.builtin.decision_tree import VtDecisionTreeClassifier, VtDecisionTreeRegressor
from vantor.models.wrappers.builtin.gradientboosting import (
    VtGradientBoostingClassifier,
    VtGradientBoostingRegressor,
)
from vantor.models.wrappers.builtin.lightgbm import VtLGBMClassifier, VtLGBMRegressor
from vantor.models.wrappers.builtin.linear_model import VtElasticNet, VtLogisticRegression
from vantor.models.wrappers.builtin.randomforest import VtRandomForestClassifier, VtRandomForestRegressor
from vantor.models.wrappers.builtin.xgboost import VtXGBClassifier, VtXGBRegressor
from vantor.models.wrappers.scored import VtScoredClassifier, VtScoredRegressor
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor
from vantor.models.tune import ModelTuneGridSearch, ModelTuneOptuna, ModelTunePSO, ModelTuneRandomSearch

__all__ = [
    "ModelBase",
    "ModelBaseRegressor",
    "ModelBaseClassifier",
    "LocalModelZoo",
    "VtSKLearnRegressor",
    "VtSKLearnClassifier",
    "VtRegressor",
    "VtClassifier",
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
    "VtElasticNet",
    "VtLogisticRegression",
    "VtScoredRegressor",
    "VtScoredClassifier",
    "vantor_arbitrary_regressor",
    "vantor_arbitrary_classifier",
    "vantor_sklearn_regressor",
    "vantor_sklearn_classifier",
    "ModelTunePSO",
    "ModelTuneOptuna",
    "ModelTuneGridSearch",
    "ModelTuneRandomSearch",
]
