"""scikit-learn's own estimator checks on every public estimator of vantor.models.

Every class runs with tiny settings (few trees, few epochs, one thread). A check a class cannot
meet is listed with its reason; a check that fails and is not listed fails the suite.
"""

import importlib.util

import pytest
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

import vantor.models as vm

# The PyTorch families are checked where the torch extra is installed.
HAS_TORCH = importlib.util.find_spec("torch") is not None
NO_TORCH = "PyTorch is not installed (the torch extra): its families' checks do not run"

ONE_THREAD = {"n_jobs": 1}

# -- reasons ---------------------------------------------------------------------------------

KWARGS = ("takes the wrapped library's parameters as **kwargs, which this check passes on as one "
          "parameter named 'kwargs'")
WEIGHTS = "weights are not equivalent to repeated rows: {}"
PEER = "{} fails it itself"
FITTED_BASE = ("refits the leaves of an already fitted ensemble: fitting on the check's data needs a base "
               "fitted on the same columns first")

WEIGHT_CHECKS = ("check_sample_weight_equivalence_on_dense_data", "check_sample_weight_equivalence_on_sparse_data")
SKLEARN_TREES = {
    "check_sample_weight_equivalence_on_dense_data": PEER.format("the bootstrapped or subsampled scikit-learn "
                                                                 "ensemble"),
    "check_sample_weight_equivalence_on_sparse_data": PEER.format("the bootstrapped or subsampled scikit-learn "
                                                                  "ensemble"),
}
CATBOOST_BOTH = ("check_sample_weights_not_an_array", "check_sample_weight_equivalence_on_dense_data",
                 "check_sample_weight_equivalence_on_sparse_data", "check_dtype_object", "check_estimator_sparse_tag",
                 "check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_n_features_in")
CATBOOST_REGRESSOR = dict.fromkeys(CATBOOST_BOTH + (
    "check_regressors_train", "check_regressor_data_not_an_array", "check_supervised_y_2d", "check_supervised_y_no_nan",
    "check_fit2d_1sample"), PEER.format("CatBoost"))
CATBOOST_CLASSIFIER = dict.fromkeys(CATBOOST_BOTH + ("check_classifiers_train", "check_classifier_data_not_an_array"),
                                    PEER.format("CatBoost"))
