"""Binning preprocessor of interaction screening and the construction of bins per bin level."""

import logging

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from vantor.models.gaminet.interaction_screening._clean_simple import clean_dimensions
from vantor.models.gaminet.interaction_screening._clean_x import preclean_X, unify_columns, unify_feature_names
from vantor.models.gaminet.interaction_screening._native import Native
from vantor.models.gaminet.interaction_screening._seed import increment_seed, normalize_initial_seed

_log = logging.getLogger(__name__)

_none_list = [None]

_CUT_METHODS = ("quantile", "rounded_quantile", "uniform", "winsorized")


def _refuse(message):
    _log.error(message)
    raise ValueError(message)


def _is_cut_list(value):
    return isinstance(value, (list, np.ndarray))


def _cut_continuous(native, X_col, processing, binning, max_bins, min_samples_bin):
    """Cut points of one continuous column, by the feature's own cut method or else by ``binning``."""
    if not (isinstance(processing, str) and processing in _CUT_METHODS) and not _is_cut_list(processing):
        if _is_cut_list(binning):
            _refuse(f"illegal binning type {binning}")
        processing = binning
    if isinstance(processing, np.ndarray):
        return processing.astype(np.float64, copy=False)
    if isinstance(processing, list):
        return np.array(processing, dtype=np.float64)
    if processing == "quantile":
        return native.cut_quantile(X_col, min_samples_bin, 0, max_bins - 3)
    if processing == "rounded_quantile":
        return native.cut_quantile(X_col, min_samples_bin, 1, max_bins - 3)
    if processing == "uniform":
        return native.cut_uniform(X_col, max_bins - 3)
    if processing == "winsorized":
        return native.cut_winsorized(X_col, max_bins - 3)
    return _refuse(f"illegal binning type {processing}")


def _clean_target_and_weights(y, sample_weight):
    """The cleaned target and weights and the sample count they agree on (None when neither is given)."""
    n_samples = None
    if y is not None:
        y = clean_dimensions(y, "y")
        if y.ndim != 1:
            raise ValueError("y must be 1 dimensional")
        n_samples = len(y)
    if sample_weight is not None:
        sample_weight = clean_dimensions(sample_weight, "sample_weight")
        if sample_weight.ndim != 1:
            raise ValueError("sample_weight must be 1 dimensional")
        if n_samples is not None and n_samples != len(sample_weight):
            _refuse(f"y has {n_samples} samples and sample_weight has {len(sample_weight)} samples")
        n_samples = len(sample_weight)
        sample_weight = sample_weight.astype(np.float64, copy=False)
    return y, sample_weight, n_samples


def _check_weights(sample_weight):
    smallest = sample_weight.min()
    if np.isnan(smallest):
        _refuse("illegal NaN sample_weight value")
    if np.isinf(sample_weight.max()):
        _refuse("illegal +infinity sample_weight value")
    if smallest < 0:
        _refuse("illegal negative sample_weight value")
    if smallest == 0:
        _refuse("illegal sample_weight value of zero")


def _weighted_counts(bin_indexes, sample_weight, n_bins):
    return np.bincount(bin_indexes, weights=sample_weight, minlength=n_bins).astype(np.float64, copy=False)


def _continuous_bin_weights(native, X_col, present, n_missing, cuts, sample_weight):
    """Weighted count of a continuous column's bins: missing, one per span between cuts, unknown.

    Without weights the sorted present values give every count from where the cuts fall among
    them, a value equal to a cut lying above it as in the engine's discretisation; that spares
    a pass of the engine over the whole column.
    """
    if sample_weight is not None:
        return _weighted_counts(native.discretize(X_col, cuts), sample_weight, len(cuts) + 3)
    counts = np.empty(len(cuts) + 3, dtype=np.float64)
    counts[0] = n_missing
    counts[-1] = 0.0
    counts[1:-1] = np.diff(np.searchsorted(present, cuts, side="left"), prepend=0, append=len(present))
    return counts


def _check_column_length(X_col, n_samples):
    if len(X_col) != n_samples:
        _refuse("The columns of X are mismatched in the number of of samples")


