"""Builder of the native engine's compressed data set: binned features, weights and one target.

Bin layout of every feature: bin 0 holds missing values, the last bin (``n_bins`` - 1) values that
cannot be encoded, the bins between the values. A categorical feature has its largest category
code + 2 bins, a continuous feature its number of cut points + 3.
"""

import logging

import numpy as np

from vantor.models.gaminet.interaction_screening._clean_x import unify_columns
from vantor.models.gaminet.interaction_screening._native import Native

_log = logging.getLogger(__name__)

_none_ndarray = np.array(None)


def _binned_columns(native, responses, requests, X, n_samples, feature_names_in, feature_types_in):
    """Yield (n_bins, is_missing, is_unknown, is_nominal, bin indexes) of every requested feature."""
    columns = unify_columns(X, requests, feature_names_in, feature_types_in, None, False)
    for (feature_idx, feature_bins), (_, X_col, _, bad) in zip(responses, columns):
        if len(X_col) != n_samples:
            message = "The columns of X are mismatched in the number of of samples"
            _log.error(message)
            raise ValueError(message)
        if not X_col.flags.c_contiguous:
            X_col = np.ascontiguousarray(X_col)
        if isinstance(feature_bins, dict):
            n_bins = 2 if len(feature_bins) == 0 else max(feature_bins.values()) + 2
        else:
            X_col = native.discretize(X_col, feature_bins)
            n_bins = len(feature_bins) + 3
        if bad is not None:
            # After discretising, so that an unusable value always lands in the unknown bin.
            X_col[bad != _none_ndarray] = n_bins - 1
        is_missing = np.count_nonzero(X_col) != len(X_col)
        is_nominal = feature_types_in[feature_idx] == "nominal"
        yield n_bins, is_missing, bad is not None, is_nominal, X_col


def bin_native(n_classes, feature_idxs, bins_iter, X, y, sample_weight, feature_names_in, feature_types_in):
    """Bin the requested features of ``X`` and pack them, the weights and ``y`` into one data set.

    ``n_classes`` of 0 or more makes a classification target (``y`` int64 class indexes), a
    negative one a regression target (``y`` float64). Returns the data set as a uint8 array.
    """
    _log.info("Creating native dataset")
    n_samples = len(y)
    native = Native.get_native_singleton()
    responses = []
    requests = []
    for feature_idx, feature_bins in zip(feature_idxs, bins_iter):
        responses.append((feature_idx, feature_bins))
        requests.append((feature_idx, feature_bins if isinstance(feature_bins, dict) else None))
    n_weights = 0 if sample_weight is None else 1

    # Measure every piece, allocate once at the exact size, then fill the pieces in the same order.
    # The measured columns are kept in the narrowest unsigned type that holds their bins (a byte a
    # row at the screening's 32 bins, an eighth of the float table) rather than cleaned and binned
    # a second time for the fill.
    n_bytes = native.measure_dataset_header(len(requests), n_weights, 1)
    columns = []
    for n_bins, *flags, X_col in _binned_columns(native, responses, requests, X, n_samples, feature_names_in,
                                                 feature_types_in):
        n_bytes += native.measure_feature(n_bins, *flags, X_col)
        columns.append((n_bins, flags, X_col.astype(np.min_scalar_type(n_bins - 1))))
    if sample_weight is not None:
        n_bytes += native.measure_weight(sample_weight)
    if n_classes >= 0:
        n_bytes += native.measure_classification_target(n_classes, y)
    else:
        n_bytes += native.measure_regression_target(y)

    dataset = np.empty(n_bytes, dtype=np.ubyte)
    native.fill_dataset_header(len(requests), n_weights, 1, dataset)
    for position, (n_bins, flags, compact) in enumerate(columns):
        columns[position] = None
        native.fill_feature(n_bins, *flags, compact.astype(np.int64), dataset)
    if sample_weight is not None:
        native.fill_weight(sample_weight, dataset)
    if n_classes >= 0:
        native.fill_classification_target(n_classes, y, dataset)
    else:
        native.fill_regression_target(y, dataset)
    return dataset


def bin_native_by_dimension(n_classes, n_dimensions, bins, X, y, sample_weight, feature_names_in, feature_types_in):
    """:func:`bin_native` over every feature, each with its bin level for terms of ``n_dimensions``."""
    feature_idxs = range(len(feature_names_in))
    bins_iter = []
    for feature_idx in feature_idxs:
        bin_levels = bins[feature_idx]
        bins_iter.append(bin_levels[min(len(bin_levels), n_dimensions) - 1])
    return bin_native(n_classes, feature_idxs, bins_iter, X, y, sample_weight, feature_names_in, feature_types_in)
