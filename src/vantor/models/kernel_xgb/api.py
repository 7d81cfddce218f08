"""Public leaf-kernel models on a fitted XGBoost ensemble, with their interpretation results."""

import copy

import numpy as np
import pandas as pd
from scipy.special import expit
from sklearn.exceptions import NotFittedError

from vantor.models.base import (NAME, NON_NEGATIVE, POSITIVE, PREDICTOR, BinaryClassifierMixin, BoundClassifierMixin,
                                BoundRegressorMixin, ModelBaseClassifier, ModelBaseRegressor, at_least, checks_rows,
                                require_fitted_base, thread_bound)
from vantor.models.kernel_xgb.core import LeafKernelCore
from vantor.models.utils import warn_unused_weights
from vantor.models.kernel_xgb.visualize import (
    viz_evidence_diagnostics,
    viz_head_diagnostics,
    viz_importance_global,
    viz_local_evidence,
    viz_neighbor_analysis,
    viz_weakness,
)
from vantor.utils.results import ValidationResult
from vantor.utils.toolkit_warnings import warn_the_user

_ENGINE_SETTINGS = ("base_model", "kernel_topk", "kernel_rho", "ridge_lambda", "n_clusters", "nystrom_landmarks",
                    "residual_gamma_max", "gate_mode", "gate_tmin", "shrink_tau", "random_state")
_DIAGNOSTIC_KEYS = ("neff", "delta_y", "delta_q", "G_q", "delta_K", "C_cal")
_NEIGHBOUR_COLUMNS = ["Neighbor", "Weight", "K(x,x_i)", "y_i", "f_M(x_i)"]


def _neighbour_table(idx, weights, kvals, y, fhat):
    return pd.DataFrame({
        "Neighbor": [f"n{int(i)}" for i in idx],
        "Weight": np.asarray(weights, dtype=float),
        "K(x,x_i)": np.asarray(kvals, dtype=float),
        "y_i": np.asarray(y, dtype=float),
        "f_M(x_i)": np.asarray(fhat, dtype=float),
    }, columns=_NEIGHBOUR_COLUMNS)


