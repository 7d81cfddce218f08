"""CatBoost under the model contract, with functional-ANOVA effect export.

CatBoost takes NaN in X (as missing values); the wrappers pass it on, and check only the fitted
state, the width and the column names before the library predicts.
"""

from catboost import CatBoostClassifier, CatBoostRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import CATBOOST_CLASSIFIER, CATBOOST_REGRESSOR
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


class VtCatBoostRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """CatBoost regressor; the arguments after `name` build `CatBoostRegressor` unchanged."""

    _parameter_constraints = CATBOOST_REGRESSOR

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostRegressor(**kwargs))

    get_params = estimator_params


class VtCatBoostClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """CatBoost classifier; the arguments after `name` build `CatBoostClassifier` unchanged."""

    _refuses_one_class = True

    _parameter_constraints = CATBOOST_CLASSIFIER

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostClassifier(**kwargs))

    get_params = estimator_params
