"""Shape transformers: distances to the contexts of a target, soft context memberships, three-
and four-way column products, and the ratio of three-way to pairwise energy."""

from math import comb

import numpy as np
from scipy.stats import kurtosis, skew
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import (
    as_float32,
    bin_of,
    check_cap,
    check_selection,
    choose_combinations,
    combination_array,
    is_classification,
    product_names,
    products,
    quantile_edges,
)
from .rotation import RotorWhitening

_GRADE_NAMES = {2: "mahal", 3: "skew", 4: "kurt"}
_FAR = 1e6
_RATIO_GUARD = 1e-8


def _grades(grades):
    """The grades in use: the sorted distinct values of `grades`, each one of 2, 3 and 4."""
    used = sorted(set(grades))
    unknown = [g for g in used if g not in _GRADE_NAMES]
    if unknown:
        raise ValueError(f"grades must be drawn from 2, 3 and 4, got {list(grades)!r}")
    return used


class MultiGradeShape(BaseEstimator, TransformerMixin):
    """Distances of every row to each context of the target (a class, or a quantile bin).

    Per context and grade one column: grade 2 the Mahalanobis distance under the context's
    regularised covariance, grades 3 and 4 the Euclidean distance with each column's offset
    stretched by 1 + |skewness| or 1 + |excess kurtosis| of that column in the context.

    Parameters
    ----------
    grades : list of int, default [2]
        Grades among 2, 3 and 4; used as their sorted distinct values.
    n_bins : int, default 5
        Quantile bins of a regression target.
    regularization : float, default 1e-8
        Added to the diagonal of each context's covariance before it is inverted.
    """

    def __init__(self, grades=[2], n_bins=5, regularization=1e-08):  # the default list is never mutated
        self.grades = grades
        self.n_bins = n_bins
        self.regularization = regularization
        self.contexts_ = {}
        self.context_labels_ = None
        self.bin_edges_ = None
        self.n_features_in_ = None
        self.task_ = None

    def fit(self, X, y):
        X = as_float32(X)
        y = np.asarray(y)
        grades = _grades(self.grades)
        d = X.shape[1]
        self.n_features_in_ = d
        if is_classification(y):
            self.task_ = "classification"
            self.context_labels_ = np.unique(y)
            contexts = y
        else:
            self.task_ = "regression"
            self.bin_edges_ = quantile_edges(y, self.n_bins)
            self.context_labels_ = list(range(len(self.bin_edges_) - 1))
            contexts = bin_of(y, self.bin_edges_)
        # A refit starts afresh: a context too small in this fit must not find an older record.
        self.contexts_ = {}
        for label in self.context_labels_:
            rows = X[contexts == label]
            if len(rows) < 2:
                continue
            record = {"mean": rows.mean(axis=0)}
            if 2 in grades:
                cov = np.atleast_2d(np.cov(rows, rowvar=False))
                record["cov_inv"] = np.linalg.inv(cov + self.regularization * np.eye(d))
            if 3 in grades:
                record["skewness"] = skew(rows, axis=0, bias=True)
            if 4 in grades:
                record["kurtosis"] = kurtosis(rows, axis=0, fisher=True, bias=True)
            self.contexts_[label] = record
        return self

    def transform(self, X):
        X = as_float32(X)
        grades = _grades(self.grades)
        columns = []
        for label in self.context_labels_:
            record = self.contexts_.get(label)
            if record is None:
                columns += [np.full(X.shape[0], _FAR)] * len(grades)
                continue
            offset = X - record["mean"]
            for grade in grades:
                columns.append(_context_distance(offset, record, grade))
        if not columns:
            raise ValueError("MultiGradeShape has no output column: the fit found no context, or grades is empty")
        return np.column_stack(columns)

    def fit_transform(self, X, y):
        return self.fit(X, y).transform(X)

    def get_feature_names(self):
        return [
            f"{_GRADE_NAMES[grade]}_ctx{label}" for label in self.context_labels_ for grade in _grades(self.grades)
        ]


def _context_distance(offset, record, grade):
    """One grade's distance of every row (as its offset from the context mean) to the context;
    the plain Euclidean norm when the fit stored no statistics for that grade."""
    if grade == 2 and "cov_inv" in record:
        return np.sqrt(np.sum((offset @ record["cov_inv"]) * offset, axis=1))
    moment = {3: "skewness", 4: "kurtosis"}.get(grade)
    if moment in record:
        offset = offset * (1 + np.abs(record[moment]))
    return np.sqrt(np.sum(offset * offset, axis=1))


class ContextShape(BaseEstimator, TransformerMixin):
    """Soft memberships of every row in the contexts of the target, per grade: a softmax of the
    negated context distances of `MultiGradeShape` divided by `temperature`.

    Parameters
    ----------
    grades : list of int, default [2]
    n_bins : int, default 5
    temperature : float, default 1.0
        Lower is sharper.
    """

    def __init__(self, grades=[2], n_bins=5, temperature=1.0):  # the default list is never mutated
        self.grades = grades
        self.n_bins = n_bins
        self.temperature = temperature
        self.shape_ = None

    def fit(self, X, y):
        self.shape_ = MultiGradeShape(grades=self.grades, n_bins=self.n_bins)
        self.shape_.fit(X, y)
        return self

    def transform(self, X):
        distances = self.shape_.transform(X)
        n_grades = len(_grades(self.grades))
        blocks = []
        for g in range(n_grades):
            z = -distances[:, g::n_grades] / self.temperature
            z -= z.max(axis=1, keepdims=True)
            e = np.exp(z)
            blocks.append(e / e.sum(axis=1, keepdims=True))
        return np.hstack(blocks)

    def fit_transform(self, X, y):
        return self.fit(X, y).transform(X)

    def get_feature_names(self):
        return [
            f"soft_{_GRADE_NAMES[grade]}_ctx{label}"
            for grade in _grades(self.grades)
            for label in self.shape_.context_labels_
        ]


