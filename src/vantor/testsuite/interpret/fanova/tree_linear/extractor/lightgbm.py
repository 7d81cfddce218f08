"""Unwrapping of LightGBM models trained with linear leaves (``linear_tree``)."""

import numpy as np

from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from vantor.testsuite.interpret.fanova.tree_linear.utils import add_leaf_table, lgbm_leaf_records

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


def _leaf_pairs(leaves):
    """Per leaf a number for its split-key pair, the pair's features and its (lower, upper) bounds on each.

    The numbers sort as the pairs of keys do as text (f10 before f2, "none" last); a "none" key
    has feature -1 and NaN bounds.

    Raises
    ------
    ValueError
        When a leaf's path splits on more than two features.
    """
    keys = sorted(set().union(*(leaf["splits"] for leaf in leaves)))
    rank = {key: r for r, key in enumerate(keys)}
    none = len(keys)
    # Per leaf: its two ranks, then the bounds on its first and second key.
    rows = []
    for leaf in leaves:
        splits = leaf["splits"]
        if len(splits) == 2:
            a, b = sorted(splits)
            box_a, box_b = splits[a], splits[b]
            rows.append((rank[a], rank[b], box_a["lower"], box_a["upper"], box_b["lower"], box_b["upper"]))
        elif len(splits) == 1:
            (a,) = splits
            box_a = splits[a]
            rows.append((rank[a], none, box_a["lower"], box_a["upper"], np.nan, np.nan))
        elif not splits:
            rows.append((none, none, np.nan, np.nan, np.nan, np.nan))
        else:
            raise ValueError(f"Leaf paths may split on at most two features, one splits on {list(splits)}.")
    rows = np.array(rows, dtype=float).reshape(-1, 6)
    ranks = rows[:, :2].astype(np.int64)
    feature = np.array([int(key[1:]) for key in keys] + [-1])
    return ranks[:, 0] * (none + 1) + ranks[:, 1], feature[ranks], rows[:, 2:]


def _grids(boxes, start, paired, values):
    """The bin grids of every group on its one or two keys, and its table of summed leaf values.

    ``boxes`` holds the leaves' (lower, upper) bounds on the first key and on the second, the
    leaves of group g in rows start[g]:start[g + 1]; ``paired`` tells the leaves with a second
    key; ``values`` their three channels. A grid is the sorted distinct bounds of its group's
    leaves on the key with both infinities, as ``np.unique`` gives them; all groups are sorted at
    once, keyed by group and axis. A group's table has a cell per pair of bins (one column for a
    group of one key) and holds in each the sum of the values of the leaves over it, added in
    leaf order.
    """
    n, count = len(boxes), len(start) - 1
    group = np.repeat(np.arange(count), np.diff(start))
    axis = np.concatenate([np.zeros(n, dtype=np.int64), np.ones(int(paired.sum()), dtype=np.int64)])
    segment = 2 * np.concatenate([group, group[paired]]) + axis
    ends = np.unique(segment)
    segment = np.concatenate([segment, segment, ends, ends])
    value = np.concatenate([boxes[:, 0], boxes[paired, 2], boxes[:, 1], boxes[paired, 3],
                            np.full(len(ends), np.inf), np.full(len(ends), -np.inf)])
    order = np.lexsort((value, segment))
    segment, value = segment[order], value[order]
    new = np.ones(len(value), dtype=bool)
    new[1:] = (segment[1:] != segment[:-1]) | (value[1:] != value[:-1])
    distinct = value[new]
    first = np.searchsorted(segment[new], np.arange(2 * count + 1))
    position = np.empty(len(value), dtype=np.int64)
    position[order] = np.cumsum(new) - 1 - first[segment]
    m = n + int(paired.sum())
    lower, upper = np.zeros((n, 2), dtype=np.int64), np.ones((n, 2), dtype=np.int64)
    lower[:, 0], upper[:, 0] = position[:n], position[m:m + n]
    lower[paired, 1], upper[paired, 1] = position[n:m], position[m + n:2 * m]
    # Bins per group on each axis; a group of one key has one column.
    bins = np.diff(first).reshape(-1, 2) - 1
    bins[:, 1] = np.maximum(bins[:, 1], 1)
    offset = np.concatenate([[0], np.cumsum(bins[:, 0] * bins[:, 1])])
    # All tables in one: each leaf's box as one run of cells per bin of its first axis.
    runs = upper[:, 0] - lower[:, 0]
    leaf = np.repeat(np.arange(n), runs)
    row = lower[leaf, 0] + np.arange(len(leaf)) - np.repeat(np.cumsum(runs) - runs, runs)
    cell = offset[group[leaf]] + row * bins[group[leaf], 1]
    table = add_leaf_table(np.zeros((offset[-1], values.shape[1])), (cell + lower[leaf, 1])[:, None],
                           (cell + upper[leaf, 1])[:, None], values[leaf])
    grids = [(distinct[first[2 * g]:first[2 * g + 1]].copy(), distinct[first[2 * g + 1]:first[2 * g + 2]].copy())
             for g in range(count)]
    cells = [table[offset[g]:offset[g + 1]].reshape(bins[g, 0], bins[g, 1], -1) for g in range(count)]
    return grids, cells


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
        # Every tree walked from an empty rule; the shrinkage is already in the dumped leaves.
        roots = [(info["tree_structure"], {}) for info in dump["tree_info"]]
        return lgbm_leaf_records(roots, self.n_features_in_), 0

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        leaves = self.leaf_nodes_
        codes, features, boxes = _leaf_pairs(leaves)
        groups, inverse = np.unique(codes, return_inverse=True)
        # The leaves in the order of their groups, each group's in the order of the records: group g
        # holds rows start[g]:start[g + 1] of the arrays below.
        order = np.argsort(inverse, kind="stable")
        start = np.concatenate([[0], np.cumsum(np.bincount(inverse, minlength=len(groups)))]).tolist()
        features, boxes = features[order], boxes[order]
        coefs = np.array([leaf["coef"] for leaf in leaves], dtype=float)[order]
        constants = np.array([leaf["intercept"][0] for leaf in leaves], dtype=float)[order]
        # Per leaf its slopes on its first and second feature and its constant (a slope read at feature 0
        # where it has no such feature, which no table reads).
        rows = np.arange(len(order))
        values = np.column_stack([coefs[rows, features[:, 0]], coefs[rows, np.maximum(features[:, 1], 0)], constants])
        split = start[-2] if features[-1, 0] < 0 else start[-1]
        grids, cells = _grids(boxes[:split], start[:start.index(split) + 1], features[:split, 1] >= 0, values[:split])
        main, pair, unsplit = {}, {}, []
        for g, (begin, end) in enumerate(zip(start[:-1], start[1:])):
            j1, j2 = features[begin].tolist()
            if j1 < 0:
                unsplit = [leaves[i] for i in order[begin:end]]
            elif j2 < 0:
                main[self.feature_names[j1]] = {"fidx": [j1], "splits": grids[g][0], "coef": cells[g][:, 0, 0].copy(),
                                                "intercept": cells[g][:, 0, 2].copy()}
            else:
                pair[self.feature_names[j1] + " & " + self.feature_names[j2]] = {
                    "fidx": [j1, j2], "splits1": grids[g][0], "splits2": grids[g][1], "coef1": cells[g][..., 0].copy(),
                    "coef2": cells[g][..., 1].copy(), "intercept": cells[g][..., 2].copy()}
        for leaf in unsplit:
            self._add_unsplit_leaf(main, leaf)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = pair
