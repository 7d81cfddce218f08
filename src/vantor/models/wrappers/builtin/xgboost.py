"""XGBoost under the model contract, with functional-ANOVA effect export."""

from xgboost import XGBClassifier, XGBRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


class VtXGBRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """XGBoost regressor; the arguments after `name` build `XGBRegressor` unchanged."""

    def __init__(self, name=None, *args, **kwargs):
        super().__init__(name=name, estimator=XGBRegressor(*args, **kwargs))

    get_params = estimator_params


class VtXGBClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """XGBoost classifier; the arguments after `name` build `XGBClassifier` unchanged."""

    def __init__(self, name=None, *args, **kwargs):
        super().__init__(name=name, estimator=XGBClassifier(*args, **kwargs))

    get_params = estimator_params
