"""Leaf flattening of XGBoost boosters."""

import numpy as np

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

    def _missing_value(self):
        """The value the model reads as missing besides NaN (its `missing` setting), None for NaN."""
        estimator = getattr(self.model, "estimator", self.model)
        get_params = getattr(estimator, "get_params", None)
        missing = get_params().get("missing", np.nan) if get_params is not None else np.nan
        missing = np.nan if missing is None else float(missing)
        return None if np.isnan(missing) else missing

    def _pred_func_table(self, inputs, fidx, splits, value_table, right_inclusive):
        # A value the booster reads as missing (`missing` = 0, -999, ...) is read in the missing cell.
        missing = self._missing_value()
        if missing is not None:
            inputs = np.asarray(inputs, dtype=np.float64)
            inputs = np.where(inputs == missing, np.nan, inputs)
        return super()._pred_func_table(inputs, fidx, splits, value_table, right_inclusive)

    def _leaf_flatting(self):
        trees, intercept = xgboost_trees(self.model.get_booster())
        leaf_nodes = []
        for tree in trees:
            leaf_nodes.extend(search_nodes(tree=tree, node_id=0, rule={}, lr=1.0))
        return leaf_nodes, intercept
