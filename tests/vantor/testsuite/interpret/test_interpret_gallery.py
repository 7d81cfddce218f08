"""Every interpretation view's chart, drawn in a real browser."""

import numpy as np
from sklearn.tree import DecisionTreeRegressor

from vantor.testsuite.interpret.decision_tree import InterpretDecisionTree
from vantor.testsuite.interpret.fanova import InterpretFANOVA
from vantor.testsuite.interpret.linear_model import InterpretLinearModel
from vantor.utils.results import ValidationResult


class _Tree:
    name = "tree"

    def __init__(self, estimator):
        self.estimator = estimator

    def decision_path(self, X):
        return self.estimator.decision_path(X)


def test_every_view_draws_without_errors(dataset, make_model, make_linear_model, splits, open_result):
    fanova = InterpretFANOVA(dataset=dataset, model=make_model())
    X, y = splits["test"]
    tree = InterpretDecisionTree(dataset=dataset, model=_Tree(DecisionTreeRegressor(max_depth=3).fit(X, y.ravel())))
    linear = InterpretLinearModel(dataset=dataset, model=make_linear_model())
    results = [
        fanova.run_effects(grid_size=20),
        fanova.run_effects(("A", "B"), grid_size=20),
        fanova.run_fi(),
        fanova.run_ei(),
        fanova.run_local_fi(),
        fanova.run_local_ei(),
        linear.run_coef(),
        linear.run_local_linear_fi(),
        tree.run_global_tree(),
        tree.run_local_tree(),
    ]
    pages = "".join(result.plot().data for result in results)
    drawn, errors = open_result(pages)
    expected = sum(len(result.get_figure_names()) for result in results)
    assert len(drawn) == expected and errors == []
    assert ValidationResult(key="k", options=results[2].options).plot().data.startswith("<iframe")
