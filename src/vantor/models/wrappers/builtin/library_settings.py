"""The limits of the settings the wrappers of outside libraries take, checked at fit by our names.

The libraries check most of their settings only deep inside their training, in words that name
no setting (or read True as 1); the wrappers refuse a wrong one before the library sees it,
saying which setting, what it takes and what it got. The scikit-learn learners declare their own
limits, which are read from them (`estimator_constraints`); XGBoost, LightGBM and CatBoost
settings are declared here, as their documentation gives them. A setting whose values only the
library knows (an objective's or a metric's name, a device) is declared by its type alone.
Further keywords that XGBoost and LightGBM take as their own native parameters ("verbose",
"nthread", ...) reach the library as given.
"""

from numbers import Integral, Real

import numpy as np

from vantor.models.base import (C_INT_MAX, FINITE, LARGEST_RATE, LARGEST_REAL, MOST_ROUNDS, MatchingText, N_JOBS, NAME,
                                NON_NEGATIVE, POSITIVE, RATE, RATE_FROM_ZERO, at_least, reals_up_to, rounds,
                                whole_between)
from vantor.utils.adapters.sklearn_parts import Interval, StrOptions, estimator_constraints

# A share of the rows or columns: above zero, up to all of them.
FRACTION = Interval(Real, 0, 1, closed="right")


def _float32_midpoint(bound, toward=np.inf):
    """The real halfway between the 32-bit float `bound` and the next one toward `toward`: to a
    library that keeps a setting as a 32-bit float, a value up to there is `bound`, one beyond is
    not (a tie rounds to the even one, which `bound`, 0, 1 or a power of two, is)."""
    neighbour = np.nextafter(np.float32(bound), np.float32(toward))
    return (float(bound) + float(neighbour)) / 2


# XGBoost and CatBoost keep their real settings as 32-bit floats and refuse a share of the rows
# or columns, or a weight, that is zero there: CatBoost one that rounds to zero, XGBoost (which
# reads the setting's text) one below the smallest normal 32-bit float, 1.1755e-38.
_SMALLEST_XGBOOST_SHARE = 1.2e-38
XGBOOST_FRACTION = Interval(Real, _SMALLEST_XGBOOST_SHARE, 1, closed="both")
XGBOOST_POSITIVE = reals_up_to(_SMALLEST_XGBOOST_SHARE, closed="both")
CATBOOST_FRACTION = Interval(Real, _float32_midpoint(0.0), 1, closed="right")
CATBOOST_POSITIVE = reals_up_to(_float32_midpoint(0.0))

# The library's own names (of objectives, metrics, devices, ...), or one of its functions.
LIBRARY_NAME = [None, str]
LIBRARY_NAME_OR_FUNCTION = [None, str, callable]
# Lists or tables of the library's own layout (per-feature constraints, weights, ...).
LIBRARY_LAYOUT = [None, str, dict, list, tuple, "array-like"]
SEED = [None, Interval(Integral, -C_INT_MAX - 1, C_INT_MAX, closed="both"), np.random.RandomState, np.random.Generator]
FLAG = [None, "boolean"]
# A size in bytes: up to a pebibyte.
BYTES = reals_up_to(0, 2.0**50, closed="both")


# The scikit-learn settings that count the rounds or trees of a fit.
_SKLEARN_ROUNDS = ("n_estimators", "max_iter")


def _bounded(name, constraint):
    """`constraint` with its integers bounded: scikit-learn leaves most of its counts open above
    (and a few entirely open), which lets values through that overflow the C integers they
    reach or run a fit for hours."""
    if isinstance(constraint, Interval) and constraint.type is Integral:
        most = MOST_ROUNDS if name in _SKLEARN_ROUNDS else C_INT_MAX
        low = -C_INT_MAX - 1 if constraint.left is None else constraint.left
        high = most if constraint.right is None else min(constraint.right, most)
        if constraint.left is not None and constraint.closed in ("right", "neither"):
            low += 1
        if constraint.right is not None and constraint.closed in ("left", "neither"):
            high -= 1
        return whole_between(low, high)
    if constraint in (Integral, int):
        return whole_between(-C_INT_MAX - 1, C_INT_MAX)
    if isinstance(constraint, Interval) and constraint.type is Real:
        return _bounded_real(name, constraint)
    return constraint


