"""scikit-learn's own estimator checks on every public estimator of vantor.models.

Every class runs with tiny settings (few trees, few epochs, one thread). A check a class cannot
meet is listed with its reason; a check that fails and is not listed fails the suite.
"""

import importlib.util
from importlib.metadata import version

import pytest
from packaging.version import Version
from sklearn.base import clone
from sklearn.linear_model import LogisticRegression, Ridge
from sklearn.utils.estimator_checks import parametrize_with_checks

import vantor.models as vm

# The PyTorch families are checked where the torch extra is installed.
HAS_TORCH = importlib.util.find_spec("torch") is not None
NO_TORCH = "PyTorch is not installed (the torch extra): its families' checks do not run"

ONE_THREAD = {"n_jobs": 1}


def _at_least(distribution, release):
    return Version(version(distribution)) >= Version(release)


# -- reasons ---------------------------------------------------------------------------------
# Every listed check fails for the reason given (the marks are strict: a listed check that
# passes fails the suite). Where a failure belongs to one release of a library, the entry is
# listed for that release on.

KWARGS = ("takes the wrapped library's parameters as **kwargs, which this check passes on as one "
          "parameter named 'kwargs'")
WEIGHTS = "weights are not equivalent to repeated rows: {}"
PEER = "{} fails it itself"

WEIGHT_CHECKS = ("check_sample_weight_equivalence_on_dense_data", "check_sample_weight_equivalence_on_sparse_data")
FOREST_WEIGHTS = dict.fromkeys(WEIGHT_CHECKS, PEER.format(
    "scikit-learn's random forest (each tree fits a bootstrap draw of the rows, and repeated rows change the draw)"))
# Gradient boosting's trees fit residuals from a start that is no integer: a weighted sum and the
# sum over repeated rows then differ in their last bits, and splits that tie break differently.
TIE_BREAKS = "scikit-learn's gradient boosting{} (its trees fit non-integer residuals, where weighted and " \
             "repeated sums differ in the last bits and tied splits break differently)"
GB_REGRESSOR_WEIGHTS = dict.fromkeys(WEIGHT_CHECKS, PEER.format(TIE_BREAKS.format("")))
GB_CLASSIFIER_WEIGHTS = dict.fromkeys(WEIGHT_CHECKS, PEER.format(TIE_BREAKS.format(" classifier from 1.10 on"))
                                      ) if _at_least("scikit-learn", "1.10") else {}
XGB_CLASSIFIER_WEIGHTS = dict.fromkeys(WEIGHT_CHECKS, (
    "from XGBoost 3.5 on, weighted and repeated rows give float32 margins one last bit apart, which the "
    "wrapper's float64 probabilities carry past the check's float64 tolerance")) if _at_least("xgboost", "3.5") else {}
CATBOOST_BOTH = ("check_sample_weights_not_an_array", "check_sample_weight_equivalence_on_dense_data",
                 "check_sample_weight_equivalence_on_sparse_data", "check_dtype_object", "check_estimator_sparse_tag",
                 "check_estimator_sparse_array", "check_estimator_sparse_matrix", "check_n_features_in")
CATBOOST_REGRESSOR = dict.fromkeys(CATBOOST_BOTH + (
    "check_regressor_data_not_an_array", "check_supervised_y_2d", "check_supervised_y_no_nan", "check_fit2d_1sample"),
    PEER.format("CatBoost"))
CATBOOST_CLASSIFIER = dict.fromkeys(CATBOOST_BOTH + ("check_classifier_data_not_an_array",), PEER.format("CatBoost"))
# What a model of the system's own families cannot meet, by family.
HOLDS_OUT = WEIGHTS.format("training holds out a random validation share of the rows and stops early, and "
                           "repeated rows change the share")
UNWEIGHTED = "the fused-kernel engine trains unweighted (the weights are checked, not used)"
GLM_TREE_REGRESSOR_WEIGHTS = WEIGHTS.format(
    "the root's marginal slopes divide the weighted variance by 1 - sum(w**2), reading weights as reliabilities, "
    "not as counts of repeated rows")
GLM_TREE_CLASSIFIER_WEIGHTS = WEIGHTS.format(
    "a leaf with fewer than 5 rows of a class predicts the unweighted share of the class, counted in rows")
