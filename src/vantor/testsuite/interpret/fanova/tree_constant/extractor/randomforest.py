"""Leaf flattening of scikit-learn random forests."""

import numpy as np

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from vantor.testsuite.interpret.fanova.tree_constant.readers import sklearn_tree
from vantor.testsuite.interpret.fanova.tree_constant.utils import search_nodes


class InterpretRF(InterpretConstantTreeBase):
    """Random-forest unwrappers: every tree weighs one over the number of trees."""

    RIGHT_INCLUDE = True
    FLOAT32 = False
    _INPUTS32 = True

    def _forest_leaves(self, node_values):
        estimators = list(self.model.estimators_)
        leaf_nodes = []
        for tree in estimators:
            leaf_nodes.extend(search_nodes(tree=sklearn_tree(tree.tree_, node_values(tree.tree_)), node_id=0,
                                           rule={}, lr=1.0 / len(estimators)))
        return leaf_nodes, 0.0


class InterpretRFRegressor(InterpretRF):
    """Unwrapper of random-forest regressors."""

    def _leaf_flatting(self):
        if getattr(self.model, "n_outputs_", 1) > 1:
            raise ValueError("Models with more than one output are not supported.")
        return self._forest_leaves(lambda tree_: tree_.value)


class InterpretRFClassifier(InterpretRF):
    """Unwrapper of two-class random forests, on the scale of the class-1 probability.

    The leaves hold class-1 shares and the forest's output has no link, so the effects add
    up to ``predict_proba[:, 1]``, not to its log-odds.
    """

    output_kind = "probability"

    def _leaf_flatting(self):
        if len(self.model.classes_) > 2 or getattr(self.model, "n_outputs_", 1) > 1:
            raise ValueError("Models with more than one output (more than two classes) are not supported.")

        def class_one_share(tree_):
            counts = tree_.value.reshape(tree_.value.shape[0], -1)
            return counts[:, 1] / counts.sum(axis=1)

        return self._forest_leaves(class_one_share)

    def _calculate_prediction_diff(self, X):
        """The forest's class-1 probability minus the unwrapped prediction."""
        raw = np.asarray(self.model.predict_proba(X), dtype=np.float64)[:, 1]
        return raw - self._predict_raw_effects(np.asarray(X, dtype=np.float64))
