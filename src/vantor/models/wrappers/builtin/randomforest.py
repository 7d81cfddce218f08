"""scikit-learn random forest under the model contract, with functional-ANOVA effect export."""

from sklearn.ensemble import RandomForestClassifier, RandomForestRegressor

from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import library_constraints
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


class VtRandomForestRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """scikit-learn random forest regressor; the arguments after `name` build `RandomForestRegressor` unchanged."""

    _numeric_columns = True

    _parameter_constraints = library_constraints(RandomForestRegressor)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=RandomForestRegressor(**kwargs))

    get_params = estimator_params


class VtRandomForestClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """scikit-learn random forest classifier; the arguments after `name` build `RandomForestClassifier` unchanged."""

    _numeric_columns = True
    _refuses_one_class = True

    _parameter_constraints = library_constraints(RandomForestClassifier)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=RandomForestClassifier(**kwargs))

    get_params = estimator_params
