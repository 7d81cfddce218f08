"""Public DirectRS regressor and classifier and their interpretation results."""

import copy

import numpy as np
from scipy.special import expit
from sklearn.exceptions import NotFittedError

from vantor.models.base import (NAME, NON_NEGATIVE, PREDICTOR, BinaryClassifierMixin, BoundClassifierMixin,
                                BoundRegressorMixin, ModelBaseClassifier, ModelBaseRegressor, at_least, checks_rows,
                                require_fitted_base, rounds, thread_bound)
from vantor.models.directrs import visualize as dviz
from vantor.models.directrs.core import DirectRSCore
from vantor.models.utils import warn_unused_weights
from vantor.utils.results import ValidationResult
from vantor.utils.threads import bounded_threads


def _table(columns):
    import pandas as pd

    return pd.DataFrame(columns)


class _DirectRSInterpretMixin:
    """Interpretation methods shared by the DirectRS models; the numbers are the engine's."""

    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "ridge_alpha": [NON_NEGATIVE], "n_passes": [rounds(0)], "n_trees_used": [at_least(1), None],
        "base_model": [PREDICTOR], "construction": [str], "name": NAME,
    }

    def _fitted_core(self):
        core = self.__dict__.get("_core")
        if core is None:
            raise NotFittedError(f"{self.name} is not fitted yet; call fit before using this model.")
        return core

    def _result(self, key, inputs, value, table, options):
        return ValidationResult(key=key, model=self.name, inputs=inputs, value=value, table=table, options=options)

    def get_global_stretch_analysis(self, feature_names=None):
        """Eigen-decomposition of the stretch matrix S' with its charts."""
        result = self._fitted_core().get_global_stretch_analysis(feature_names)
        table = _table({"Feature": result["feature_names"], "S'_jj": result["diag"]})
        return self._result("directrs_stretch_analysis", {"feature_names": feature_names}, result, table,
                            dviz.viz_stretch_analysis(result))

    @thread_bound
    @checks_rows
    def explain_local(self, X, feature_names=None, sample_index=0):
        """Exact per-feature decomposition of every row of X; table and chart of one row."""
        result = self._fitted_core().explain_local(X, feature_names)
        table = _table({"Name": result["feature_names"], "Effect": result["contributions"][sample_index]})
        return self._result("directrs_local", {"sample_index": sample_index, "feature_names": feature_names},
                            result, table, dviz.viz_local_explanation(result, sample_index))

    @thread_bound
    @checks_rows
    def importance_global(self, X=None, feature_names=None, mode="slope"):
        """Per-feature importance from the leaf slopes ("slope", "slope2") or from X's contributions."""
        result = self._fitted_core().importance_global(X, feature_names, mode)
        table = _table({"Name": result["feature_names"], "Importance": result["importance"]})
        return self._result("directrs_importance", {"mode": mode, "feature_names": feature_names}, result, table,
                            dviz.viz_importance_global(result))

    @thread_bound
    @checks_rows
    def importance_main_interaction(self, X, feature_names=None, n_bins=20):
        """Binned main effects against the excess the tree routing adds, per feature."""
        result = self._fitted_core().importance_main_interaction(X, feature_names, n_bins)
        table = _table({"Feature": result["feature_names"], "I_main": result["main"], "I_excess": result["excess"]})
        return self._result("directrs_main_interaction", {"n_bins": n_bins, "feature_names": feature_names},
                            result, table, dviz.viz_main_interaction(result))

    def geometric_interaction_traces(self, feature_names=None, K=3, gamma=0.5):
        """Traces and energies of the powers of the coupling adjacency, up to order K."""
        result = self._fitted_core().geometric_interaction_traces(feature_names, K, gamma)
        table = _table({"k": list(range(1, len(result["T"]) + 1)), "T_k": result["T"], "E_k": result["E"]})
        return self._result("directrs_interaction_traces", {"K": K, "gamma": gamma, "feature_names": feature_names},
                            result, table, dviz.viz_geometric_traces(result))

    def get_off_diagonal_analysis(self, feature_names=None, top_k=10):
        """The `top_k` strongest feature couplings of G."""
        result = self._fitted_core().get_off_diagonal_analysis(feature_names, top_k)
        table = _table({
            "Feature_i": [triple[0] for triple in result],
            "Feature_j": [triple[1] for triple in result],
            "Coupling": [triple[2] for triple in result],
        })
        return self._result("directrs_interactions", {"top_k": top_k, "feature_names": feature_names}, result,
                            table, dviz.viz_off_diagonal(result))

    def get_feature_importance(self, feature_names=None):
        """Deprecated: importance in the stretched space; use `importance_global`."""
        return self._fitted_core().get_feature_importance(feature_names)


