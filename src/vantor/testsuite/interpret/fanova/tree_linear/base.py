"""Base of the linear-leaf tree unwrappers: fit pipeline, effect record, evaluation and purification."""

import contextlib
import math

import numpy as np
import sklearn
from sklearn.base import is_classifier, is_regressor
from sklearn.linear_model import RidgeCV
from vantor.utils.progress_bars import tqdm

from vantor import _native
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.tree_linear.utils import (column_range, create_basis, get_params1d_all,
                                                                 knot_vector)
from vantor.utils.constants import CATEGORICAL
from vantor.utils.threads import thread_count

# Interactions beyond which purification shows a progress bar.
BAR_FROM = 50


def _segments(x, splits):
    """Segment of every value: open below, closed above, over the inner split points."""
    # np.digitize(x, splits[1:-1], right=True), without its checks of the bins
    return np.searchsorted(splits[1:-1], x, side="left")


def _compiled(x, *tables):
    """Whether an effect's values, split points and tables are float64 arrays, which the compiled
    evaluation takes as they are."""
    return x.dtype == np.float64 and all(isinstance(t, np.ndarray) and t.dtype == np.float64 for t in tables)


def _mean(values):
    """``np.mean`` of a float64 vector: the same pairwise sum divided by the count, without its checks."""
    return np.add.reduce(values) / values.shape[0]


def _ridge_fit(design, response):
    """``RidgeCV().fit(design, response)``. The design and response are arrays made here, of the
    kinds its checks pass: where both are finite (their sum is, which no non-finite value or
    overflow leaves), the fit skips scikit-learn's checks of its parameters and of finiteness,
    the same arithmetic on the same arrays at a part of the cost; else the checks run and raise
    as they do."""
    finite = math.isfinite(np.add.reduce(design, axis=None)) and math.isfinite(np.add.reduce(response))
    with sklearn.config_context(skip_parameter_validation=True, assume_finite=True) if finite else (
            contextlib.nullcontext()):
        return RidgeCV().fit(design, response)


def _is(check, model):
    # Current scikit-learn raises on objects that are no estimators instead of answering no.
    try:
        return check(model)
    except (AttributeError, TypeError, ValueError):
        return False


