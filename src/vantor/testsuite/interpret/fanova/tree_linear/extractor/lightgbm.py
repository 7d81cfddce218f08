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


# The box of a "none" key: no bounds.
_NO_BOX = {"lower": np.nan, "upper": np.nan}


def _grid(lower, upper):
    """The bin grid of a group's leaves on one key, and each leaf's first and last bin + 1 on it."""
    # Drawn from the lower bounds, the upper bounds, then both infinities, in that order.
    splits = np.unique(np.concatenate([lower, upper, [np.inf, -np.inf]]))
    return splits, np.searchsorted(splits, lower), np.searchsorted(splits, upper)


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
        leaves = self.leaf_nodes_
        labels = split_key_pairs(leaves)
        groups, inverse = np.unique(labels, axis=0, return_inverse=True)
        inverse = np.ravel(inverse)
        # The leaves in the order of their groups, each group's in the order of the records: group g
        # holds rows start[g]:start[g + 1] of the arrays below.
        order = np.argsort(inverse, kind="stable")
        start = np.concatenate([[0], np.cumsum(np.bincount(inverse, minlength=len(groups)))]).tolist()
        # Per leaf the (lower, upper) bounds of its label's first and second key, its slopes, its constant.
        boxes = []
        for leaf, (first, second) in zip(leaves, labels.tolist()):
            a = leaf["splits"][first] if first != NONE else _NO_BOX
            b = leaf["splits"][second] if second != NONE else _NO_BOX
            boxes.append((a["lower"], a["upper"], b["lower"], b["upper"]))
        boxes = np.array(boxes, dtype=float)[order]
        coefs = np.array([leaf["coef"] for leaf in leaves], dtype=float)[order]
        constants = np.array([leaf["intercept"][0] for leaf in leaves], dtype=float)[order]
        main, pair, unsplit = {}, {}, []
        for g, (first, second) in enumerate(groups):
            rows = slice(start[g], start[g + 1])
            if first == NONE:
                unsplit = [leaves[i] for i in order[rows]]
            elif second == NONE:
                j = int(first[1:])
                splits, lb, ub = _grid(boxes[rows, 0], boxes[rows, 1])
                table = np.zeros((len(splits) - 1, 2))
                add_leaf_table(table, lb, ub, np.column_stack([coefs[rows, j], constants[rows]]))
                main[self.feature_names[j]] = {"fidx": [j], "splits": splits, "coef": table[:, 0].copy(),
                                               "intercept": table[:, 1].copy()}
            else:
                j1, j2 = int(first[1:]), int(second[1:])
                splits1, lb1, ub1 = _grid(boxes[rows, 0], boxes[rows, 1])
                splits2, lb2, ub2 = _grid(boxes[rows, 2], boxes[rows, 3])
                table = np.zeros((len(splits1) - 1, len(splits2) - 1, 3))
                add_leaf_table(table, np.column_stack([lb1, lb2]), np.column_stack([ub1, ub2]),
                               np.column_stack([coefs[rows, j1], coefs[rows, j2], constants[rows]]))
                pair[self.feature_names[j1] + " & " + self.feature_names[j2]] = {
                    "fidx": [j1, j2], "splits1": splits1, "splits2": splits2, "coef1": table[..., 0].copy(),
                    "coef2": table[..., 1].copy(), "intercept": table[..., 2].copy()}
        for leaf in unsplit:
            self._add_unsplit_leaf(main, leaf)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = pair
