"""CatBoost under the model contract, with functional-ANOVA effect export.

CatBoost takes NaN in X (as missing values); the wrappers pass it on, and check only the fitted
state, the width and the column names before the library predicts.
"""

from catboost import CatBoostClassifier, CatBoostRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


class VtCatBoostRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """CatBoost regressor; the arguments after `name` build `CatBoostRegressor` unchanged."""

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostRegressor(**kwargs))

    get_params = estimator_params


class VtCatBoostClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """CatBoost classifier; the arguments after `name` build `CatBoostClassifier` unchanged."""

    _refuses_one_class = True

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostClassifier(**kwargs))

    get_params = estimator_params