class _LeafKernelInterpretMixin:
    """Interpretation results of the leaf-kernel models, read from their fitted engine."""

    def _fitted_core(self):
        core = self.__dict__.get("_core")
        if core is None:
            raise NotFittedError(f"This {self.name} model is not fitted yet; call 'fit' first.")
        return core

    def __sklearn_is_fitted__(self):
        return self.__dict__.get("_core") is not None

    def __sklearn_clone__(self):
        # The ensemble is the model's input, not a parameter to refit: a clone shares it.
        return type(self)(**self.get_params(deep=False))

    def _result(self, key, inputs, value, table, options):
        return ValidationResult(key=key, model=self.name, inputs=inputs, value=value, table=table, options=options)

    @thread_bound
    @checks_rows
    def explain_local(self, X, sample_index=0, feature_names=None):
        """Evidence ledger of every row of `X`, with the neighbour table and charts of one row."""
        core = self._fitted_core()
        names = feature_names if feature_names is not None else getattr(self, "feature_names_", None)
        ledger = core.explain_local(X, feature_names=names)
        s = int(sample_index)
        weights = ledger["topk_weights"][s]
        sel = np.argsort(-weights, kind="stable")[:min(20, weights.size)]
        table = _neighbour_table(ledger["topk_idx"][s][sel], weights[sel], ledger["topk_K"][s][sel],
                                 ledger["topk_y"][s][sel], ledger["topk_fhat"][s][sel])
        return self._result("gbdt_kernel_local", {"sample_index": s, "feature_names": names}, ledger, table,
                            viz_local_evidence(ledger, sample_index=s))

    @thread_bound
    @checks_rows
    def get_evidence_diagnostics(self, X):
        """Mean, median and 10th/90th percentiles of the six evidence diagnostics over `X`."""
        ledger = self._fitted_core().explain_local(X, feature_names=None)
        rows = []
        for key in _DIAGNOSTIC_KEYS:
            values = np.asarray(ledger[key], dtype=float)
            rows.append({"Diagnostic": key, "Mean": float(np.mean(values)), "Median": float(np.median(values)),
                         "p10": float(np.percentile(values, 10)), "p90": float(np.percentile(values, 90))})
        table = pd.DataFrame(rows, columns=["Diagnostic", "Mean", "Median", "p10", "p90"])
        return self._result("gbdt_kernel_evidence_diagnostics", None, ledger, table, viz_evidence_diagnostics(ledger))

    @thread_bound
    @checks_rows
    def importance_global(self, X, feature_names=None):
        """Kernel-weighted feature importance over the rows of `X`."""
        core = self._fitted_core()
        names = feature_names if feature_names is not None else getattr(self, "feature_names_", None)
        imp = core.importance_global(X, feature_names=names)
        if not np.any(imp["importance"]):
            warn_the_user(f"{type(self).__name__}.importance_global is 0 for every feature: the {core.kernel_topk} "
                          f"neighbours of each row (kernel_topk) reach as far as the {len(core._X_train)} training "
                          "rows spread, so no feature is kept closer than the rows are. Fit with a kernel_topk well "
                          "below the number of training rows (a tenth, say) for importances that tell.")
        table = pd.DataFrame({"Name": imp["feature_names"], "Importance": imp["importance"]})
        table = table.sort_values("Importance", ascending=False, kind="stable").reset_index(drop=True)
        return self._result("gbdt_kernel_importance", {"feature_names": names}, imp, table, viz_importance_global(imp))

    @thread_bound
    @checks_rows
    def get_neighbor_analysis(self, X, sample_index=0):
        """Every kept neighbour of one row of `X`."""
        na = self._fitted_core().get_neighbor_analysis(X, sample_index=sample_index)
        table = _neighbour_table(na["neighbor_idx"], na["neighbor_weights"], na["neighbor_K"], na["neighbor_y"],
                                 na["neighbor_fhat"])
        table = table.sort_values("Weight", ascending=False, kind="stable").reset_index(drop=True)
        return self._result("gbdt_kernel_neighbors", {"sample_index": sample_index}, na, table,
                            viz_neighbor_analysis(na))

    def nominate_head(self, X_val, y_val):
        """Every head's error on labelled hold-out rows and the structural diagnostics."""
        core = self._fitted_core()
        self._check_rows(X_val)
        n_rows, n_labels = np.shape(X_val)[0], np.size(y_val)
        if n_rows != n_labels:
            raise ValueError(f"nominate_head needs one label per row of X_val: X_val has {n_rows} rows, y_val has "
                             f"{n_labels} values.")
        # Labels coded as the fit coded them (a classifier's 0/1 of its classes).
        diag = core.nominate_head(X_val, self._encode_validation(y_val))
        errors = pd.DataFrame({"Head": list(diag["head_errors"]), "Val error": list(diag["head_errors"].values())})
        errors = errors.sort_values("Val error", kind="stable").reset_index(drop=True)
        diagnostics = pd.DataFrame([{
            "B_R (region bias)": diag["B_R"],
            "V_R (region variance)": diag["V_R"],
            "df(lambda) (KRR DoF)": diag["df_lambda"],
            "C(10) (spectral conc.)": diag["C_m"],
            "Recommended head": diag["recommended_head"],
        }])
        return self._result("gbdt_kernel_head_nomination", None, diag,
                            {"errors": errors, "diagnostics": diagnostics}, viz_head_diagnostics(diag))

    def diagnose_weakness(self, top_features=8, n_bins=10):
        """The validation clusters' weakness scores and the feature profile of the weakest."""
        diag = self._fitted_core().diagnose_weakness(top_features=top_features, n_bins=n_bins)
        names = getattr(self, "feature_names_", None)
        profile = diag["js_table"].copy()
        if names is not None:
            profile["feature"] = [names[int(j)] for j in profile["feature_index"]]
        else:
            profile["feature"] = profile["feature_index"].to_numpy()
        diag["js_table"] = profile
        return self._result("gbdt_kernel_weakness", {"n_bins": n_bins, "top_features": top_features}, diag,
                            {"clusters": diag["cluster_table"], "js": profile}, viz_weakness(diag))

    def predict_with_context(self, X_query, context_X, context_y, head="gnw_label"):
        """Neighbour-head predictions drawn from labelled context rows instead of the training rows.

        Returns (predictions, weights, indices); indices are positions in `context_X`. The
        engine is not changed.

        Raises
        ------
        ValueError
            For a head other than "gnw_label" or "gnw_leaf", and for rows of another width than
            the fit's.
        """
        if head not in ("gnw_label", "gnw_leaf"):
            raise ValueError("ICL context only supports neighbor heads ('gnw_label' or 'gnw_leaf').")
        core = self._fitted_core()
        self._check_rows(X_query)
        self._check_rows(context_X)
        X_query = np.asarray(X_query, dtype=float)
        context_X = np.asarray(context_X, dtype=float)
        context_y = np.asarray(context_y, dtype=float).ravel()
        idx, w = core._weights_against(X_query, core._leaf_ids(context_X))
        values = context_y if head == "gnw_label" else core._predict_exact_gbdt(context_X)
        return (w * values[idx]).sum(axis=1), w, idx