NEURAL_TREE_CHECKS = {
    "check_parameters_default_constructible": "builds its boosted GLM tree when `estimator` is None",
    "check_do_not_raise_errors_in_init_or_set_params": "refuses an `estimator` that is no boosted GLM tree "
                                                       "(the check passes -1) when it is built",
    "check_estimators_overwrite_params": "fits the boosted GLM tree it holds in place (it seeds the network)",
    "check_set_params": "keys other than its own go to the boosted GLM tree, which the check has replaced by "
                        "a number",
    "check_sample_weight_equivalence_on_dense_data": HOLDS_OUT,
}
MOE_CHECKS = {
    "check_do_not_raise_errors_in_init_or_set_params": "builds no expert template for an unknown `expert` (the "
                                                       "check passes -1), and set_params hands the keys other than "
                                                       "its own to that template",
    "check_sample_weight_equivalence_on_dense_data": "`cv` takes a number of folds, not the list of splits the "
                                                     "check passes to keep the weighted rows in one fold",
}
# The refit of an ensemble's leaves, and the in-context experts on it, are unweighted by design.
REFIT_UNWEIGHTED = WEIGHTS.format("the refit is unweighted (the weights are checked, not used)")
# The generic wrappers hold the estimator they are given by reference.
IN_PLACE = "fits the estimator it holds in place: the estimator is held by reference, by design"
HELD = {"check_estimators_overwrite_params": IN_PLACE}
SHORT_TRAINING = "trained for a few epochs to keep this module fast; the check's score threshold needs a full fit"

# -- the models built on a fitted ensemble ---------------------------------------------------
# DirectRS, its in-context variant and the GBDT kernel refit an ensemble the user fitted first,
# and refuse an unfitted one. The checks fit them on data of their own, so these test classes
# first fit a copy of the ensemble on the check's rows, as a user would, and then the model
# itself; the parameter keeps the unfitted ensemble, so the checks see the model's own
# parameters unchanged. Everything else is the public class's.


class _FitsItsBaseFirst:
    _base_parameter = "base_model"

    def fit(self, X, y, sample_weight=None, **kwargs):
        unfitted = getattr(self, self._base_parameter)
        setattr(self, self._base_parameter, clone(unfitted).fit(X, y, sample_weight=sample_weight))
        try:
            return super().fit(X, y, sample_weight=sample_weight, **kwargs)
        finally:
            setattr(self, self._base_parameter, unfitted)


class VtDirectRSRegressor(_FitsItsBaseFirst, vm.VtDirectRSRegressor):
    pass


class VtDirectRSClassifier(_FitsItsBaseFirst, vm.VtDirectRSClassifier):
    pass


class VtDirectRSICLRegressor(_FitsItsBaseFirst, vm.VtDirectRSICLRegressor):
    _base_parameter = "directrs_model"


class VtDirectRSICLClassifier(_FitsItsBaseFirst, vm.VtDirectRSICLClassifier):
    _base_parameter = "directrs_model"


class VtGBDTKernelRegressor(_FitsItsBaseFirst, vm.VtGBDTKernelRegressor):
    pass


class VtGBDTKernelClassifier(_FitsItsBaseFirst, vm.VtGBDTKernelClassifier):
    pass


# -- the estimators --------------------------------------------------------------------------

_QUIET_NET = {"hidden_layer_sizes": (8,), "max_epochs": 30, "batch_size": 50, "n_epoch_no_change": 5}
_QUIET_GAMI = {"max_epochs": (1, 1, 1), "max_iter_per_epoch": 2, "warm_start": False, "interact_num": 1,
               "subnet_size_main_effect": (4,), "subnet_size_interaction": (4,), "n_jobs": 1}
_QUIET_FUSED = {"use_spectral": False, "gbdt_params": {"n_estimators": 5, "max_depth": 2, "n_jobs": 1}}
_QUIET_NEURAL_TREE = {"nn_max_epochs": 3, "n_estimators": 2, "min_samples_leaf": 5}
_XGB = {"n_estimators": 3, **ONE_THREAD}
# The in-context models use k as given, and a neighbour query of more rows than were fitted fails:
# k stays under the fewest rows a check fits on.
_ICL_K = 5