# What a model of the system's own families cannot meet, by family.
NETWORK_WEIGHTS = WEIGHTS.format("training holds out a random validation share and stops early")
UNWEIGHTED = "the fused-kernel engine trains unweighted (the weights are checked, not used)"
TREE_WEIGHTS = WEIGHTS.format("the split search and the leaf fits scale their penalties by the row count")
NEURAL_TREE_CHECKS = {
    "check_parameters_default_constructible": "builds its boosted GLM tree when `estimator` is None",
    "check_do_not_raise_errors_in_init_or_set_params": "builds its boosted GLM tree from the keyword "
                                                       "arguments when it is built",
    "check_estimators_overwrite_params": "fits the boosted GLM tree it holds in place (it seeds the network)",
    "check_set_params": "keys other than its own go to the boosted GLM tree, which the check has replaced by "
                        "a number",
    "check_sample_weight_equivalence_on_dense_data": NETWORK_WEIGHTS,
}
# The classes whose fit checks need a fitted base: every check that fits on the check's own data.
FITTED_BASE_CHECKS = (
    "check_fit_score_takes_y", "check_estimators_overwrite_params", "check_dont_overwrite_parameters",
    "check_estimators_fit_returns_self", "check_readonly_memmap_input", "check_n_features_in_after_fitting",
    "check_positive_only_tag_during_fit", "check_estimators_dtypes", "check_sample_weights_pandas_series",
    "check_sample_weights_not_an_array", "check_sample_weights_list", "check_all_zero_sample_weights_error",
    "check_sample_weights_shape", "check_sample_weights_not_overwritten",
    "check_sample_weight_equivalence_on_dense_data", "check_complex_data", "check_dtype_object",
    "check_estimators_empty_data_messages", "check_pipeline_consistency", "check_estimators_nan_inf",
    "check_estimator_sparse_tag", "check_estimator_sparse_array", "check_estimator_sparse_matrix",
    "check_estimators_pickle", "check_f_contiguous_array_estimator", "check_regressors_train",
    "check_regressor_data_not_an_array", "check_regressors_no_decision_function", "check_supervised_y_2d",
    "check_regressors_int", "check_methods_sample_order_invariance", "check_methods_subset_invariance",
    "check_fit2d_1sample", "check_fit2d_1feature", "check_dict_unchanged", "check_fit_idempotent",
    "check_fit_check_is_fitted", "check_n_features_in", "check_fit2d_predict1d", "check_requires_y_none",
    "check_classifier_data_not_an_array", "check_classifiers_one_label", "check_classifiers_one_label_sample_weights",
    "check_classifiers_classes", "check_classifiers_train", "check_classifiers_regression_target",
    "check_decision_proba_consistency", "check_classifier_not_supporting_multiclass",
)
# The in-context wrappers check the rows, weights and targets themselves before their base is reached.
CHECKED_BEFORE_THE_BASE = (
    "check_all_zero_sample_weights_error", "check_complex_data", "check_estimator_sparse_array",
    "check_estimator_sparse_matrix", "check_estimator_sparse_tag", "check_estimators_empty_data_messages",
    "check_fit2d_1sample", "check_requires_y_none",
)
ICL_REGRESSOR_CHECKS = tuple(name for name in FITTED_BASE_CHECKS if name not in CHECKED_BEFORE_THE_BASE)
ICL_CLASSIFIER_CHECKS = tuple(name for name in ICL_REGRESSOR_CHECKS if name not in (
    "check_classifier_not_supporting_multiclass", "check_classifiers_one_label",
    "check_classifiers_one_label_sample_weights", "check_classifiers_regression_target"))

# The generic wrappers hold the estimator they are given by reference.
IN_PLACE = "fits the estimator it holds in place: the estimator is held by reference, by design"
HELD = {"check_estimators_overwrite_params": IN_PLACE}
SHORT_TRAINING = "trained for a few epochs to keep this module fast; the check's score threshold needs a full fit"

# -- the estimators --------------------------------------------------------------------------

_QUIET_NET = {"hidden_layer_sizes": (8,), "max_epochs": 30, "batch_size": 50, "n_epoch_no_change": 5}
_QUIET_GAMI = {"max_epochs": (1, 1, 1), "max_iter_per_epoch": 2, "warm_start": False, "interact_num": 1,
               "subnet_size_main_effect": (4,), "subnet_size_interaction": (4,), "n_jobs": 1}
_QUIET_FUSED = {"use_spectral": False, "gbdt_params": {"n_estimators": 5, "max_depth": 2, "n_jobs": 1}}
_QUIET_NEURAL_TREE = {"nn_max_epochs": 3, "n_estimators": 2, "min_samples_leaf": 5}
_XGB = {"n_estimators": 3, **ONE_THREAD}