def _init(self, base_model, name=None, construction="C", ridge_alpha=100.0, n_passes=1, n_trees_used=None):
    self.base_model = base_model
    self.name = name
    self.construction = construction
    self.ridge_alpha = ridge_alpha
    self.n_passes = n_passes
    self.n_trees_used = n_trees_used
    self._core = None


def _clone(self):
    # The ensemble is the user's fitted model: a clone shares it instead of refitting a copy.
    return type(self)(**self.get_params(deep=False))


def _is_fitted(self):
    return self.__dict__.get("_core") is not None


@thread_bound
def _fit(self, X, y, sample_weight=None, X_val=None, y_val=None, verbose=False):
    """Refit the ensemble's leaves as ridge heads on X, y; the trees themselves stay as they are.

    Sample weights are validated and not used (a warning says so when they are not all equal);
    `X_val`, `y_val` only feed the progress lines
    that `verbose` prints.
    """
    self._check_parameters()  # a base of the wrong kind is named as a setting first
    require_fitted_base(self, self.base_model, "base_model")
    X, y, weights = self._validate_fit_inputs(X, y, sample_weight)
    warn_unused_weights(self, sample_weight, weights)
    y_val = self._prepare_validation(y_val)
    options = {"classification": True} if self._classification else {}
    # Ridge heads on the leaves' columns: sums of BLAS over the rows, which OpenBLAS splits across
    # its threads in an order that depends on their number (BikeSharing's heads moved between one
    # and four threads), so they are taken on one thread, and the model is the same on any. The
    # copy and the reading of the ensemble's trees run on it too: a booster left without `n_jobs`
    # copies and dumps its trees on OpenMP's whole width, which beside a busy load cost a small fit
    # a wait for every thread at each of a dozen steps.
    with bounded_threads(1):
        # The heads are fitted on the ensemble's trees as they are now: the model keeps its own
        # copy, so a later refit of the user's ensemble cannot move its predictions.
        self._core = DirectRSCore(
            copy.deepcopy(self.base_model),
            construction=self.construction,
            ridge_alpha=self.ridge_alpha,
            n_passes=self.n_passes,
            n_trees_used=self.n_trees_used,
        )
        self._core.fit(X, y, X_val=X_val, y_val=y_val, verbose=verbose, **options)
    return self


class VtDirectRSRegressor(_DirectRSInterpretMixin, BoundRegressorMixin, ModelBaseRegressor):
    """DirectRS regressor on a fitted XGBoost, LightGBM or CatBoost ensemble.

    Parameters
    ----------
    base_model : estimator
        The fitted ensemble, or a model of the system holding it in ``estimator``.
    name : str, optional
        Display name; "DirectRS" when absent or empty.
    construction : {"A", "B", "C", "M"}, default "C"
        How the feature-coupling operator is built.
    ridge_alpha : float, default 100.0
        Ridge penalty of every per-tree head.
    n_passes : int, default 1
        Backfitting passes over the trees.
    n_trees_used : int, optional
        Use only the first trees of the ensemble.
    """

    _default_name = "DirectRS"
    _classification = False

    __init__ = _init
    __sklearn_clone__ = _clone
    __sklearn_is_fitted__ = _is_fitted
    fit = _fit

    def _prepare_validation(self, y_val):
        return y_val

    def _predict(self, X):
        return self._fitted_core().predict(X)


class VtDirectRSClassifier(BinaryClassifierMixin, _DirectRSInterpretMixin, BoundClassifierMixin, ModelBaseClassifier):
    """DirectRS binary classifier on a fitted ensemble; the refit works on the log-odds.

    Parameters are those of `VtDirectRSRegressor`; the default name is "DirectRS-Cls".
    """

    _default_name = "DirectRS-Cls"
    _classification = True

    __init__ = _init
    __sklearn_clone__ = _clone
    __sklearn_is_fitted__ = _is_fitted
    fit = _fit

    def _prepare_validation(self, y_val):
        if y_val is None:
            return None
        # The progress lines score the validation labels on the training labels' 0/1 coding.
        return (self.label_binarizer_.transform(np.asarray(y_val).ravel()) * 1.0).ravel()

    def _predict_proba(self, X):
        p = expit(self._fitted_core().predict(X))
        return np.column_stack([1.0 - p, p])
