"""Unwrapping of neural trees: boosted depth-one GLM trees rewritten as a network of soft splits.

Every leaf keeps its own interval, slopes and intercept; a row belongs to each leaf of a split
with the logistic weight of its distance to the threshold over the temperature. The raw form
holds pair effects only, each a list of soft-split terms; purification fits degree-1 spline
parts of each pair and moves them into main effects and the intercept.
"""

import numpy as np
import pandas as pd
from scipy.special import expit
from sklearn.linear_model import RidgeCV
from vantor.utils.progress_bars import tqdm

from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.tree_linear.base import BAR_FROM, InterpretLinearTreeBase
from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import split_key_pairs
from vantor.testsuite.interpret.fanova.tree_linear.utils import create_basis, search_nodes_glmtree

_DEGREE = 1
_GRID = 22  # evenly spaced points per feature; the inner 20 are the knots


def _values(tensor):
    """A network parameter's current values as a NumPy array (no torch import needed)."""
    return np.asarray(tensor.detach().cpu().numpy(), dtype=float)


def _soft_weights(x, split_all, temperature):
    """(n, leaves): each leaf's logistic weight for the column ``x``."""
    lower = split_all["lower"].to_numpy(dtype=float)
    upper = split_all["upper"].to_numpy(dtype=float)
    left = lower == -np.inf
    threshold = np.where(left, upper, lower)
    right_weight = expit((x[:, None] - threshold[None, :]) / temperature)
    return np.where(left[None, :], 1 - right_weight, right_weight)


def _fixed(X, column, value):
    """`X` as floats with `column` set to `value` on every row."""
    X = np.array(X, dtype=float)
    X[:, column] = value
    return X