class EBMPreprocessor(BaseEstimator, TransformerMixin):
    """Transformer that preprocesses data to be ready before EBM.

    Parameters
    ----------
    feature_names, feature_types : list or None
        Handed to the input cleaning; a continuous feature's type may name its own cut method
        or give its cut points.
    max_bins : int
        Most bins of a feature, one for missing and one for unknown values included.
    binning : str
        "quantile", "rounded_quantile", "uniform" or "winsorized".
    min_samples_bin : int
        Fewest samples per bin for the quantile methods.
    min_unique_continuous : int
        Distinct numbers from which an untyped feature counts as continuous.
    random_state : int or None
    epsilon, delta, composition, privacy_bounds
        Stored and not used.
    """

    def __init__(self, feature_names=None, feature_types=None, max_bins=256, binning="quantile", min_samples_bin=1,
                 min_unique_continuous=0, random_state=None, epsilon=None, delta=None, composition=None,
                 privacy_bounds=None):
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.max_bins = max_bins
        self.binning = binning
        self.min_samples_bin = min_samples_bin
        self.min_unique_continuous = min_unique_continuous
        self.random_state = random_state
        self.epsilon = epsilon
        self.delta = delta
        self.composition = composition
        self.privacy_bounds = privacy_bounds

    def fit(self, X, y=None, sample_weight=None):
        """Learn the bins, bin weights, bounds and counts of every feature; returns ``self``."""
        y, sample_weight, n_samples = _clean_target_and_weights(y, sample_weight)
        if sample_weight is not None:
            _check_weights(sample_weight)
        source = "y" if y is not None else "sample_weight"
        X, n_samples = preclean_X(X, self.feature_names, self.feature_types, n_samples, source)
        if n_samples == 0:
            _refuse("X has 0 samples")
        feature_names_in = unify_feature_names(X, self.feature_names, self.feature_types)
        n_features = len(feature_names_in)

        feature_types_in = _none_list * n_features
        bins = _none_list * n_features
        bin_weights = _none_list * n_features
        histogram_weights = _none_list * n_features
        feature_bounds = np.full((n_features, 2), np.nan, dtype=np.float64)
        missing_val_counts = np.zeros(n_features, dtype=np.int64)
        unique_val_counts = np.zeros(n_features, dtype=np.int64)

        native = Native.get_native_singleton()
        # Binning draws no random numbers; the state only checks that the seed is usable.
        native.create_rng(normalize_initial_seed(self.random_state))
        requests = [(feature_idx, None) for feature_idx in range(n_features)]
        columns = unify_columns(X, requests, feature_names_in, self.feature_types, self.min_unique_continuous, False)
        for feature_idx, (feature_type, X_col, categories, bad) in enumerate(columns):
            _check_column_length(X_col, n_samples)
            if self.max_bins < 3:
                raise ValueError(
                    f"max_bins was {self.max_bins}, but must be 3 or higher. One bin for missing, one bin for "
                    "unknown, and one or more bins for the non-missing values."
                )
            if not X_col.flags.c_contiguous:
                X_col = np.ascontiguousarray(X_col)
            feature_types_in[feature_idx] = feature_type
            given_type = None if self.feature_types is None else self.feature_types[feature_idx]
            name = feature_names_in[feature_idx]
            if categories is not None:
                if bad is not None:
                    _refuse(f"Feature {name} has unrecognized ordinal values")
                n_codes = max(categories.values()) if categories else 0
                weights = _weighted_counts(X_col, sample_weight, n_codes + 2)
                bin_weights[feature_idx] = histogram_weights[feature_idx] = weights
                missing_val_counts[feature_idx] = len(X_col) - np.count_nonzero(X_col)
                unique_val_counts[feature_idx] = len(categories)
                bins[feature_idx] = categories
            else:
                if bad is not None:
                    _refuse(f"Feature {name} is indicated as continuous, but has non-numeric data")
                missing = np.isnan(X_col)
                # The engine's cuts depend on the present values only, not on their order or on the
                # missing ones: one sort serves the cuts, the bounds and the count of distinct values.
                present = np.sort(X_col[~missing])
                if len(present):
                    feature_bounds[feature_idx] = (present[0], present[-1])
                n_missing = len(X_col) - len(present)
                cuts = _cut_continuous(native, present, given_type, self.binning, self.max_bins, self.min_samples_bin)
                bin_weights[feature_idx] = _continuous_bin_weights(native, X_col, present, n_missing, cuts,
                                                                   sample_weight)
                histogram_cuts = native.cut_uniform(present, native.get_histogram_cut_count(present))
                histogram_weights[feature_idx] = _continuous_bin_weights(native, X_col, present, n_missing,
                                                                         histogram_cuts, sample_weight)
                missing_val_counts[feature_idx] = n_missing
                unique_val_counts[feature_idx] = np.count_nonzero(np.diff(present)) + 1 if len(present) else 0
                bins[feature_idx] = cuts

        self.feature_names_in_ = feature_names_in
        self.feature_types_in_ = feature_types_in
        self.bins_ = bins
        self.bin_weights_ = bin_weights
        self.feature_bounds_ = feature_bounds
        self.histogram_weights_ = histogram_weights
        self.missing_val_counts_ = missing_val_counts
        self.unique_val_counts_ = unique_val_counts
        self.noise_scale_ = None
        self.has_fitted_ = True
        return self

    def transform(self, X):
        """Bin indexes of every fitted feature: int64, column-major, one column per feature."""
        check_is_fitted(self, "has_fitted_")
        X, n_samples = preclean_X(X, self.feature_names_in_, self.feature_types_in_)
        result = np.empty((n_samples, len(self.feature_names_in_)), dtype=np.int64, order="F")
        if n_samples == 0:
            return result
        native = Native.get_native_singleton()
        requests = [
            (feature_idx, feature_bins if isinstance(feature_bins, dict) else None)
            for feature_idx, feature_bins in enumerate(self.bins_)
        ]
        columns = unify_columns(X, requests, self.feature_names_in_, self.feature_types_in_, None, False)
        for feature_idx, (feature_bins, (_, X_col, _, _)) in enumerate(zip(self.bins_, columns)):
            _check_column_length(X_col, n_samples)
            if not isinstance(feature_bins, dict):
                X_col = native.discretize(np.ascontiguousarray(X_col), feature_bins)
            if not X_col.all():
                _refuse("missing values in X not supported in transform")
            result[:, feature_idx] = X_col
        return result

    def fit_transform(self, X, y=None, sample_weight=None):
        """Fit on ``X``, then return its bin indexes."""
        y, sample_weight, n_samples = _clean_target_and_weights(y, sample_weight)
        X = preclean_X(X, self.feature_names, self.feature_types, n_samples)[0]
        return self.fit(X, y, sample_weight).transform(X)


