"""Leaf flattening of XGBoost boosters."""

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from vantor.testsuite.interpret.fanova.tree_constant.readers import xgboost_trees
from vantor.testsuite.interpret.fanova.tree_constant.utils import search_nodes


class InterpretXGBoot(InterpretConstantTreeBase):
    """Unwrapper of XGBoost models; a value on a split goes to the upper ("No") side.

    The intercept is the booster's base margin plus its single-leaf trees, so the effects add
    up to ``predict(output_margin=True)`` but for XGBoost's float32 sum of the leaves.
    """

    RIGHT_INCLUDE = False
    FLOAT32 = False
    _SPLIT_SHIFT32 = True
    _CORRECT_INTERCEPT = False

    def _leaf_flatting(self):
        trees, intercept = xgboost_trees(self.model.get_booster())
        leaf_nodes = []
        for tree in trees:
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=1.0))
        return leaf_nodes, intercept
