"""Unwrapping of LightGBM models trained with linear leaves (``linear_tree``)."""

import numpy as np

from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from vantor.testsuite.interpret.fanova.tree_linear.utils import add_leaf_table, search_nodes_lgbm

NONE = "none"


def split_key_pairs(leaves):
    """Per leaf its split keys filled up to two with "none", sorted as text: the group label.

    Raises
    ------
    ValueError
        When a leaf's path splits on more than two features.
    """
    rows = []
    for leaf in leaves:
        keys = list(leaf["splits"])
        if len(keys) > 2:
            raise ValueError(f"Leaf paths may split on at most two features, one splits on {keys}.")
        rows.append(sorted(keys + [NONE] * (2 - len(keys))))
    return np.array(rows, dtype=object).astype(str).reshape(-1, 2)


def _bounds(members, key):
    boxes = np.array([(box["lower"], box["upper"]) for box in (m["splits"][key] for m in members)], dtype=float)
    # The lower bounds, the upper bounds, then both infinities, as the grid has always been drawn from.
    splits = np.unique(np.concatenate([boxes.T.ravel(), [np.inf, -np.inf]]))
    lower, upper = np.searchsorted(splits, boxes.T)
    return splits, lower, upper


def _check_dump(dump):
    if dump.get("num_tree_per_iteration", 1) > 1:
        raise ValueError(
            f"Models with more than one tree per round (here {dump['num_tree_per_iteration']}, one per class) "
            "are not supported.")
    stack = [info["tree_structure"] for info in dump.get("tree_info", [])]
    while stack:
        node = stack.pop()
        if "split_feature" not in node:
            continue
        if isinstance(node.get("threshold"), str) or node.get("decision_type") == "==":
            raise ValueError(f"Categorical splits are not supported (feature {node['split_feature']}).")
        stack += [node["left_child"], node["right_child"]]


class InterpretLGBMLinear(InterpretLinearTreeBase):
    """Unwraps a LightGBM model with linear leaves into main effects (one split feature on the
    leaf's path) and pair effects (two), piecewise linear over the trees' thresholds."""

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        dump = self.model.booster_.dump_model()
        _check_dump(dump)
        leaves = []
        for info in dump["tree_info"]:
            leaves.extend(search_nodes_lgbm(info["tree_structure"], rule={}, lr=info["shrinkage"],
                                            n_features=self.n_features_in_))
        return leaves, 0

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        groups, inverse = np.unique(split_key_pairs(self.leaf_nodes_), axis=0, return_inverse=True)
        inverse = np.ravel(inverse)
        # The leaves of group g, in the order of the records: order[start[g]:start[g + 1]].
        order = np.argsort(inverse, kind="stable")
        start = np.concatenate([[0], np.cumsum(np.bincount(inverse, minlength=len(groups)))]).tolist()
        main, pair, unsplit = {}, {}, []
        for g, (first, second) in enumerate(groups):
            members = [self.leaf_nodes_[i] for i in order[start[g]:start[g + 1]]]
            if first == NONE:
                unsplit = members
            elif second == NONE:
                j = int(first[1:])
                splits, lb, ub = _bounds(members, first)
                table = np.zeros((len(splits) - 1, 2))
                add_leaf_table(table, lb, ub, [[m["coef"][j], m["intercept"][0]] for m in members])
                main[self.feature_names[j]] = {"fidx": [j], "splits": splits, "coef": table[:, 0].copy(),
                                               "intercept": table[:, 1].copy()}
            else:
                j1, j2 = int(first[1:]), int(second[1:])
                splits1, lb1, ub1 = _bounds(members, first)
                splits2, lb2, ub2 = _bounds(members, second)
                table = np.zeros((len(splits1) - 1, len(splits2) - 1, 3))
                add_leaf_table(table, np.column_stack([lb1, lb2]), np.column_stack([ub1, ub2]),
                               [[m["coef"][j1], m["coef"][j2], m["intercept"][0]] for m in members])
                pair[self.feature_names[j1] + " & " + self.feature_names[j2]] = {
                    "fidx": [j1, j2], "splits1": splits1, "splits2": splits2, "coef1": table[..., 0].copy(),
                    "coef2": table[..., 1].copy(), "intercept": table[..., 2].copy()}
        for leaf in unsplit:
            self._add_unsplit_leaf(main, leaf)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = pair