ESTIMATORS = [
    (vm.VtSKLearnRegressor(Ridge()), {
        **HELD, "check_non_transformer_estimators_n_iter": "the check exempts Ridge by its class name; the wrapper "
                                                           "forwards Ridge's n_iter_ (None for its default solver)"}),
    (vm.VtSKLearnClassifier(LogisticRegression()), HELD),
    (vm.VtElasticNet(), {
        "check_do_not_raise_errors_in_init_or_set_params": KWARGS,
        "check_regressors_train": "the check lowers `alpha` as an attribute of the wrapper, while the wrapper's "
                                  "hyperparameters live in the wrapped ElasticNet (set through set_params)",
    }),
    (vm.VtLogisticRegression(), {
        "check_do_not_raise_errors_in_init_or_set_params": KWARGS,
        "check_sparsify_coefficients": "`coef_` is the wrapper's flat copy taken at fit, not the estimator's "
                                       "sparsified array",
    }),
    (vm.VtDecisionTreeRegressor(), {"check_do_not_raise_errors_in_init_or_set_params": KWARGS}),
    (vm.VtDecisionTreeClassifier(), {"check_do_not_raise_errors_in_init_or_set_params": KWARGS}),
    (vm.VtGradientBoostingRegressor(n_estimators=5),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **SKLEARN_TREES}),
    (vm.VtGradientBoostingClassifier(n_estimators=5), {
        "check_do_not_raise_errors_in_init_or_set_params": KWARGS,
        **dict.fromkeys(WEIGHT_CHECKS, PEER.format("scikit-learn's gradient boosting classifier (from 1.10 on)"))}),
    (vm.VtRandomForestRegressor(n_estimators=5, **ONE_THREAD),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **SKLEARN_TREES}),
    (vm.VtRandomForestClassifier(n_estimators=5, **ONE_THREAD),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **SKLEARN_TREES}),
    (vm.VtXGBRegressor(n_estimators=5, **ONE_THREAD),
     {"check_regressor_multioutput": PEER.format("XGBoost (float32 multi-output predictions)")}),
    (vm.VtXGBClassifier(n_estimators=5, **ONE_THREAD), {
        "check_estimators_overwrite_params": PEER.format("XGBoost (it rewrites `objective` for more classes)"),
        **dict.fromkeys(WEIGHT_CHECKS, "XGBoost 3.5's float32 margins differ in the 8th digit, which the check "
                                       "reads at float64 tolerance as the wrapper returns float64")}),
    (vm.VtLGBMRegressor(n_estimators=5, verbose=-1, **ONE_THREAD),
     {"check_regressors_train": PEER.format("LightGBM with 5 trees on 20 rows")}),
    (vm.VtLGBMClassifier(n_estimators=5, verbose=-1, **ONE_THREAD), {}),
    (vm.VtCatBoostRegressor(iterations=5, verbose=0, allow_writing_files=False, thread_count=1),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **CATBOOST_REGRESSOR}),
    (vm.VtCatBoostClassifier(iterations=5, verbose=0, allow_writing_files=False, thread_count=1),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **CATBOOST_CLASSIFIER}),
    (vm.VtGLMTreeRegressor(max_depth=1, min_samples_leaf=5), {
        "check_do_not_raise_errors_in_init_or_set_params": "the regressor picks its root model from `simplified` "
                                                           "when it is built",
        "check_sample_weight_equivalence_on_dense_data": TREE_WEIGHTS,
    }),
    (vm.VtGLMTreeClassifier(max_depth=1, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": TREE_WEIGHTS}),
    (vm.VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": TREE_WEIGHTS}),
    (vm.VtGLMTreeBoostClassifier(n_estimators=3, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": TREE_WEIGHTS}),
    (vm.VtMoERegressor(n_clusters=2, n_estimators=3, **ONE_THREAD), {
        "check_do_not_raise_errors_in_init_or_set_params": KWARGS,
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS.format("the gates are calibrated by "
                                                                        "cross-validation folds"),
    }),
    (vm.VtMoEClassifier(n_clusters=2, n_estimators=3, **ONE_THREAD), {
        "check_do_not_raise_errors_in_init_or_set_params": KWARGS,
        "check_sample_weight_equivalence_on_dense_data": WEIGHTS.format("the gates are calibrated by "
                                                                        "cross-validation folds"),
    }),
    (vm.VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB)), dict.fromkeys(FITTED_BASE_CHECKS, FITTED_BASE)),
    (vm.VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB)), dict.fromkeys(FITTED_BASE_CHECKS, FITTED_BASE)),
    (vm.VtDirectRSICLRegressor(vm.VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB))),
     dict.fromkeys(ICL_REGRESSOR_CHECKS, FITTED_BASE)),
    (vm.VtDirectRSICLClassifier(vm.VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB))),
     dict.fromkeys(ICL_CLASSIFIER_CHECKS, FITTED_BASE)),
    (vm.VtGBDTKernelRegressor(vm.VtXGBRegressor(**_XGB)), dict.fromkeys(FITTED_BASE_CHECKS, FITTED_BASE)),
    (vm.VtGBDTKernelClassifier(vm.VtXGBClassifier(**_XGB)), dict.fromkeys(FITTED_BASE_CHECKS, FITTED_BASE)),
]
TORCH_FAMILIES = ["VtNeuralTreeRegressor", "VtNeuralTreeClassifier", "VtReLUDNNRegressor", "VtReLUDNNClassifier",
                  "VtGAMINetRegressor", "VtGAMINetClassifier", "VtFuseKernelRegressor", "VtFuseKernelClassifier"]