# The scikit-learn settings that are learning rates (step sizes).
_SKLEARN_RATES = ("learning_rate",)


def _bounded_real(name, constraint):
    """A real interval bounded in size by `LARGEST_REAL` (a learning rate by `LARGEST_RATE`) where
    scikit-learn leaves it open; one that takes infinity itself (a bound closed at infinity, as
    logistic regression's C, where infinity means no penalty) stays as it is."""
    closed = constraint.closed
    takes_infinity = (constraint.right is None and closed in ("right", "both")) or (
        constraint.left is None and closed in ("left", "both"))
    if takes_infinity:
        return constraint
    most = LARGEST_RATE if name in _SKLEARN_RATES else LARGEST_REAL
    high = most if constraint.right is None else min(constraint.right, most)
    low = -LARGEST_REAL if constraint.left is None else constraint.left
    left_closed = constraint.left is None or closed in ("left", "both")
    right_closed = constraint.right is None or high < constraint.right or closed in ("right", "both")
    return Interval(Real, low, high, closed={(True, True): "both", (True, False): "left", (False, True): "right",
                                             (False, False): "neither"}[left_closed, right_closed])


def library_constraints(estimator_class):
    """A scikit-learn learner's limits, its integers bounded (`_bounded`), and the wrapper's
    name, for the wrapper of that learner."""
    declared = estimator_constraints(estimator_class)
    bounded = {name: accepted if not isinstance(accepted, list) else [_bounded(name, c) for c in accepted]
               for name, accepted in declared.items()}
    return {"name": NAME, **bounded}


XGBOOST = {
    "name": NAME,
    "objective": LIBRARY_NAME_OR_FUNCTION,
    "base_score": [None, FINITE, "array-like"],
    "booster": [None, StrOptions({"gbtree", "gblinear", "dart"})],
    "callbacks": [None, list, tuple],
    "colsample_bylevel": [None, XGBOOST_FRACTION],
    "colsample_bynode": [None, XGBOOST_FRACTION],
    "colsample_bytree": [None, XGBOOST_FRACTION],
    "device": [None, MatchingText(r"(cpu|cuda|gpu)(:[0-9]+)?", "'cpu', 'cuda' or 'gpu', with an optional ':<n>'")],
    "early_stopping_rounds": [None, at_least(1)],
    "enable_categorical": ["boolean"],
    "eval_metric": [None, str, list, tuple, callable],
    "feature_types": [None, "array-like"],
    "feature_weights": [None, "array-like"],
    "gamma": [None, NON_NEGATIVE],
    "grow_policy": [None, StrOptions({"depthwise", "lossguide"})],
    "importance_type": [None, StrOptions({"gain", "weight", "cover", "total_gain", "total_cover"})],
    "interaction_constraints": [None, str, list, tuple],
    "learning_rate": [None, RATE_FROM_ZERO],
    "max_bin": [None, at_least(2)],
    "max_cat_threshold": [None, at_least(1)],
    "max_cat_to_onehot": [None, at_least(1)],
    "max_delta_step": [None, NON_NEGATIVE],
    # 0: no limit (with the "lossguide" growth)
    "max_depth": [None, at_least(0)],
    "max_leaves": [None, at_least(0)],
    "min_child_weight": [None, NON_NEGATIVE],
    # the value read as missing: any number, NaN included
    "missing": [None, Real],
    "monotone_constraints": LIBRARY_LAYOUT,
    "multi_strategy": [None, StrOptions({"one_output_per_tree", "multi_output_tree"})],
    "n_estimators": [None, rounds(1)],
    "n_jobs": N_JOBS,
    "num_parallel_tree": [None, at_least(1)],
    "random_state": SEED,
    "reg_alpha": [None, NON_NEGATIVE],
    "reg_lambda": [None, NON_NEGATIVE],
    "sampling_method": [None, StrOptions({"uniform", "gradient_based"})],
    "scale_pos_weight": [None, XGBOOST_POSITIVE],
    "subsample": [None, XGBOOST_FRACTION],
    "tree_method": [None, StrOptions({"auto", "exact", "approx", "hist"})],
    "validate_parameters": FLAG,
    "verbosity": [None, whole_between(0, 3)],
}

