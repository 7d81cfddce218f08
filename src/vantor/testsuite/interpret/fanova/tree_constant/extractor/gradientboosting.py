"""Leaf flattening of scikit-learn gradient boosting."""

import numpy as np

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from vantor.testsuite.interpret.fanova.tree_constant.readers import sklearn_tree
from vantor.testsuite.interpret.fanova.tree_constant.utils import search_nodes


class InterpretGBDT(InterpretConstantTreeBase):
    """Gradient-boosting unwrappers; a value on a threshold goes to the left child."""

    RIGHT_INCLUDE = True
    FLOAT32 = False
    _INPUTS32 = True

    def _stage_leaves(self):
        estimators = np.asarray(self.model.estimators_)
        if estimators.ndim == 2 and estimators.shape[1] > 1:
            raise ValueError("Models with more than one output (more than two classes) are not supported.")
        leaf_nodes = []
        for tree in estimators.ravel():
            leaf_nodes.extend(search_nodes(tree=sklearn_tree(tree.tree_), node_id=0, rule={},
                                           lr=self.model.learning_rate))
        return leaf_nodes


class InterpretGBDTRegressor(InterpretGBDT):
    """Unwrapper of gradient-boosting regressors; the intercept is the initial constant."""

    def _leaf_flatting(self):
        leaf_nodes = self._stage_leaves()
        return leaf_nodes, float(np.ravel(self.model.init_.constant_)[0])


class InterpretGBDTClassifier(InterpretGBDT):
    """Unwrapper of two-class gradient boosting; the intercept is the prior's log-odds."""

    def _leaf_flatting(self):
        leaf_nodes = self._stage_leaves()
        p = float(self.model.init_.class_prior_[1])
        return leaf_nodes, float(np.log(p / (1 - p)))
