"""scikit-learn decision trees under the model contract, interpreted through their tree view."""

from sklearn.tree import DecisionTreeClassifier, DecisionTreeRegressor

from vantor.models.base import checks_dataset
from vantor.models.wrappers.builtin.library_settings import library_constraints
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params


@checks_dataset
def _interpret(self, dataset):
    """The decision-tree view of the fitted tree; nothing is stored on the model."""
    from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree

    return InterpretDecisionTree(dataset=dataset, model=self)


class VtDecisionTreeRegressor(VtSKLearnRegressor):
    """Decision-tree regressor; the arguments after `name` build `DecisionTreeRegressor`."""

    _numeric_columns = True

    _parameter_constraints = library_constraints(DecisionTreeRegressor)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=DecisionTreeRegressor(**kwargs))

    get_params = estimator_params
    interpret = _interpret


class VtDecisionTreeClassifier(VtSKLearnClassifier):
    """Decision-tree classifier; the arguments after `name` build `DecisionTreeClassifier`."""

    _numeric_columns = True
    _refuses_one_class = True

    _parameter_constraints = library_constraints(DecisionTreeClassifier)

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=DecisionTreeClassifier(**kwargs))

    get_params = estimator_params
    interpret = _interpret