ESTIMATORS = [
    (vm.VtSKLearnRegressor(Ridge()), {
        **HELD, "check_non_transformer_estimators_n_iter": PEER.format("Ridge (its default solver leaves `n_iter_` "
                                                                       "None, which the wrapper forwards)")}),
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
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **GB_REGRESSOR_WEIGHTS}),
    (vm.VtGradientBoostingClassifier(n_estimators=5),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **GB_CLASSIFIER_WEIGHTS}),
    (vm.VtRandomForestRegressor(n_estimators=5, **ONE_THREAD),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **FOREST_WEIGHTS}),
    (vm.VtRandomForestClassifier(n_estimators=5, **ONE_THREAD),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **FOREST_WEIGHTS}),
    (vm.VtXGBRegressor(n_estimators=5, **ONE_THREAD),
     {"check_regressor_multioutput": PEER.format("XGBoost (float32 multi-output predictions)")}),
    (vm.VtXGBClassifier(n_estimators=5, **ONE_THREAD), {
        "check_estimators_overwrite_params": PEER.format("XGBoost (it rewrites `objective` for more classes)"),
        **XGB_CLASSIFIER_WEIGHTS}),
    (vm.VtLGBMRegressor(n_estimators=5, verbose=-1, **ONE_THREAD),
     {"check_regressors_train": PEER.format("LightGBM (5 trees at its learning rate of 0.1 reach an R² of 0.4999, "
                                            "under the check's 0.5)")}),
    (vm.VtLGBMClassifier(n_estimators=5, verbose=-1, **ONE_THREAD), {}),
    (vm.VtCatBoostRegressor(iterations=5, verbose=0, allow_writing_files=False, thread_count=1),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **CATBOOST_REGRESSOR}),
    (vm.VtCatBoostClassifier(iterations=5, verbose=0, allow_writing_files=False, thread_count=1),
     {"check_do_not_raise_errors_in_init_or_set_params": KWARGS, **CATBOOST_CLASSIFIER}),
    (vm.VtGLMTreeRegressor(max_depth=1, min_samples_leaf=5), {
        "check_do_not_raise_errors_in_init_or_set_params": "the regressor picks its root model from `simplified` "
                                                           "when it is built",
        "check_sample_weight_equivalence_on_dense_data": GLM_TREE_REGRESSOR_WEIGHTS,
    }),
    (vm.VtGLMTreeClassifier(max_depth=1, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": GLM_TREE_CLASSIFIER_WEIGHTS}),
    (vm.VtGLMTreeBoostRegressor(n_estimators=3, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": HOLDS_OUT}),
    (vm.VtGLMTreeBoostClassifier(n_estimators=3, min_samples_leaf=5),
     {"check_sample_weight_equivalence_on_dense_data": HOLDS_OUT}),
    (vm.VtMoERegressor(n_clusters=2, n_estimators=3, **ONE_THREAD), MOE_CHECKS),
    (vm.VtMoEClassifier(n_clusters=2, n_estimators=3, **ONE_THREAD), MOE_CHECKS),
    (VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB)), {
        "check_sample_weight_equivalence_on_dense_data": REFIT_UNWEIGHTED,
        "check_regressors_train": "the heads' default ridge penalty (100) outweighs the check's 200 rows on a "
                                  "3-tree base: R² stays under the check's 0.5"}),
    (VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB)), {"check_sample_weight_equivalence_on_dense_data":
                                                        REFIT_UNWEIGHTED}),
    (VtDirectRSICLRegressor(VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB)), k=_ICL_K),
     {"check_sample_weight_equivalence_on_dense_data": REFIT_UNWEIGHTED}),
    (VtDirectRSICLClassifier(VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB)), k=_ICL_K),
     {"check_sample_weight_equivalence_on_dense_data": REFIT_UNWEIGHTED}),
    (VtGBDTKernelRegressor(vm.VtXGBRegressor(**_XGB)), {}),
    (VtGBDTKernelClassifier(vm.VtXGBClassifier(**_XGB)), {}),
]
TORCH_FAMILIES = ["VtNeuralTreeRegressor", "VtNeuralTreeClassifier", "VtReLUDNNRegressor", "VtReLUDNNClassifier",
                  "VtGAMINetRegressor", "VtGAMINetClassifier", "VtFuseKernelRegressor", "VtFuseKernelClassifier"]