class InterpretLinearTreeBase:
    """Unwraps a tree model with linear leaves into an intercept plus main and pair effects.

    Subclasses supply ``_leaf_flatting`` (the leaf-rule records and the starting intercept)
    and ``_leaf_rearrangement`` (the records into ``effects_``). ``effects_`` maps
    "main_effect" to {feature name: {"fidx", "splits", "coef", "intercept"}} and "interaction"
    to {"a & b": {"fidx", "splits1", "splits2", "coef1", "coef2", "intercept"}}; every effect is
    piecewise linear over the intervals (splits[k], splits[k + 1]].
    """

    def __init__(self, model, feature_names, feature_types, purification=True, sample_size=10000):
        self.model = model
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.purification = purification
        self.sample_size = sample_size

    def _leaf_flatting(self):
        raise NotImplementedError

    def _leaf_rearrangement(self):
        raise NotImplementedError

    def fit(self, X):
        """Unwrap the model, with the column ranges and categories of ``X``; purify when asked.

        Raises
        ------
        ValueError
            When ``X`` holds missing values, naming their columns: linear leaves read a missing
            value in ways their effect tables do not hold.
        """
        X = np.asarray(X)
        # A float column's minimum is NaN exactly where the column holds one; rows of another
        # kind (objects holding None, say) are read as floats first.
        ranges = column_range(X) if X.dtype.kind == "f" else None
        holes = np.flatnonzero(np.isnan(ranges[0]) if ranges is not None else np.isnan(X.astype(np.float64)).any(axis=0))
        if holes.size:
            columns = [self.feature_names[j] for j in holes]
            raise ValueError(f"The effects of {type(self.model).__name__} with linear leaves cannot be read on rows "
                             f"with missing values, and X holds NaN in {columns}: impute them before the fit.")
        self.min_, self.max_ = ranges if ranges is not None else column_range(X)
        self.n_features_in_ = X.shape[1]
        self.unique_ = {i: np.unique(X[:, i]) for i in range(self.n_features_in_)
                        if self.feature_types[i] == CATEGORICAL}
        self.effects_ = {}
        self.leaf_nodes_, self.intercept_ = self._leaf_flatting()
        if len(self.leaf_nodes_) > 0:
            self._leaf_rearrangement()
            if self.purification:
                self._effects_purification()

    def _add_unsplit_leaf(self, main, leaf):
        """A tree that never split: its constant joins the intercept and its slopes span every value."""
        self.intercept_ = self.intercept_ + float(leaf["intercept"][0])
        for j in np.flatnonzero(leaf["coef"]):
            name = self.feature_names[j]
            if name in main:
                main[name]["coef"] = main[name]["coef"] + leaf["coef"][j]
            else:
                main[name] = {"fidx": [int(j)], "splits": np.array([-np.inf, np.inf]),
                              "coef": np.array([leaf["coef"][j]]), "intercept": np.array([0.0])}

    # -- evaluation ---------------------------------------------------------------------------

    def _pred_func_1d(self, inputs, fidx, splits, coef, intercept):
        x = inputs[:, fidx[0]]
        if _compiled(x, splits, coef, intercept):
            # The same products and sums in the compiled core; None where NumPy's indexing must serve.
            out = _native.linear_main_effect(x, splits[1:-1], coef, intercept, n_threads=thread_count())
            if out is not None:
                return out
        idx = _segments(x, splits)
        return x * coef[idx] + intercept[idx]

    def _pred_func_2d(self, inputs, fidx, splits_v1, splits_v2, coef1, coef2, intercept):
        x1, x2 = inputs[:, fidx[0]], inputs[:, fidx[1]]
        if _compiled(x1, splits_v1, splits_v2, coef1, coef2, intercept) and x2.dtype == np.float64:
            out = _native.linear_pair_effect(x1, x2, splits_v1[1:-1], splits_v2[1:-1], coef1, coef2, intercept,
                                             n_threads=thread_count())
            if out is not None:
                return out
        # One flat cell index serves the three gathers.
        cell = _segments(x1, splits_v1) * np.shape(coef1)[1] + _segments(x2, splits_v2)
        return (x1 * np.take(coef1, cell) + x2 * np.take(coef2, cell)) + np.take(intercept, cell)

    def _evaluate(self, record, X):
        if len(record["fidx"]) == 1:
            return self._pred_func_1d(X, record["fidx"], record["splits"], record["coef"], record["intercept"])
        if len(record["fidx"]) == 2:
            return self._pred_func_2d(X, record["fidx"], record["splits1"], record["splits2"], record["coef1"],
                                      record["coef2"], record["intercept"])
        return np.zeros(X.shape[0])

    def _predict_effect(self, fidx, X):
        """Output of the effect whose "fidx" is ``fidx`` (in that order) per row; zeros if none."""
        X = np.asarray(X)
        wanted = (fidx,) if isinstance(fidx, (int, np.integer)) else tuple(fidx)
        for group in self.effects_.values():
            for record in group.values():
                if tuple(record["fidx"]) == wanted:
                    return self._evaluate(record, X)
        return np.zeros(X.shape[0])

    def _predict_raw_effects(self, X):
        """``intercept_`` plus every effect, per row of ``X``."""
        X = np.asarray(X)
        prediction = self.intercept_ * np.ones(X.shape[0])
        for group in self.effects_.values():
            for record in group.values():
                if len(record["fidx"]) in (1, 2):
                    prediction = prediction + self._evaluate(record, X)
        return prediction

    def _calculate_prediction_diff(self, X):
        """The model's raw output (the logit for a classifier) minus the unwrapped output."""
        if _is(is_regressor, self.model):
            logits1 = self.model.predict(X)
        elif _is(is_classifier, self.model):
            proba = np.clip(self.model.predict_proba(X)[:, 1], 1e-07, 0.9999999)
            logits1 = np.log(proba / (1 - proba))
        else:
            raise TypeError(f"the model must be a regressor or a classifier, got {type(self.model).__name__}")
        return logits1 - self._predict_raw_effects(X)

    # -- purification -------------------------------------------------------------------------

    def _main_effect_purification(self):
        """Move the mean of every main effect over its grid into ``intercept_``."""
        for record in self.effects_.get(EFFECT_NAME[1], {}).values():
            fidx = record["fidx"]
            grid = np.zeros((self.sample_size, self.n_features_in_))
            grid[:, fidx[0]] = np.linspace(self.min_[fidx[0]], self.max_[fidx[0]], num=self.sample_size)
            # The record is the effect `_predict_effect(fidx, grid)` finds: one main effect a feature.
            bias = np.mean(self._evaluate(record, grid))
            record["intercept"] -= bias
            self.intercept_ += bias

    def _pseudo_data(self):
        # Reseeds NumPy's process-wide generator with 0: the purified effects are reproducible
        # (GAMI-Net's warm start relies on it), and later draws continue from this state.
        np.random.seed(0)
        columns = []
        for j in range(self.n_features_in_):
            if self.feature_types[j] != CATEGORICAL:
                columns.append(np.random.uniform(self.min_[j], self.max_[j], size=self.sample_size))
            else:
                columns.append(np.random.choice(self.unique_[j], size=self.sample_size))
        return np.vstack(columns).T

    def _effects_purification(self):
        """Move the one-feature parts of every interaction into main effects, constants into the intercept.

        Reseeds NumPy's process-wide legacy generator with 0 for the pseudo data.
        """
        X = self._pseudo_data()
        degree = 1
        intercept = 0
        main = self.effects_.setdefault(EFFECT_NAME[1], {})
        pairs = self.effects_.get(EFFECT_NAME[2], {})
        items = list(pairs.items())
        # The one-feature parts, in the order of the pairs, folded into the main effects after them;
        # those of the fitted pairs are found after all the fits, at once, and (feature, splits,
        # position among them) stands in for each until then.
        marginals, fitted, coefs, means, knots, lows, highs = [], [], [], [], [], [], []
        for key, item in tqdm(items, desc="Purifying interactions", disable=len(items) <= BAR_FROM):
            f1, f2 = item["fidx"]
            splits1, splits2 = item["splits1"], item["splits2"]
            if self.min_[f2] == self.max_[f2] or self.min_[f1] == self.max_[f1]:
                pairs[key] = self._split_constant_side(marginals, item)
                continue
            knots1, knots2 = splits1[1:-1], splits2[1:-1]
            low1, high1, low2, high2 = self.min_[f1], self.max_[f1], self.min_[f2], self.max_[f2]
            # Columns of the pseudo data taken as views (X is the transpose of its columns).
            basis1 = create_basis(X[:, f1:f1 + 1], degree, knot_vector(low1, knots1, high1, degree))
            basis2 = create_basis(X[:, f2:f2 + 1], degree, knot_vector(low2, knots2, high2, degree))
            pseudo_response = self._pred_func_2d(inputs=X, fidx=item["fidx"], splits_v1=splits1, splits_v2=splits2,
                                                 coef1=item["coef1"], coef2=item["coef2"], intercept=item["intercept"])
            lr = _ridge_fit(np.concatenate([basis1, basis2], axis=1), pseudo_response)
            c1 = basis1.shape[1]
            coef11, coef22 = lr.coef_[:c1], lr.coef_[c1:]
            fx1_mean = _mean(basis1.dot(coef11))
            fx2_mean = _mean(basis2.dot(coef22))
            marginals += [(f1, splits1, len(coefs)), (f2, splits2, len(coefs) + 1)]
            fitted.append((key, item, lr.intercept_, fx1_mean, fx2_mean, len(coefs)))
            coefs += [coef11, coef22]
            means += [-fx1_mean, -fx2_mean]
            knots += [knots1, knots2]
            lows += [low1, low2]
            highs += [high1, high2]
        params = get_params1d_all(coefs, means, knots, lows, highs)
        for key, item, lr_intercept, fx1_mean, fx2_mean, at in fitted:
            (coef_m1, intercept_m1), (coef_m2, intercept_m2) = params[at], params[at + 1]
            pairs[key] = {
                "fidx": item["fidx"], "splits1": item["splits1"], "splits2": item["splits2"],
                "coef1": item["coef1"] - coef_m1[:, None],
                "coef2": item["coef2"] - coef_m2[None, :],
                "intercept": (item["intercept"] - intercept_m1[:, None] - intercept_m2[None, :] - lr_intercept
                              - fx1_mean - fx2_mean),
            }
            intercept += lr_intercept + fx1_mean + fx2_mean
        self._fold_all_into_main(main, [m if len(m) == 4 else (m[0], m[1], *params[m[2]]) for m in marginals])
        # Added, not assigned: an unsplit tree's constant may already stand in the intercept.
        self.intercept_ = self.intercept_ + intercept
        self._main_effect_purification()

    def _split_constant_side(self, marginals, item):
        """The pair `item` of a feature constant over the rows: what it is at that value, a
        function of the other feature alone, is appended to ``marginals`` as (feature, splits,
        coef, intercept), to move into that feature's main effect; the pair keeps the rest, zero
        at the constant's value (on every row the rows' range was read from)."""
        f1, f2 = item["fidx"]
        coef1, coef2, intercept = (np.asarray(item[name], dtype=float) for name in ("coef1", "coef2", "intercept"))
        if self.min_[f2] == self.max_[f2]:
            value = float(self.min_[f2])
            cell = int(_segments(np.array([value]), item["splits2"])[0])
            coef_m, intercept_m = coef1[:, cell], intercept[:, cell] + value * coef2[:, cell]
            marginals.append((f1, item["splits1"], coef_m, intercept_m))
            coef1, intercept = coef1 - coef_m[:, None], intercept - intercept_m[:, None]
        else:
            value = float(self.min_[f1])
            cell = int(_segments(np.array([value]), item["splits1"])[0])
            coef_m, intercept_m = coef2[cell, :], intercept[cell, :] + value * coef1[cell, :]
            marginals.append((f2, item["splits2"], coef_m, intercept_m))
            coef2, intercept = coef2 - coef_m[None, :], intercept - intercept_m[None, :]
        return {"fidx": item["fidx"], "splits1": item["splits1"], "splits2": item["splits2"],
                "coef1": coef1, "coef2": coef2, "intercept": intercept}

    def _fold_all_into_main(self, main, marginals):
        """``_fold_into_main`` of each (feature, splits, coef, intercept) of ``marginals`` in turn,
        a main effect's all at once: its union grid taken once, and on it the sums each fold makes, in
        their order. A fold refines the grid and adds on it, so each segment of the last grid
        gets the same sums of the same values. Where a grid holds a zero (which of -0.0 and 0.0
        a union keeps hangs on the order of the points) or NaN, the folds run one by one."""
        by_name = {}
        for marginal in marginals:
            by_name.setdefault(self.feature_names[marginal[0]], []).append(marginal)
        for name, parts in by_name.items():
            f = parts[-1][0]
            if name in main:
                old = main[name]
                parts = [(f, old["splits"], old["coef"], old["intercept"])] + parts
            if len(parts) == 1:
                self._fold_into_main(main, *parts[0])
                continue
            inner = np.concatenate([splits[1:-1] for _, splits, _, _ in parts])
            if not inner.all() or np.isnan(inner).any():
                for part in parts[1:] if name in main else parts:
                    self._fold_into_main(main, *part)
                continue
            inner.sort()
            splits_new = np.concatenate([[-np.inf], inner[:1], inner[1:][inner[1:] != inner[:-1]], [np.inf]])
            ends = splits_new[1:]
            coef_new = intercept_new = None
            for _, splits, coef, intercept in parts:
                at = splits[1:-1].searchsorted(ends, side="left")
                if coef_new is None:
                    coef_new, intercept_new = coef[at], intercept[at]
                else:
                    coef_new = 0.0 + (coef_new + coef[at])
                    intercept_new = 0.0 + (intercept_new + intercept[at])
            main[name] = {"fidx": [f], "splits": splits_new, "coef": coef_new, "intercept": intercept_new}

    def _fold_into_main(self, main, f, splits, coef_marginal, intercept_marginal):
        """Add a centred one-feature component to the main effect of feature ``f`` (new or merged)."""
        name = self.feature_names[f]
        if name not in main:
            main[name] = {"fidx": [f], "splits": splits, "coef": coef_marginal, "intercept": intercept_marginal}
            return
        old = main[name]
        splits_m, coef_m, intercept_m = old["splits"], old["coef"], old["intercept"]
        # np.unique of the inner points of both, by its own steps: sorted, equal neighbours dropped.
        inner = np.concatenate([splits[1:-1], splits_m[1:-1]])
        inner.sort()
        splits_new = np.concatenate([[-np.inf], inner[:1], inner[1:][inner[1:] != inner[:-1]], [np.inf]])
        # Each segment of the union grid lies in the segment of either grid that ends at or past
        # its upper end; the sum starts from +0.0 as a sum into zeros would.
        ends = splits_new[1:]
        in_old = splits_m[1:-1].searchsorted(ends, side="left")
        in_new = splits[1:-1].searchsorted(ends, side="left")
        coef_new = 0.0 + (coef_m[in_old] + coef_marginal[in_new])
        intercept_new = 0.0 + (intercept_m[in_old] + intercept_marginal[in_new])
        main[name] = {"fidx": [f], "splits": splits_new, "coef": coef_new, "intercept": intercept_new}
