"""Unwrapping of GLM trees and boosted GLM trees (depth one) into pair effects."""

import numpy as np

from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.refusals import depth_refusal
from vantor.testsuite.interpret.fanova.tree_linear.base import InterpretLinearTreeBase
from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import NONE, split_key_pairs
from vantor.testsuite.interpret.fanova.tree_linear.utils import add_leaf_table, search_nodes_glmtree


def _leaf_model(node, n_features):
    """(slopes, intercept) of a leaf: its estimator's, or its predictor's when it fitted none."""
    if node.get("estimator") is not None:
        source = node["estimator"].coef_, node["estimator"].intercept_
    else:
        source = node["predict_func"]["coef"], node["predict_func"]["intercept"]
    coef = np.asarray(source[0], dtype=float).reshape(n_features)
    return coef, np.asarray(source[1], dtype=float).reshape(1)


def glm_node_table(tree_, n_features):
    """The walk's node table of a GLM tree: ids from 1 become positions from 0."""
    nodes = list(tree_.values())
    table = {"coef": np.zeros((len(nodes), n_features)), "intercept": np.zeros((len(nodes), 1)), "threshold": [],
             "feature": [], "children_left": [], "children_right": []}
    for p, node in enumerate(nodes):
        if node["is_leaf"]:
            table["coef"][p], table["intercept"][p] = _leaf_model(node, n_features)
            row = (-2, -2, -2, -2)
        else:
            row = (node["threshold"], node["feature"], node["left_child_id"] - 1, node["right_child_id"] - 1)
        for key, value in zip(("threshold", "feature", "children_left", "children_right"), row):
            table[key].append(value)
    return table


class InterpretBGLMTree(InterpretLinearTreeBase):
    """Unwraps a GLM tree or a boosted ensemble of depth-one GLM trees.

    A leaf splitting feature j gives its slope on every other feature i to the pair of j and i;
    its slope on j and its intercept are shared equally among the pairs of j. Main effects
    come from purification only (and from trees that never split).
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=1000, is_boost=True):
        self.is_boost = is_boost
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    def _leaf_flatting(self):
        if self.is_boost:
            trees, rates = self.model.estimators_, self.model.learning_rates_
        else:
            trees, rates = [self.model], [1.0]
        tables = [glm_node_table(tree.tree_, self.n_features_in_) for tree in trees]
        leaves = []
        for table, lr in zip(tables, rates):
            leaves.extend(search_nodes_glmtree(tree=table, node_id=0, rule={}, lr=lr))
        return leaves, 0

    def _split_tables(self):
        """Per split feature: the summed slopes and intercepts of its leaves on each interval."""
        try:
            pairs = split_key_pairs(self.leaf_nodes_)
        except ValueError:
            pairs = None
        if pairs is None or (pairs[:, 1] != NONE).any():
            raise depth_refusal("Does not support max_depth > 1.", self.model,
                                getattr(self.model, "max_depth", None))
        groups, inverse = np.unique(pairs, axis=0, return_inverse=True)
        inverse = np.ravel(inverse)
        tables, unsplit = {}, []
        for g, (key, _) in enumerate(groups):
            members = [self.leaf_nodes_[i] for i in np.flatnonzero(inverse == g)]
            if key == NONE:
                unsplit = members
                continue
            j = int(key[1:])
            lower = np.array([m["splits"][key]["lower"] for m in members], dtype=float)
            upper = np.array([m["splits"][key]["upper"] for m in members], dtype=float)
            splits = np.unique(np.concatenate([lower, upper, [np.inf, -np.inf]]))
            table = np.zeros((len(splits) - 1, self.n_features_in_ + 1))
            add_leaf_table(table, np.searchsorted(splits, lower), np.searchsorted(splits, upper),
                           [np.concatenate([m["coef"], m["intercept"]]) for m in members])
            tables[self.feature_names[j]] = {"fidx": j, "splits": splits, "coef": table[:, :-1].copy(),
                                             "intercept": table[:, -1].copy()}
        return tables, unsplit

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        tables, unsplit = self._split_tables()
        main, pair = {}, {}
        m = self.n_features_in_ - 1
        everything = np.array([-np.inf, np.inf])
        for name, table in tables.items():
            j, splits, coef, intercept = table["fidx"], table["splits"], table["coef"], table["intercept"]
            if m == 0:  # one input feature: the table is its main effect
                main[name] = {"fidx": [j], "splits": splits, "coef": coef[:, j], "intercept": intercept}
                continue
            for i in range(self.n_features_in_):
                if i == j:
                    continue
                if j < i:
                    fidx, s1, s2 = [j, i], splits, everything
                    c1, c2, b = coef[:, [j]] / m, coef[:, [i]], intercept[:, None] / m
                else:
                    fidx, s1, s2 = [i, j], everything, splits
                    c1, c2, b = coef[:, i][None, :], coef[:, j][None, :] / m, intercept[None, :] / m
                pname = self.feature_names[fidx[0]] + " & " + self.feature_names[fidx[1]]
                if pname not in pair:
                    pair[pname] = {"fidx": fidx, "splits1": s1, "splits2": s2, "coef1": c1, "coef2": c2, "intercept": b}
                else:
                    old = pair[pname]
                    old.update({"fidx": fidx, "splits1": np.unique(np.concatenate([old["splits1"], s1])),
                                "splits2": np.unique(np.concatenate([old["splits2"], s2])),
                                "coef1": old["coef1"] + c1, "coef2": old["coef2"] + c2,
                                "intercept": old["intercept"] + b})
        for leaf in unsplit:
            self._add_unsplit_leaf(main, leaf)
        self.effects_[EFFECT_NAME[1]] = main
        self.effects_[EFFECT_NAME[2]] = pair