if HAS_TORCH:
    ESTIMATORS += [
        (vm.VtNeuralTreeRegressor(**_QUIET_NEURAL_TREE), NEURAL_TREE_CHECKS),
        (vm.VtNeuralTreeClassifier(**_QUIET_NEURAL_TREE), NEURAL_TREE_CHECKS),
        (vm.VtReLUDNNRegressor(**_QUIET_NET), {"check_sample_weight_equivalence_on_dense_data": HOLDS_OUT,
                                               "check_regressors_train": SHORT_TRAINING}),
        (vm.VtReLUDNNClassifier(**_QUIET_NET), {"check_sample_weight_equivalence_on_dense_data": HOLDS_OUT}),
        (vm.VtGAMINetRegressor(**_QUIET_GAMI), {
            "check_regressors_train": SHORT_TRAINING,
            "check_parameters_default_constructible": "resolves device=None to the available device when it is built",
            "check_sample_weight_equivalence_on_dense_data": HOLDS_OUT,
        }),
        (vm.VtGAMINetClassifier(**_QUIET_GAMI), {
            "check_classifiers_train": SHORT_TRAINING,
            "check_parameters_default_constructible": "resolves device=None to the available device when it is built",
            "check_sample_weight_equivalence_on_dense_data": HOLDS_OUT,
        }),
        (vm.VtFuseKernelRegressor(**_QUIET_FUSED), {"check_sample_weight_equivalence_on_dense_data": UNWEIGHTED}),
        (vm.VtFuseKernelClassifier(**_QUIET_FUSED), {"check_sample_weight_equivalence_on_dense_data": UNWEIGHTED}),
    ]
_EXPECTED = {id(estimator): expected for estimator, expected in ESTIMATORS}

# Checks whose outcome hangs on the processor's floating-point kernels, not on the estimator: they
# pass on some machines and fail on others, so they are skipped, saying why, rather than expected
# to fail everywhere.
_FLOAT32_BATCHES = ("its float32 network's matrix products differ in their last bits with the batch's size on "
                    "processors whose vector kernels change with it (AVX-512)")
PROCESSOR_DEPENDENT = {
    **{name: {"check_methods_subset_invariance": _FLOAT32_BATCHES}
       for name in ("VtNeuralTreeRegressor", "VtNeuralTreeClassifier", "VtReLUDNNRegressor", "VtReLUDNNClassifier")},
    **({} if GB_CLASSIFIER_WEIGHTS else {"VtGradientBoostingClassifier": dict.fromkeys(
        WEIGHT_CHECKS, "before scikit-learn 1.10 the classifier's weighted and repeated sums tie on some processors "
                       "and not on others, so its tied splits break either way")}),
}


def _expected_failures(estimator):
    return _EXPECTED.get(id(estimator), {})


def test_every_public_estimator_is_checked():
    checked = {type(estimator).__name__ for estimator, _ in ESTIMATORS}
    public = {name for name in vm.__all__ if name.startswith("Vt")}
    if not HAS_TORCH:
        checked |= set(TORCH_FAMILIES)
    # Callable and stored-prediction models hold user code and data sets, not a learner to check.
    assert public - checked == {"VtRegressor", "VtClassifier", "VtScoredRegressor", "VtScoredClassifier"}


@parametrize_with_checks([estimator for estimator, _ in ESTIMATORS], expected_failed_checks=_expected_failures,
                         xfail_strict=True)
def test_scikit_learn_estimator_checks(estimator, check):
    reason = PROCESSOR_DEPENDENT.get(type(estimator).__name__, {}).get(getattr(check, "func", check).__name__)
    if reason is not None:
        pytest.skip(reason)
    check(estimator)


@pytest.mark.skipif(not HAS_TORCH, reason=NO_TORCH)
def test_torch_families_are_checked():
    assert set(TORCH_FAMILIES) <= {type(estimator).__name__ for estimator, _ in ESTIMATORS}


@pytest.mark.skipif(HAS_TORCH, reason="PyTorch is installed: its families are built and checked")
@pytest.mark.parametrize("name", TORCH_FAMILIES)
def test_torch_families_name_their_extra_when_built_without_torch(name):
    with pytest.raises(ImportError, match=rf"{name} needs (torch|PyTorch).* pip install 'vantor\[torch\]'"):
        getattr(vm, name)()
