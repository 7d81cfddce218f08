"""Grade-2 transformers: pairwise products of columns, plain, symmetric, chosen or wedge-weighted."""

from itertools import combinations

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin

from ._common import as_float32, check_cap, check_selection, choose_combinations, product_names, products

_EPS = 1e-10


def _all_pairs(d):
    return list(combinations(range(d), 2))


class BivectorFeatures(BaseEstimator, TransformerMixin):
    """Products X_i * X_j of pairs of columns i < j.

    Parameters
    ----------
    max_features : int or None, default None
        Largest number of pairs to keep; None keeps every pair. Ignored when `selection` is "all".
    selection : {"all", "random", "variance"}, default "all"
        How pairs are chosen when fewer than all are kept: every pair, a seeded random draw
        (seed 42, in draw order) or the pairs whose product has the largest variance on the
        training data (in ascending order of that variance).
    """

    def __init__(self, max_features=None, selection="all"):
        self.max_features = max_features
        self.selection = selection
        self.n_features_in_ = None
        self.pair_indices_ = None
        self.pair_variances_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        check_selection(self.selection)
        cap = check_cap(self.max_features, "max_features")
        self.n_features_in_ = X.shape[1]
        self.pair_indices_, variances = choose_combinations(X, 2, cap, self.selection)
        if variances is not None:
            self.pair_variances_ = variances.tolist()
        return self

    def transform(self, X):
        return products(as_float32(X), self.pair_indices_)

    def get_feature_names(self, input_features=None):
        return product_names(self.n_features_in_, self.pair_indices_, input_features)

    def get_pair_indices(self):
        """The fitted pair list itself (None before `fit`)."""
        return self.pair_indices_


class SymmetricBivector(BaseEstimator, TransformerMixin):
    """Upper triangle of the interaction matrix: [X (optional)] + every X_i * X_j (i < j) + X_i².

    Parameters
    ----------
    include_squares : bool, default True
        Append the square of every input column.
    include_linear : bool, default False
        Put the input columns themselves first.
    """

    def __init__(self, include_squares=True, include_linear=False):
        self.include_squares = include_squares
        self.include_linear = include_linear
        self.n_features_in_ = None

    def fit(self, X, y=None):
        self.n_features_in_ = as_float32(X).shape[1]
        return self

    def transform(self, X):
        X = as_float32(X)
        d = self.n_features_in_
        blocks = []
        if self.include_linear:
            blocks.append(X)
        blocks.append(products(X, _all_pairs(d)))
        if self.include_squares:
            blocks.append(products(X, [(i, i) for i in range(d)]))
        return np.hstack(blocks)


class SelectiveBivector(BaseEstimator, TransformerMixin):
    """Products of the column pairs the caller names, in the order named.

    Parameters
    ----------
    pairs : list of (int, int) or None, default None
        Column positions whose products are output. None lets `fit` fill in every pair i < j;
        the filled-in list is then kept as the parameter.
    """

    def __init__(self, pairs=None):
        self.pairs = pairs
        self.n_features_in_ = None

    def set_pairs(self, pairs):
        """Replace the pair list; returns the transformer."""
        self.pairs = pairs
        return self

    def fit(self, X, y=None):
        X = as_float32(X)
        self.n_features_in_ = X.shape[1]
        if self.pairs is None:
            self.pairs = _all_pairs(self.n_features_in_)
        return self

    def transform(self, X):
        if self.pairs is None:
            raise ValueError("Must set pairs before transform")
        X = as_float32(X)
        out = np.zeros((X.shape[0], len(self.pairs)), dtype=np.float32)
        for k, (i, j) in enumerate(self.pairs):
            out[:, k] = X[:, i] * X[:, j]
        return out


class WedgeBivector(BaseEstimator, TransformerMixin):
    """Pairwise products scaled by the sine of the angle between the two training columns.

    Parameters
    ----------
    max_features : int or None, default None
        Largest number of pairs to keep; None keeps every pair.
    selection : str, default "variance"
        "all", "variance" (largest product variances, ascending), or any other value for a
        random draw with `random_state`.
    random_state : int or None, default 42
        Seed of the generator of the random draw.
    """

    def __init__(self, max_features=None, selection="variance", random_state=42):
        self.max_features = max_features
        self.selection = selection
        self.random_state = random_state
        self.n_features_in_ = None
        self.pair_indices_ = None
        self.sin_weights_ = None

    def fit(self, X, y=None):
        X = as_float32(X)
        _, d = X.shape
        cap = check_cap(self.max_features, "max_features")
        self.n_features_in_ = d
        # Every value but "all" and "variance" asks for a random draw.
        mode = self.selection if self.selection in ("all", "variance") else "random"
        self.pair_indices_, _ = choose_combinations(X, 2, cap, mode, seed=self.random_state)
        columns = np.asfortranarray(X, dtype=np.float64)
        weights = np.empty(len(self.pair_indices_), dtype=np.float32)
        for p, (i, j) in enumerate(self.pair_indices_):
            fi, fj = columns[:, i], columns[:, j]
            a, b, c = np.dot(fi, fi), np.dot(fj, fj), np.dot(fi, fj)
            gram = a * b - c * c
            weights[p] = np.sqrt(max(gram, 0.0)) / (np.sqrt(a * b) + _EPS)
        self.sin_weights_ = weights
        return self

    def transform(self, X):
        out = products(as_float32(X), self.pair_indices_)
        out *= self.sin_weights_
        return out

    def get_feature_names(self, input_features=None):
        return [f"wedge_f{i}^f{j}" for i, j in self.pair_indices_]