def construct_bins(X, y, sample_weight, feature_names_given, feature_types_given, max_bins_leveled,
                   binning="quantile", min_samples_bin=1, min_unique_continuous=0, random_state=None, epsilon=None,
                   delta=None, composition=None, privacy_bounds=None):
    """Fit one :class:`EBMPreprocessor` per bin count and gather every feature's bins per level.

    Returns
    -------
    tuple
        (feature names, feature types, bins, bin weights, feature bounds, histogram weights,
        missing counts, unique counts, noise scale); ``bins`` holds per feature one entry per
        level, the other items are the first level's.
    """
    first = None
    bins = None
    for max_bins in max_bins_leveled:
        preprocessor = EBMPreprocessor(feature_names_given, feature_types_given, max_bins, binning, min_samples_bin,
                                       min_unique_continuous, random_state, epsilon, delta, composition,
                                       privacy_bounds)
        random_state = increment_seed(random_state)
        preprocessor.fit(X, y, sample_weight)
        if first is None:
            first = preprocessor
            bins = [[feature_bins] for feature_bins in preprocessor.bins_]
            continue
        if preprocessor.feature_names_in_ != first.feature_names_in_:
            raise RuntimeError("Mismatched feature_names")
        if preprocessor.feature_types_in_ != first.feature_types_in_:
            raise RuntimeError("Mismatched feature_types")
        if len(preprocessor.bins_) != len(bins):
            raise RuntimeError("Mismatched bin lengths")
        for levels, feature_bins in zip(bins, preprocessor.bins_):
            levels.append(feature_bins)
    if first is None:
        raise ValueError("max_bins_leveled must hold at least one bin count")
    return (
        first.feature_names_in_,
        first.feature_types_in_,
        bins,
        first.bin_weights_,
        first.feature_bounds_,
        first.histogram_weights_,
        first.missing_val_counts_,
        first.unique_val_counts_,
        first.noise_scale_,
    )