LIGHTGBM = {
    "name": NAME,
    "boosting_type": [StrOptions({"gbdt", "dart", "rf", "goss"})],
    "class_weight": [None, dict, StrOptions({"balanced"})],
    "colsample_bytree": [FRACTION],
    "importance_type": [StrOptions({"split", "gain"})],
    "learning_rate": [RATE],
    # zero or less: no limit
    "max_depth": [Interval(Integral, -C_INT_MAX - 1, C_INT_MAX, closed="both")],
    "min_child_samples": [at_least(0)],
    "min_child_weight": [NON_NEGATIVE],
    "min_split_gain": [NON_NEGATIVE],
    "n_estimators": [rounds(1)],
    "n_jobs": N_JOBS,
    "num_leaves": [whole_between(2, 131072)],
    "objective": LIBRARY_NAME_OR_FUNCTION,
    "random_state": SEED,
    "reg_alpha": [NON_NEGATIVE],
    "reg_lambda": [NON_NEGATIVE],
    "subsample": [FRACTION],
    "subsample_for_bin": [at_least(1)],
    "subsample_freq": [at_least(0)],
    # the wrappers pass -1 (fatal messages only) unless given a level: below 0 fatal, 0 warnings,
    # 1 information, above 1 debugging
    "verbose": [Interval(Integral, -C_INT_MAX - 1, C_INT_MAX, closed="both")],
}

# CatBoost lists only the settings given, every one of them defaulting to None (its own default).
_CATBOOST_COUNTS = ("iterations", "n_estimators", "num_boost_round", "num_trees", "border_count", "max_bin", "od_wait",
                    "early_stopping_rounds", "leaf_estimation_iterations", "metric_period", "best_model_min_trees",
                    "fold_permutation_block", "snapshot_interval", "ctr_leaf_count_limit", "min_data_in_leaf",
                    "min_child_samples", "dev_score_calc_obj_block_size", "ctr_target_border_count")
# The counts of trees a fit grows, one after the other.
_CATBOOST_ROUNDS = ("iterations", "n_estimators", "num_boost_round", "num_trees")
_CATBOOST_NON_NEGATIVE_COUNTS = ("one_hot_max_size", "max_ctr_complexity", "dev_efb_max_buckets", "random_seed",
                                 "random_state")
_CATBOOST_NON_NEGATIVE = ("l2_leaf_reg", "reg_lambda", "model_size_reg", "random_strength", "bagging_temperature",
                          "diffusion_temperature", "mvs_reg", "penalties_coefficient")
_CATBOOST_FRACTIONS = ("rsm", "colsample_bylevel", "subsample", "gpu_ram_part")
_CATBOOST_SHARES_FROM_ZERO = ("od_pval", "model_shrink_rate")
# Shares below the whole.
_CATBOOST_SHARES_BELOW_ONE = ("eval_fraction", "sparse_features_conflict_fraction")


# CatBoost's own limits where its 32-bit floats draw them: a share below one as a 32-bit float
# (it reads the setting's text at 15 digits, which takes the value at one double below the
# midpoint to 1 already), a learning rate above 2 ** -23 (the float's epsilon, below which it
# refuses the rate as zero), a fold length multiplier above one as a 32-bit float.
_CATBOOST_BELOW_ONE = Interval(Real, 0, float(np.nextafter(_float32_midpoint(1.0, toward=0.0), 0.0)), closed="left")
_CATBOOST_RATE = Interval(Real, _float32_midpoint(2.0**-23), LARGEST_RATE, closed="right")
_CATBOOST_FLAGS = ("use_best_model", "silent", "store_all_simple_ctr", "has_time", "allow_const_label", "save_snapshot",
                   "allow_writing_files", "approx_on_full_history", "langevin", "posterior_sampling",
                   "boost_from_average")
