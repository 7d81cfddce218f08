"""Leaf flattening of CatBoost's symmetric trees."""

import numpy as np

from vantor.testsuite.interpret.fanova.tree_constant.base import InterpretConstantTreeBase
from vantor.testsuite.interpret.fanova.tree_constant.readers import catboost_splits


class InterpretCATBoost(InterpretConstantTreeBase):
    """Unwrapper of CatBoost models; a value on a border goes to the lower side.

    Leaf j of a tree of depth d lies above the split at level k when bit k of j is set. A
    missing value is read as below every border ("Min") or above every border ("Max"), as the
    model's `nan_mode` says.
    """

    RIGHT_INCLUDE = True
    FLOAT32 = False

    def _leaf_flatting(self):
        model = self.model
        if len(model.get_cat_feature_indices()) > 0:
            raise ValueError("Models with categorical features are not supported.")
        # The model's output is scale * (sum of leaves) + bias; the bias enters the intercept
        # through the correction.
        scale, _ = model.get_scale_and_bias()
        leaf_values = float(scale) * np.asarray(model.get_leaf_values(), dtype=np.float64)
        leaf_counts = np.asarray(model._object._get_tree_leaf_counts())
        if leaf_values.ndim != 1 or leaf_values.shape[0] != leaf_counts.sum():
            raise ValueError("Models with more than one value per leaf (several outputs) are not supported.")
        borders = model.get_borders()
        missing_above = str(model.get_all_params().get("nan_mode", "Min")) == "Max"
        leaf_nodes, intercept, leaf_loc = [], 0.0, 0
        for i in range(model.tree_count_):
            n = int(leaf_counts[i])
            values = leaf_values[leaf_loc:leaf_loc + n]
            leaf_loc += n
            features, printed = catboost_splits(model._get_tree_splits(i, None))
            cuts = []
            for feature, value in zip(features, printed):
                candidates = np.asarray(borders[feature], dtype=np.float64)
                cuts.append(float(candidates[np.argmin(np.abs(candidates - value))]))
            depth = int(np.log2(n)) if n > 0 else 0
            for j in range(n):
                code = format(j, f"0{depth}b")[::-1] if depth else ""
                rule, invalid = {}, False
                for k, (feature, cut) in enumerate(zip(features, cuts)):
                    entry = rule.setdefault("f" + str(feature), {"upper": np.inf, "lower": -np.inf, "missing": True})
                    entry["missing"] = entry["missing"] and (code[k] == "1") == missing_above
                    if code[k] == "0":
                        entry["upper"] = min(cut, entry["upper"])
                    else:
                        entry["lower"] = max(cut, entry["lower"])
                    invalid = invalid or entry["upper"] < entry["lower"]
                if invalid:
                    continue
                if not rule:
                    intercept += float(values[j])
                else:
                    leaf_nodes.append({"splits": rule, "values": float(values[j])})
        return leaf_nodes, intercept
