"""Public in-context mixture-of-experts regressor and classifier on a fitted DirectRS model."""

import numpy as np
import pandas as pd
from scipy.special import expit as _sigmoid
from sklearn.exceptions import NotFittedError

from vantor.models.base import (NAME, NON_NEGATIVE, POSITIVE, PREDICTOR, BinaryClassifierMixin, BoundClassifierMixin,
                                BoundRegressorMixin, ModelBaseClassifier, ModelBaseRegressor, at_least, checks_rows,
                                thread_bound)
from vantor.models.directrs import icl_moe_visualize as iviz
from vantor.models.directrs.icl_moe import ICLMoECore
from vantor.models.utils import warn_unused_weights
from vantor.utils.results import ValidationResult


class _NotFitted(NotFittedError, AttributeError):
    """Raised before `fit`; an AttributeError too, as a missing engine has always been."""


class _ICLMoEInterpretMixin:
    """Interpretation methods shared by the mixture-of-experts models."""

    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "k": [at_least(1)], "tau": [POSITIVE], "ridge_lambda": [NON_NEGATIVE], "top_m": [at_least(1)],
        "directrs_model": [PREDICTOR], "variant": [str], "name": NAME,
    }

    def _engine(self):
        engine = self.__dict__.get("_icl_core")
        if engine is None:
            raise _NotFitted(f"{self.name} is not fitted yet; call fit before using this model.")
        return engine

    def _result(self, key, inputs, value, table, options):
        return ValidationResult(key=key, model=self.name, inputs=inputs, value=value, table=table, options=options)

    @thread_bound
    @checks_rows
    def explain_local(self, X, feature_names=None, sample_index=0):
        """Exact decomposition of every row of X; table and chart of row `sample_index`."""
        raw = self._engine().explain_local(X, feature_names)
        table = pd.DataFrame({"Name": raw["feature_names"], "Effect": raw["contributions"][sample_index]})
        return self._result("icl_moe_local", {"sample_index": sample_index, "feature_names": feature_names}, raw,
                            table, iviz.viz_local_explanation(raw, sample_index))

    @thread_bound
    @checks_rows
    def importance_global(self, X, feature_names=None, mode="contrib_abs"):
        """Per-feature importance from the contributions of X's rows."""
        raw = self._engine().importance_global(X, feature_names, mode)
        table = pd.DataFrame({"Name": raw["feature_names"], "Importance": raw["importance"]})
        return self._result("icl_moe_importance", {"mode": mode, "feature_names": feature_names}, raw, table,
                            iviz.viz_importance_global(raw))

    @thread_bound
    @checks_rows
    def get_neighbor_analysis(self, X, sample_index=0, feature_names=None):
        """The training rows that predict row `sample_index`, with their attention weights."""
        raw = self._engine().get_neighbor_analysis(X, sample_index, feature_names)
        table = pd.DataFrame({
            "Neighbor": [f"n{i}" for i in raw["neighbor_indices"]],
            "Weight": raw["neighbor_weights"],
            "Target": raw["neighbor_y"],
        })
        return self._result("icl_moe_neighbors", {"sample_index": sample_index, "feature_names": feature_names},
                            raw, table, iviz.viz_neighbor_analysis(raw))

    @thread_bound
    @checks_rows
    def get_leaf_gating_analysis(self, X, sample_index=0, tree_index=0, feature_names=None):
        """One tree's routing of row `sample_index` and each leaf's linear prediction there."""
        raw = self._engine().get_leaf_gating_analysis(X, sample_index, tree_index, feature_names)
        table = pd.DataFrame({
            "Leaf": [f"leaf_{i}" for i in range(len(raw["leaf_weights"]))],
            "Weight": raw["leaf_weights"],
            "Prediction": raw["leaf_predictions"],
            "Cover": raw["leaf_covers"],
        })
        inputs = {"sample_index": sample_index, "tree_index": tree_index, "feature_names": feature_names}
        return self._result("icl_moe_leaf_gating", inputs, raw, table, iviz.viz_leaf_gating(raw))


def _init(self, directrs_model, name=None, variant="hierarchical", k=50, tau=1.0, ridge_lambda=1.0, top_m=5):
    self.directrs_model = directrs_model
    self.name = name
    self.variant = variant
    self.k = k
    self.tau = tau
    self.ridge_lambda = ridge_lambda
    self.top_m = top_m
    self._icl_core = None


@thread_bound
def _fit(self, X, y, sample_weight=None, verbose=False):
    """Fit the experts on X, y over the fitted DirectRS model; sample weights are not used (a
    warning says so when they are not all equal)."""
    X, y, weights = self._validate_fit_inputs(X, y, sample_weight)
    warn_unused_weights(self, sample_weight, weights)
    core = self.directrs_model._core
    if core is None:
        raise ValueError("directrs_model must be fitted before creating ICL-MoE. Call directrs_model.fit() first.")
    self._icl_core = ICLMoECore(core, variant=self.variant, k=self.k, tau=self.tau,
                                ridge_lambda=self.ridge_lambda, top_m=self.top_m)
    self._icl_core.fit(X, y, verbose=verbose, classification=self._classification)
    return self


def _clone(self):
    # A clone of the DirectRS model would be unfitted and refused: the clone shares it.
    return type(self)(**self.get_params(deep=False))


def _is_fitted(self):
    return self.__dict__.get("_icl_core") is not None


class VtDirectRSICLRegressor(_ICLMoEInterpretMixin, BoundRegressorMixin, ModelBaseRegressor):
    """In-context mixture of experts on a fitted `VtDirectRSRegressor`.

    Parameters
    ----------
    directrs_model : VtDirectRSRegressor
        Fitted before this model's `fit`; held by reference.
    name : str, optional
        Display name; "ICL-MoE" when absent or empty.
    variant : {"point_expert", "local_linear", "leaf_expert", "hierarchical"}, default "hierarchical"
    k : int, default 50
        Neighbours of every query.
    tau : float, default 1.0
        Softmax temperature of the attention weights.
    ridge_lambda : float, default 1.0
        Ridge strength of the local fits.
    top_m : int, default 5
        Shown in the verbose summary.
    """

    _default_name = "ICL-MoE"
    _classification = False
    __init__ = _init
    fit = _fit
    __sklearn_clone__ = _clone
    __sklearn_is_fitted__ = _is_fitted

    def _predict(self, X):
        return self._engine().predict(X)


class VtDirectRSICLClassifier(BinaryClassifierMixin, _ICLMoEInterpretMixin, BoundClassifierMixin, ModelBaseClassifier):
    """In-context mixture of experts on a fitted `VtDirectRSClassifier`; experts fit its logits.

    Parameters are those of `VtDirectRSICLRegressor`; the default name is "ICL-MoE-Cls".

    The experts are fitted to the DirectRS model's own log-odds of the training rows, not to the
    labels (the labels given to `fit` are checked, not fitted). So the "leaf_expert" variant, and the
    default "hierarchical" one, whose ridge then finds no residual to fit, give the DirectRS
    classifier's own probabilities, whatever `k`, `tau` and `top_m`; "point_expert" and
    "local_linear" give those log-odds smoothed over each row's neighbours. The mixture's use
    for a classifier is its explanations (`explain_local` and the analyses), not a new fit.
    """

    _default_name = "ICL-MoE-Cls"
    _classification = True
    __init__ = _init
    fit = _fit
    __sklearn_clone__ = _clone
    __sklearn_is_fitted__ = _is_fitted

    def _predict_proba(self, X):
        p = _sigmoid(self._engine().predict(X))
        return np.column_stack([1.0 - p, p])