# Named options whose values CatBoost alone defines.
_CATBOOST_NAMES = ("loss_function", "objective", "eval_metric", "feature_border_type", "od_type", "nan_mode",
                   "counter_calc_method", "leaf_estimation_method", "logging_level", "random_score_type", "train_dir",
                   "snapshot_file", "final_ctr_computation_mode", "boosting_type", "task_type", "devices",
                   "bootstrap_type", "sampling_frequency", "sampling_unit", "gpu_cat_features_storage",
                   "data_partition", "grow_policy", "score_function", "leaf_estimation_backtracking",
                   "ctr_history_unit", "model_shrink_mode", "auto_class_weights")
# Lists and tables in CatBoost's own layout (feature lists, per-feature settings, ctr descriptions, ...).
_CATBOOST_LAYOUTS = ("per_float_feature_quantization", "input_borders", "output_borders", "ignored_features",
                     "custom_metric", "custom_loss", "simple_ctr", "combinations_ctr", "per_feature_ctr",
                     "ctr_description", "device_config", "cat_features", "monotone_constraints", "feature_weights",
                     "first_feature_use_penalties", "per_object_feature_penalties", "text_features", "tokenizers",
                     "dictionaries", "feature_calcers", "text_processing", "embedding_features", "class_names",
                     "class_weights", "fixed_binary_splits", "metadata")

CATBOOST_REGRESSOR = {
    "name": NAME,
    **{key: [None, rounds(1) if key in _CATBOOST_ROUNDS else at_least(1)] for key in _CATBOOST_COUNTS},
    **{key: [None, at_least(0)] for key in _CATBOOST_NON_NEGATIVE_COUNTS},
    **{key: [None, NON_NEGATIVE] for key in _CATBOOST_NON_NEGATIVE},
    **{key: [None, CATBOOST_FRACTION] for key in _CATBOOST_FRACTIONS},
    **{key: [None, Interval(Real, 0, 1, closed="both")] for key in _CATBOOST_SHARES_FROM_ZERO},
    **{key: [None, _CATBOOST_BELOW_ONE] for key in _CATBOOST_SHARES_BELOW_ONE},
    **{key: FLAG for key in _CATBOOST_FLAGS},
    **{key: LIBRARY_NAME for key in _CATBOOST_NAMES if key != "auto_class_weights"},
    **{key: LIBRARY_LAYOUT for key in _CATBOOST_LAYOUTS if key not in ("custom_loss", "class_names", "class_weights")},
    "learning_rate": [None, _CATBOOST_RATE],
    "eta": [None, _CATBOOST_RATE],
    "depth": [None, whole_between(1, 16)],
    "max_depth": [None, whole_between(1, 16)],
    "max_leaves": [None, at_least(2)],
    "num_leaves": [None, at_least(2)],
    # above 1: each fold is that many times longer than the one before
    "fold_len_multiplier": [None, reals_up_to(_float32_midpoint(1.0))],
    "target_border": [None, FINITE],
    "thread_count": N_JOBS,
    # a size, or a text such as "4gb"
    "used_ram_limit": [None, BYTES, str],
    "pinned_memory_size": [None, BYTES, str],
    "verbose": [None, "verbose"],
    "eval_metric": LIBRARY_NAME_OR_FUNCTION,
    "loss_function": LIBRARY_NAME_OR_FUNCTION,
    "objective": LIBRARY_NAME_OR_FUNCTION,
}

CATBOOST_CLASSIFIER = {
    **CATBOOST_REGRESSOR,
    "auto_class_weights": [None, StrOptions({"None", "Balanced", "SqrtBalanced"})],
    "callback": [None, list, tuple, callable],
    "class_names": LIBRARY_LAYOUT,
    "class_weights": LIBRARY_LAYOUT,
    "classes_count": [None, at_least(1)],
    "custom_loss": LIBRARY_LAYOUT,
    "scale_pos_weight": [None, CATBOOST_POSITIVE],
}

__all__ = ["CATBOOST_CLASSIFIER", "CATBOOST_REGRESSOR", "LIGHTGBM", "XGBOOST", "library_constraints"]