if HAS_TORCH:
    ESTIMATORS += [
        (vm.VtNeuralTreeRegressor(**_QUIET_NEURAL_TREE), NEURAL_TREE_CHECKS),
        (vm.VtNeuralTreeClassifier(**_QUIET_NEURAL_TREE), NEURAL_TREE_CHECKS),
        (vm.VtReLUDNNRegressor(**_QUIET_NET), {"check_sample_weight_equivalence_on_dense_data": NETWORK_WEIGHTS,
                                               "check_regressors_train": SHORT_TRAINING}),
        (vm.VtReLUDNNClassifier(**_QUIET_NET), {"check_sample_weight_equivalence_on_dense_data": NETWORK_WEIGHTS}),
        (vm.VtGAMINetRegressor(**_QUIET_GAMI), {
            "check_regressors_train": SHORT_TRAINING,
            "check_parameters_default_constructible": "resolves device=None to the available device when it is built",
            "check_sample_weight_equivalence_on_dense_data": NETWORK_WEIGHTS,
        }),
        (vm.VtGAMINetClassifier(**_QUIET_GAMI), {
            "check_classifiers_train": SHORT_TRAINING,
            "check_parameters_default_constructible": "resolves device=None to the available device when it is built",
            "check_sample_weight_equivalence_on_dense_data": NETWORK_WEIGHTS,
        }),
        (vm.VtFuseKernelRegressor(**_QUIET_FUSED), {"check_sample_weight_equivalence_on_dense_data": UNWEIGHTED}),
        (vm.VtFuseKernelClassifier(**_QUIET_FUSED), {"check_sample_weight_equivalence_on_dense_data": UNWEIGHTED}),
    ]
_EXPECTED = {id(estimator): expected for estimator, expected in ESTIMATORS}


def _expected_failures(estimator):
    return _EXPECTED.get(id(estimator), {})


def test_every_public_estimator_is_checked():
    checked = {type(estimator).__name__ for estimator, _ in ESTIMATORS}
    public = {name for name in vm.__all__ if name.startswith("Vt")}
    if not HAS_TORCH:
        checked |= set(TORCH_FAMILIES)
    # Callable and stored-prediction models hold user code and data sets, not a learner to check.
    assert public - checked == {"VtRegressor", "VtClassifier", "VtScoredRegressor", "VtScoredClassifier"}


@parametrize_with_checks([estimator for estimator, _ in ESTIMATORS], expected_failed_checks=_expected_failures)
def test_scikit_learn_estimator_checks(estimator, check):
    check(estimator)


@pytest.mark.skipif(not HAS_TORCH, reason=NO_TORCH)
def test_torch_families_are_checked():
    assert set(TORCH_FAMILIES) <= {type(estimator).__name__ for estimator, _ in ESTIMATORS}


@pytest.mark.skipif(HAS_TORCH, reason="PyTorch is installed: its families are built and checked")
@pytest.mark.parametrize("name", TORCH_FAMILIES)
def test_torch_families_name_their_extra_when_built_without_torch(name):
    with pytest.raises(ImportError, match=rf"{name} needs (torch|PyTorch).* pip install 'vantor\[torch\]'"):
        getattr(vm, name)()