def _fit_products(estimator, X, order, cap, cap_name):
    """Fit step shared by the triplet and quadruplet shapes: the kept column combinations."""
    X = as_float32(X)
    check_selection(estimator.selection)
    cap = check_cap(cap, cap_name)
    estimator.n_features_in_ = X.shape[1]
    indices, _ = choose_combinations(X, order, cap, estimator.selection)
    return indices


class TripletShape(BaseEstimator, TransformerMixin):
    """Products of three distinct columns i < j < k, chosen by a cap and a selection mode.

    Parameters
    ----------
    max_triplets : int or None, default 50
        Cap on the kept triples; None keeps all.
    selection : {"all", "random", "variance"}, default "variance"
        How triples are chosen above the cap: all, a seeded draw (seed 42, in draw order), or
        those of largest product variance (ascending, the largest last).
    """

    def __init__(self, max_triplets=50, selection="variance"):
        self.max_triplets = max_triplets
        self.selection = selection
        self.n_features_in_ = None
        self.triplet_indices_ = None

    def fit(self, X, y=None):
        self.triplet_indices_ = _fit_products(self, X, 3, self.max_triplets, "max_triplets")
        return self

    def transform(self, X):
        return products(as_float32(X), self.triplet_indices_)

    def get_feature_names(self, input_features=None):
        return product_names(self.n_features_in_, self.triplet_indices_, input_features)


class QuadrupletShape(BaseEstimator, TransformerMixin):
    """Products of four distinct columns i < j < k < l, chosen by a cap and a selection mode.

    Parameters
    ----------
    max_quadruplets : int or None, default 30
        Cap on the kept quadruples; None keeps all.
    selection : {"all", "random", "variance"}, default "variance"
        As for `TripletShape`.
    """

    def __init__(self, max_quadruplets=30, selection="variance"):
        self.max_quadruplets = max_quadruplets
        self.selection = selection
        self.n_features_in_ = None
        self.quad_indices_ = None

    def fit(self, X, y=None):
        self.quad_indices_ = _fit_products(self, X, 4, self.max_quadruplets, "max_quadruplets")
        return self

    def transform(self, X):
        return products(as_float32(X), self.quad_indices_)

    def get_feature_names(self, input_features=None):
        return product_names(self.n_features_in_, self.quad_indices_, input_features)


class GradeRatioShape(BaseEstimator, TransformerMixin):
    """Ratio of three-way to pairwise interaction energy of each whitened row.

    E2 is the sum of |w_i w_j| over all pairs of whitened coordinates, E3 the sum of
    |w_i w_j w_k| over the kept triples times `scale_`; the output is E3 / (E2 + 1e-8).

    Parameters
    ----------
    max_triplets : int, default 50
        Most triples kept for E3; above it a seeded sample is scaled to all triples.
    regularization : float, default 1e-8
        Regularization of the whitening.
    random_state : int or None, default 42
        Seed of the triple sample.
    """

    def __init__(self, max_triplets=50, regularization=1e-08, random_state=42):
        self.max_triplets = max_triplets
        self.regularization = regularization
        self.random_state = random_state
        self.n_features_in_ = None
        self.whitener_ = None
        self.triplet_indices_ = None
        self.scale_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        _, d = X.shape
        self.n_features_in_ = d
        self.whitener_ = RotorWhitening(regularization=self.regularization).fit(X)
        triples = combination_array(d, 3).astype(np.int32)
        total = comb(d, 3) if d >= 3 else 0
        if total == 0:
            self.triplet_indices_, self.scale_ = np.empty((0, 3), dtype=np.int32), 0.0
        elif total <= self.max_triplets:
            self.triplet_indices_, self.scale_ = triples, 1.0
        else:
            positions = np.random.RandomState(self.random_state).choice(total, self.max_triplets, replace=False)
            self.triplet_indices_ = triples[positions]
            if self.max_triplets == 0:
                raise ZeroDivisionError("max_triplets is 0: no triple is left to estimate the three-way energy")
            self.scale_ = total / self.max_triplets
        return self

    def transform(self, X):
        X = as_float32(X)
        whitened = np.asfortranarray(self.whitener_.transform(X))
        n, d = whitened.shape
        # One product column at a time keeps the memory at a few columns whatever d is.
        pair_energy = np.zeros(n)
        for i in range(d):
            for j in range(i + 1, d):
                pair_energy += np.abs(whitened[:, i] * whitened[:, j])
        triple_energy = np.zeros(n)
        for i, j, k in self.triplet_indices_:
            triple_energy += np.abs(whitened[:, i] * whitened[:, j] * whitened[:, k])
        if len(self.triplet_indices_):
            triple_energy *= self.scale_
        ratio = triple_energy / (pair_energy + _RATIO_GUARD)
        return ratio.astype(np.float32).reshape(n, 1)

    def fit_transform(self, X, y=None):
        return self.fit(X, y).transform(X)

    def get_feature_names(self, input_features=None):
        return ["grade_ratio"]