class _LeafKernelModel(_LeafKernelInterpretMixin):
    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "kernel_topk": [at_least(1)], "kernel_rho": [POSITIVE], "ridge_lambda": [NON_NEGATIVE],
        "n_clusters": [at_least(1)], "nystrom_landmarks": [at_least(1)], "residual_gamma_max": [NON_NEGATIVE],
        "gate_tmin": [NON_NEGATIVE], "shrink_tau": [NON_NEGATIVE], "random_state": ["random_state"],
        "base_model": [PREDICTOR], "gate_mode": [str], "name": NAME,
    }

    _CLASSIFICATION = False

    def __init__(self, base_model, name=None, kernel_topk=200, kernel_rho=1.0, ridge_lambda=1.0, n_clusters=8,
                 gate_mode="defensive", nystrom_landmarks=300, residual_gamma_max=1.5, gate_tmin=1.96,
                 shrink_tau=20.0, random_state=0):
        self.base_model = base_model
        self.name = name
        self.kernel_topk = kernel_topk
        self.kernel_rho = kernel_rho
        self.ridge_lambda = ridge_lambda
        self.n_clusters = n_clusters
        self.gate_mode = gate_mode
        self.nystrom_landmarks = nystrom_landmarks
        self.residual_gamma_max = residual_gamma_max
        self.gate_tmin = gate_tmin
        self.shrink_tau = shrink_tau
        self.random_state = random_state
        self._core = None

    @thread_bound
    def fit(self, X, y, sample_weight=None, X_val=None, y_val=None, feature_names=None, verbose=False):
        """Validate the data, build a new engine on the ensemble and fit it; returns the model.

        Sample weights are validated and not used (a warning says so when they are not all
        equal). `X_val` and `y_val` fit the residual
        correction of the "residual_gnw" head.
        """
        self._check_parameters()  # a base of the wrong kind is named as a setting first
        require_fitted_base(self, self.base_model, "base_model")
        X, y, weights = self._validate_fit_inputs(X, y, sample_weight)
        warn_unused_weights(self, sample_weight, weights)
        if y_val is not None:
            y_val = self._encode_validation(y_val)
        if feature_names is not None:
            self.feature_names_ = list(feature_names)
        else:
            self.feature_names_ = [f"x{j}" for j in range(np.asarray(X).shape[1])]
        settings = {key: getattr(self, key) for key in _ENGINE_SETTINGS}
        # The heads are fitted on the ensemble's trees as they are now: the model keeps its own
        # copy, so a later refit of the user's ensemble cannot move its predictions.
        settings["base_model"] = copy.deepcopy(self.base_model)
        self._core = LeafKernelCore(classification=self._CLASSIFICATION, **settings)
        self._core.fit(X, y, X_val=X_val, y_val=y_val, verbose=verbose)
        return self

    def _encode_validation(self, y_val):
        return y_val


class VtGBDTKernelRegressor(_LeafKernelModel, BoundRegressorMixin, ModelBaseRegressor):
    """Leaf-kernel regressor on a fitted XGBoost regressor (raw or wrapped).

    `predict(X, head=...)` takes one of "exact_gbdt" (the ensemble's own prediction, default),
    "gnw_label", "gnw_leaf", "krr" and "residual_gnw".
    """

    _default_name = "GBDTKernel"

    @thread_bound
    def predict(self, X, head="exact_gbdt"):
        """The chosen head's prediction per row, in target units."""
        return self._fitted_core().predict(self._validate_predict_inputs(X), head=head)

    def _predict(self, X):
        return self.predict(X, head="exact_gbdt")


class VtGBDTKernelClassifier(BinaryClassifierMixin, _LeafKernelModel, BoundClassifierMixin, ModelBaseClassifier):
    """Leaf-kernel binary classifier on a fitted XGBoost classifier (raw or wrapped).

    The heads return margins (log-odds) except "gnw_label", a weighted mean of the 0/1 labels.
    """

    _default_name = "GBDTKernel-Cls"
    _CLASSIFICATION = True

    def _encode_labels(self, y):
        return self.label_binarizer_.transform(np.asarray(y).ravel()).ravel() * 1.0

    def _encode_validation(self, y_val):
        # The engine's residuals are 0/1 label minus probability: labels must be coded as in fit,
        # and a label that is none of the classes is refused.
        from vantor.utils.metrics import binary_target

        return binary_target(self, y_val)

    @thread_bound
    def decision_function(self, X, head="exact_gbdt"):
        """The engine's output per row: a margin, or the label average for "gnw_label"."""
        return self._fitted_core().predict(self._validate_predict_inputs(X), head=head)

    def _raw_proba(self, X, head):
        r = self.decision_function(X, head=head)
        p = np.clip(r, 0.0, 1.0) if head == "gnw_label" else expit(r)
        return np.column_stack([1.0 - p, p])

    @thread_bound
    def predict_proba(self, X, head="exact_gbdt"):
        """Probabilities (1 - p, p) of `classes_[1]`; the exact head goes through a fitted calibrator."""
        if head == "exact_gbdt":
            return ModelBaseClassifier.predict_proba(self, X)
        return self._raw_proba(X, head)

    @thread_bound
    def predict(self, X, head="exact_gbdt"):
        """`classes_[1]` where its probability exceeds 0.5, else `classes_[0]`."""
        p = self.predict_proba(X, head=head)[:, 1]
        return np.where(p > 0.5, self.classes_[1], self.classes_[0])

    def _predict_proba(self, X):
        return self._raw_proba(X, "exact_gbdt")
