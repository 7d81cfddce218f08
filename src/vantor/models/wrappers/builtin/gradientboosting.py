"""scikit-learn gradient boosting under the model contract, with functional-ANOVA effect export."""

from sklearn.ensemble import GradientBoostingClassifier, GradientBoostingRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import library_constraints
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


class VtGradientBoostingRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """scikit-learn gradient boosting regressor; the arguments after `name` build `GradientBoostingRegressor` unchanged."""

    _numeric_columns = True

    _parameter_constraints = library_constraints(GradientBoostingRegressor)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=GradientBoostingRegressor(**kwargs))

    get_params = estimator_params


class VtGradientBoostingClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """scikit-learn gradient boosting classifier; the arguments after `name` build `GradientBoostingClassifier` unchanged."""

    _numeric_columns = True
    _refuses_one_class = True

    _parameter_constraints = library_constraints(GradientBoostingClassifier)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=GradientBoostingClassifier(**kwargs))

    get_params = estimator_params
