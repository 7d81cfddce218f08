"""Leaf flattening of LightGBM boosters with constant leaves."""

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from vantor.testsuite.interpret.fanova.tree_constant.readers import lightgbm_trees
from vantor.testsuite.interpret.fanova.tree_constant.utils import search_nodes


class InterpretLGBM(InterpretConstantTreeBase):
    """Unwrapper of LightGBM models; a value on a threshold goes to the left child."""

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _leaf_flatting(self):
        # Single-leaf trees are not walked: their values enter the intercept once.
        trees, intercept = lightgbm_trees(self.model.booster_, self.model.feature_name_, self.feature_names)
        leaf_nodes = []
        for tree in trees:
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=1.0))
        return leaf_nodes, intercept