class InterpretNeuralTree(InterpretLinearTreeBase):
    """Unwraps a fitted neural tree into soft-split pair effects (raw) or spline main effects plus
    purified pair effects (``purification`` true)."""

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=10000):
        super().__init__(model=model, feature_names=feature_names, feature_types=feature_types,
                         purification=purification, sample_size=sample_size)

    # -- evaluation ---------------------------------------------------------------------------

    def _pred_func_neural_tree(self, inputs, fidx, split_fidx, split_all, coef_all, intercept_all, temperature,
                               denominator_list):
        inputs = np.asarray(inputs, dtype=float)
        weights = _soft_weights(inputs[:, split_fidx], split_all, temperature)
        a, b = fidx
        # Only the two slope columns the term uses.
        slopes = weights @ coef_all.to_numpy(dtype=float)[:, [a, b]]
        intercepts = weights @ intercept_all.to_numpy(dtype=float)[:, 0]
        d0, d1, d2 = denominator_list
        return slopes[:, 0] / d0 * inputs[:, a] + slopes[:, 1] / d1 * inputs[:, b] + intercepts / d2

    def _predict_func_1d_gam(self, inputs, fidx, degree, knot_vector, coef, mean):
        inputs = np.asarray(inputs, dtype=float)
        return create_basis(inputs[:, [fidx]], degree, knot_vector).dot(coef) - mean

    def _predict_func_2d_gam(self, inputs, func_kwargs_neural_tree, fidx, degree, knot_vector1, knot_vector2, coef,
                             intercept):
        inputs = np.asarray(inputs, dtype=float)
        raw = 0.0
        for term in func_kwargs_neural_tree:
            raw = raw + self._pred_func_neural_tree(inputs=inputs, **term)
        design = np.hstack([create_basis(inputs[:, [fidx[0]]], degree, knot_vector1),
                            create_basis(inputs[:, [fidx[1]]], degree, knot_vector2)])
        return raw - (design.dot(coef) + intercept)

    def _evaluate(self, record, X):
        # The base's _predict_effect and _predict_raw_effects walk the records through this.
        if not self.purification:
            return sum((self._pred_func_neural_tree(inputs=X, **term) for term in record["func_kwargs_list"]),
                       np.zeros(X.shape[0]))
        if len(record["fidx"]) == 1:
            return sum((self._main_term(X, term) for term in record["func_kwargs_list"]), np.zeros(X.shape[0]))
        pair = self._predict_func_2d_gam(inputs=X, **record["func_kwargs"])
        if "fixed" in record:
            # A pair with a column constant over the rows keeps only what differs from its value.
            pair = pair - self._predict_func_2d_gam(inputs=_fixed(X, *record["fixed"]), **record["func_kwargs"])
        return pair

    def _main_term(self, X, term):
        if "pair_at" in term:
            # The part of a pair at the value of its constant column: a function of the other column.
            return self._predict_func_2d_gam(inputs=_fixed(X, *term["fixed"]), **term["pair_at"])
        return self._predict_func_1d_gam(inputs=X, **term)

    # -- leaf collection ----------------------------------------------------------------------

    def _leaf_flatting(self):
        if self.n_features_in_ < 2:
            # Every part of a neural tree lands in a pair effect; with one feature none exists.
            raise ValueError("A neural tree with a single input feature cannot be unwrapped into pair effects; "
                             f"got {self.n_features_in_} feature.")
        net = self.model.net_
        w, b, thresholds = _values(net.w), _values(net.b).ravel(), _values(net.split_threshold).ravel()
        rates = _values(net.output_layer.weight).ravel()
        leaves = []
        for r, stage in enumerate(self.model.estimator.estimators_):
            # A stage without a split still has the network's two columns: give it a split
            # stage's children, so that its leaves follow columns 2r + 1 (x <= t) and 2r (x > t).
            if len(stage.tree_) == 3:
                nodes = list(stage.tree_.values())
                left = [-2 if n["is_leaf"] else n["left_child_id"] - 1 for n in nodes]
                right = [-2 if n["is_leaf"] else n["right_child_id"] - 1 for n in nodes]
            else:
                left, right = [2, -2, -2], [1, -2, -2]
            table = {
                "coef": np.vstack([np.zeros(self.n_features_in_), w[:, 2 * r], w[:, 2 * r + 1]]),
                "intercept": np.array([0.0, b[2 * r], b[2 * r + 1]]),
                "threshold": [thresholds[r], -2, -2],
                "feature": [self.model.split_feature_indice_list_[r], -2, -2],
                "children_left": left,
                "children_right": right,
            }
            leaves.extend(search_nodes_glmtree(tree=table, node_id=0, rule={}, lr=rates[r]))
        return leaves, 0

    def _leaf_rearrangement(self):
        if not self.leaf_nodes_:
            return
        names, groups = np.unique(split_key_pairs(self.leaf_nodes_), axis=0, return_inverse=True)
        groups = np.ravel(groups)
        temperature = self.model.nn_temperature
        n = self.n_features_in_
        bundles = {}
        for k, row in enumerate(names):
            s = int(row[0][1:])
            members = [self.leaf_nodes_[i] for i in np.flatnonzero(groups == k)]
            bundles[self.feature_names[s]] = {
                "fidx": s,
                "split_all": pd.DataFrame([m["splits"][row[0]] for m in members])[["lower", "upper"]],
                "coef_all": pd.DataFrame([m["coef"] for m in members]),
                "intercept_all": pd.DataFrame([m["intercept"] for m in members]),
                "temperature": temperature,
            }
        pairs = {}
        for bundle in bundles.values():
            s = bundle["fidx"]
            for i in range(n):
                if i == s:
                    continue
                denominators = [n - 1, n - 1, n - 1]
                if s < i:
                    pair = [s, i]
                    denominators[1] = 1
                else:
                    pair = [i, s]
                    denominators[0] = 1
                term = {"fidx": pair, "split_fidx": s, "split_all": bundle["split_all"],
                        "coef_all": bundle["coef_all"], "intercept_all": bundle["intercept_all"],
                        "temperature": bundle["temperature"], "denominator_list": denominators}
                name = self.feature_names[pair[0]] + " & " + self.feature_names[pair[1]]
                if name not in pairs:
                    pairs[name] = {"fidx": pair, "func_kwargs_list": [term]}
                else:
                    pairs[name]["func_kwargs_list"].append(term)
        self.effects_[EFFECT_NAME[1]] = {}
        self.effects_[EFFECT_NAME[2]] = pairs

    # -- purification -------------------------------------------------------------------------

    def _knot_vector(self, j):
        knots = list(np.linspace(self.min_[j], self.max_[j], _GRID)[1:-1])
        return np.array([self.min_[j]] * (_DEGREE + 1) + knots + [self.max_[j]] * (_DEGREE + 1))

    def _effects_purification(self):
        """Fit degree-1 spline parts of every pair on seed-0 pseudo data; move them into main effects.

        Reseeds NumPy's process-wide legacy generator with 0 for the pseudo data.
        """
        X = self._pseudo_data()
        intercept = 0.0
        main = self.effects_.setdefault(EFFECT_NAME[1], {})
        pairs = self.effects_.get(EFFECT_NAME[2], {})
        items = list(pairs.items())
        for key, item in tqdm(items, desc="Purifying interactions", disable=len(items) <= BAR_FROM):
            a, b = item["fidx"]
            XX = np.zeros_like(X)
            XX[:, a], XX[:, b] = X[:, a], X[:, b]
            kv1, kv2 = self._knot_vector(a), self._knot_vector(b)
            basis1 = create_basis(X[:, [a]], _DEGREE, kv1)
            basis2 = create_basis(X[:, [b]], _DEGREE, kv2)
            response = 0.0
            for term in item["func_kwargs_list"]:
                response = response + self._pred_func_neural_tree(inputs=XX, **term)
            lr = RidgeCV().fit(np.hstack([basis1, basis2]), response)
            k = basis1.shape[1]
            coef11, coef22 = lr.coef_[:k], lr.coef_[k:]
            fx1_mean, fx2_mean = np.mean(basis1.dot(coef11)), np.mean(basis2.dot(coef22))
            for f, kv, coef, mean in ((a, kv1, coef11, fx1_mean), (b, kv2, coef22, fx2_mean)):
                term = {"fidx": f, "degree": _DEGREE, "knot_vector": kv, "coef": coef, "mean": mean}
                name = self.feature_names[f]
                if name in main:
                    main[name]["func_kwargs_list"].append(term)
                else:
                    main[name] = {"fidx": [f], "func_kwargs_list": [term]}
            pairs[key] = {"fidx": [a, b], "func_kwargs": {
                "func_kwargs_neural_tree": item["func_kwargs_list"], "fidx": [a, b], "degree": _DEGREE,
                "knot_vector1": kv1, "knot_vector2": kv2, "coef": lr.coef_, "intercept": lr.intercept_}}
            constant = [f for f in (b, a) if self.min_[f] == self.max_[f]]
            if constant and len(constant) < 2:
                # On every row the ranges were read from, the pair is a function of the other
                # column: that function moves into the other column's main effect.
                fixed = (constant[0], float(self.min_[constant[0]]))
                other = a if constant[0] == b else b
                pairs[key]["fixed"] = fixed
                main[self.feature_names[other]]["func_kwargs_list"].append(
                    {"fixed": fixed, "pair_at": pairs[key]["func_kwargs"]})
            intercept += (lr.intercept_ + fx1_mean) + fx2_mean
        self.intercept_ = intercept
