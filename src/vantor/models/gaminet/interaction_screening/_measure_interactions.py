"""The entry of interaction screening: FAST strengths of candidate feature pairs."""

import logging
from itertools import combinations

import numpy as np
from sklearn.utils.multiclass import type_of_target

from vantor.models.gaminet.interaction_screening._clean_simple import (
    _estimator_kind,
    clean_dimensions,
    clean_init_score_and_X,
    typify_classification,
)
from vantor.models.gaminet.interaction_screening._clean_x import _unique_inverse_counts, preclean_X
from vantor.models.gaminet.interaction_screening._compressed_dataset import bin_native_by_dimension
from vantor.models.gaminet.interaction_screening._native import Native, _is_blank
from vantor.models.gaminet.interaction_screening._preprocessor import construct_bins
from vantor.models.gaminet.interaction_screening._rank_interactions import rank_interactions

_log = logging.getLogger(__name__)

_MAX_CARDINALITY = 1048576
_CLASSES_MISMATCH = "diagreement between the number of classes in y and in the init_score shape"


def _refuse(message):
    _log.error(message)
    raise ValueError(message)


def _task_of_target(y, has_scores):
    try:
        values = y.astype(np.float64, copy=False)
    except (TypeError, ValueError):
        values = y.astype(np.str_)
    kind = type_of_target(values)
    if kind == "continuous":
        return "regression"
    if kind == "binary":
        return "classification"
    if kind == "multiclass":
        # Integer-valued targets with one score per sample are read as a regression.
        return "regression" if has_scores else "classification"
    raise ValueError("unrecognized target type in y")


def _check_scores(init_score, n_classes):
    """The initial scores as the task needs them; None when one class leaves nothing to score."""
    if n_classes in (2, -1):
        if init_score.ndim != 1:
            raise ValueError(_CLASSES_MISMATCH)
    elif n_classes >= 3:
        if init_score.ndim != 2 or init_score.shape[1] != n_classes:
            raise ValueError(_CLASSES_MISMATCH)
    else:
        if init_score.ndim == 2 and init_score.shape[1] >= 2:
            raise ValueError(_CLASSES_MISMATCH)
        return None
    return init_score


def measure_interactions(X, y, interactions=None, init_score=None, sample_weight=None, feature_names=None,
                         feature_types=None, max_interaction_bins=32, min_samples_leaf=2, objective=None):
    """Measure the FAST interaction strength of candidate feature pairs, strongest first.

    Parameters
    ----------
    X : array-like
        Samples in rows, features in columns.
    y : array-like
        One target per sample.
    interactions : None, int or iterable of tuples
        None: every pair; an integer k: every pair, only the k strongest returned (k <= 0: all);
        otherwise the candidates themselves, each measured in the form given.
    init_score : estimator or array-like, optional
        A fitted classifier or regressor, or per-sample scores to measure on top of.
    sample_weight : array-like, optional
    feature_names, feature_types : list, optional
        Handed to the binning ("continuous", "nominal", ...).
    max_interaction_bins : int
        Bins per feature for pair terms.
    min_samples_leaf : int
        Fewest samples per leaf of the splits that measure a pair.
    objective : str, optional
        "rmse" (the regression default), "log_loss" (the classification default),
        "poisson_deviance", "tweedie_deviance:variance_power=1.5", "gamma_deviance",
        "pseudo_huber:delta=1.0" or "rmse_log" (rmse with a log link function).

    Returns
    -------
    list of (tuple, float)
        Candidates with their strengths, strongest first; equal strengths put the greater index
        tuple first.
    """
    y = clean_dimensions(y, "y")
    if y.ndim != 1:
        _refuse("y must be 1 dimensional")
    if len(y) == 0:
        _refuse("y cannot have 0 samples")

    native = Native.get_native_singleton()
    link = link_param = None
    task = None
    classes = None
    if objective is not None and _is_blank(objective):
        objective = None
    if objective is not None:
        link, link_param = native.determine_link(False, objective)
        output_type = native.get_output_type(link)
        if output_type not in ("classification", "regression"):
            _refuse(f"Unknown objective {objective}")
        task = output_type

    kind = _estimator_kind(init_score)
    if kind == "classifier":
        classes = init_score.classes_
        if task == "regression":
            raise ValueError("objective is for regresion but the init_score is a classification model")
        task = "classification"
        if link is None:
            link = native.determine_link(False, "log_loss")[0]
    elif kind == "regressor":
        if task == "classification":
            raise ValueError("objective is for classification but the init_score is a regression model")
        task = "regression"
        if link is None:
            link = native.determine_link(False, "rmse")[0]

    if init_score is None:
        X, n_samples = preclean_X(X, feature_names, feature_types, len(y))
    else:
        init_score, X, n_samples = clean_init_score_and_X(
            link, link_param, init_score, X, feature_names, feature_types, len(y)
        )
        if init_score.ndim == 2:
            if task == "regression":
                raise ValueError("objective is for regresion but the init_score is for a multiclass model")
            task = "classification"

    if task is None:
        task = _task_of_target(y, init_score is not None)

    if task == "classification":
        y = typify_classification(y)
        if classes is None:
            classes, y, _ = _unique_inverse_counts(y)
            y = y.astype(np.int64, copy=False)
        else:
            # The model's labels are typed like the targets, so that float labels meet their texts.
            labels = typify_classification(np.asarray(classes))
            positions = {label: position for position, label in enumerate(labels.tolist())}
            y = y.tolist()
            y = np.array([positions[label] for label in y], dtype=np.int64)
        n_classes = len(classes)
        objective = "log_loss" if objective is None else objective
    else:
        y = y.astype(np.float64, copy=False)
        n_classes = -1
        objective = "rmse" if objective is None else objective

    if init_score is not None:
        init_score = _check_scores(init_score, n_classes)

    if sample_weight is not None:
        sample_weight = clean_dimensions(sample_weight, "sample_weight")
        if sample_weight.ndim != 1:
            raise ValueError("sample_weight must be 1 dimensional")
        if len(y) != len(sample_weight):
            raise ValueError(f"y has {len(y)} samples and sample_weight has {len(sample_weight)} samples")
        sample_weight = sample_weight.astype(np.float64, copy=False)

    binned_names, binned_types, bins = construct_bins(
        X=X,
        y=y,
        sample_weight=sample_weight,
        feature_names_given=feature_names,
        feature_types_given=feature_types,
        max_bins_leveled=[max_interaction_bins],
        binning="quantile",
        min_samples_bin=1,
        min_unique_continuous=0,
    )[:3]
    dataset = bin_native_by_dimension(
        n_classes=n_classes,
        n_dimensions=2,
        bins=bins,
        X=X,
        y=y,
        sample_weight=sample_weight,
        feature_names_in=binned_names,
        feature_types_in=binned_types,
    )

    n_output_interactions = 0
    if interactions is None or isinstance(interactions, int):
        if interactions is not None:
            n_output_interactions = interactions
        candidates = combinations(range(len(bins)), 2)
    else:
        candidates = interactions

    ranked = rank_interactions(
        dataset=dataset,
        bag=None,
        init_scores=init_score,
        iter_term_features=candidates,
        exclude=set(),
        interaction_flags=Native.InteractionFlags_Pure,
        max_cardinality=_MAX_CARDINALITY,
        min_samples_leaf=min_samples_leaf,
        is_private=False,
        objective=objective,
        experimental_params=None,
        n_output_interactions=n_output_interactions,
    )
    if isinstance(ranked, Exception):
        raise ranked
    return [(candidate, strength) for strength, candidate in ranked]
