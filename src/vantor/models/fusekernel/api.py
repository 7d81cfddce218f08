"""Public fused-kernel regressor and classifier: the engine under the model contract."""

import weakref

import numpy as np
import pandas as pd
from sklearn.exceptions import NotFittedError

from vantor.models.base import (FIT_CHECK_ROWS, NAME, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor, SequenceOf, at_least, checks_dataset, checks_rows,
                                first_rows_prediction, refuse_beyond_float32, thread_bound)
from vantor.models.fusekernel._impl import FuseConfig, FuseKernelModel
from vantor.models.fusekernel._impl.grid_response import GridInterpreter
from vantor.models.fusekernel._impl.interpret import channel_contributions as _fk_channel_contributions
from vantor.models.utils import warn_unused_weights
from vantor.utils.fast_paths import does_the_work_of, fast_path_applies
from vantor.utils.results import ValidationResult
from vantor.utils.state import stamp_of
from vantor.utils.threads import torch_on_one_thread

_NO_SPECTRAL = ("inherent FANOVA interpretation needs a spectral channel; "
                "construct the model with use_spectral=True.")
_BATCH = 4096
# The prediction of the fit's first rows from the fused blocks the fit built of them.
FIRST_BLOCKS = "the fit's blocks of its first rows"


class _FusedEffectAdapter:
    """Shows the spectral interpreter the spectral channel's ARD front end and the fused response.

    Every response is the whole engine's prediction, so the effects decompose the fused
    predictor, not the spectral channel alone.
    """

    def __init__(self, fk_model):
        smix = None
        for channel in getattr(fk_model, "channels_", None) or ():
            if getattr(channel, "name", None) == "spectral":
                smix = channel.sk.m.smix_
                break
        if smix is None:
            raise ValueError(_NO_SPECTRAL)
        self._fk = fk_model
        self.smix_ = smix
        self.is_clf_ = bool(fk_model.is_clf_)
        self.feature_names_in_ = None
        self.scaler_ = None

    def predict(self, X):
        return self._fk.predict(np.asarray(X, dtype=np.float64))

    def predict_proba(self, X):
        return self._fk.predict_proba(np.asarray(X, dtype=np.float64))


def _bilinear(gx, gy, Z, px, py):
    """Bilinear reading of Z over ascending grids, constant beyond them.

    Between two coinciding grid points the reading takes the lower point.
    """
    nx, ny = len(gx), len(gy)
    ix = np.clip(np.searchsorted(gx, px, side="left") - 1, 0, max(nx - 2, 0))
    iy = np.clip(np.searchsorted(gy, py, side="left") - 1, 0, max(ny - 2, 0))
    ix1 = np.minimum(ix + 1, nx - 1)
    iy1 = np.minimum(iy + 1, ny - 1)

    def _fraction(g, i, i1, p):
        span = g[i1] - g[i]
        safe = np.where(span > 0, span, 1.0)
        return np.where(span > 0, np.clip((p - g[i]) / safe, 0.0, 1.0), 0.0)

    tx = _fraction(gx, ix, ix1, px)
    ty = _fraction(gy, iy, iy1, py)
    return (Z[ix, iy] * (1 - tx) * (1 - ty) + Z[ix1, iy] * tx * (1 - ty)
            + Z[ix, iy1] * (1 - tx) * ty + Z[ix1, iy1] * tx * ty)


# The latest interpretation of each model, kept beside it (never in it or its file), with the
# stamp of the fit it was made of.
_LATEST = weakref.WeakKeyDictionary()


class _FusedEffects:
    """The effect curves of one interpretation, held by the interpretation (its export):
    `main` maps a feature position to its grid and effect, `surfaces` an interaction position
    to its pair, the pair's grids and its surface. A classifier's effects are of its
    probability."""

    output_kind = "probability"

    def __init__(self, main, surfaces, effects, intercept):
        self._eff_main_, self._eff_inter_ = main, surfaces
        self.vantor_effects_, self.vantor_intercept_ = effects, intercept

    def predict_main_effect(self, X):
        X = np.asarray(X, dtype=np.float64)
        out = np.zeros((X.shape[0], len(self._eff_main_)))
        for j, (grid, effect) in self._eff_main_.items():
            out[:, j] = np.interp(X[:, j], grid, effect)
        return out

    def predict_interaction(self, X):
        X = np.asarray(X, dtype=np.float64)
        out = np.zeros((X.shape[0], len(self._eff_inter_)))
        for idx, (j, k, gj, gk, surface) in self._eff_inter_.items():
            out[:, idx] = _bilinear(gj, gk, surface, X[:, j], X[:, k])
        return out

    def predict_effect(self, fidx, X):
        if isinstance(fidx, (int, np.integer)):
            fidx = (fidx,)
        fidx = tuple(int(i) for i in fidx)
        if len(fidx) == 1:
            return self.predict_main_effect(X)[:, fidx[0]].ravel()
        for record in self.vantor_effects_["interaction"].values():
            stored = tuple(record["fidx"])
            # The surface depends on both features alike, so the order they are named in does
            # not matter (plot callers ask with the columns ascending).
            if stored == fidx or (len(fidx) == 2 and stored == fidx[::-1]):
                return self.predict_interaction(X)[:, record["interaction_idx"]].ravel()
        return np.zeros(np.asarray(X).shape[0])


def _rendered_bars(x, y, orient, title, xaxis=None, yaxis=None):
    import lumeplot

    fig = lumeplot.barplot(x=x, y=y, orient=orient)
    fig.set_title(title)
    if xaxis is not None:
        fig.set_xaxis(axis_name=xaxis)
    if yaxis is not None:
        fig.set_yaxis(axis_name=yaxis)
    fig.set_tooltip(precision=4)
    return fig.render()


class _FuseKernelInterpretMixin:
    """Effect export, channel split and weak-cluster diagnosis of the fused-kernel models."""

    _float32 = True  # the XGBoost channel reads X in float32

    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "use_xgb": ["boolean"], "use_rbf": ["boolean"], "use_spectral": ["boolean"], "residual_nw": ["boolean"],
        "max_interaction_features": [at_least(0)], "max_interactions": [at_least(0)], "interpret_n_grid": [at_least(1)],
        "interpret_ref_size": [at_least(1)], "random_state": ["random_state"], "name": NAME, "backend": [str],
        "fit_method": [str], "solver": [str], "gbdt_params": [None, dict], "spectral_params": [None, dict],
        "tree_depths": [None, SequenceOf(at_least(1))],
    }

    @checks_dataset
    def interpret(self, dataset):
        """Functional-ANOVA effects of the fitted fused predictor over the training rows.

        Computes the main-effect curves and the interaction surfaces of the pairs that the
        spectral channel's ARD relevance ranks highest, and returns the functional-ANOVA view
        bound to this model and `dataset`, which keeps them (`_FusedEffects`): nothing is
        written onto the model, so two interpretations never change each other's answers. The
        model's `predict_main_effect`, `predict_interaction` and `predict_effect` read the
        latest interpretation of its current fit.
        """
        from vantor.utils.progress_bars import tqdm

        from vantor.testsuite.interpret.fanova.base import InterpretFANOVA

        names = list(dataset.feature_names)
        d = len(names)
        X_ref = np.asarray(dataset.get_X_y_data(dataset="train")[0], dtype=np.float64)
        if self.interpret_ref_size is not None and X_ref.shape[0] > self.interpret_ref_size:
            rng = np.random.default_rng(self.random_state)
            rows = np.sort(rng.choice(X_ref.shape[0], size=int(self.interpret_ref_size), replace=False))
            X_ref = X_ref[rows]
        interpreter = GridInterpreter(_FusedEffectAdapter(self.estimator_), X_ref, self.estimator_,
                                      feature_names=names)

        imp = np.asarray(interpreter.feature_importance(normalize=False), dtype=float)
        pool = [int(j) for j in np.argsort(imp, kind="stable")[::-1]]
        if self.max_interaction_features is not None:
            pool = pool[: self.max_interaction_features]
        pairs = [(pool[a], pool[b]) for a in range(len(pool)) for b in range(a + 1, len(pool))]
        if self.max_interactions is not None:
            pairs = pairs[: self.max_interactions]
        ngi = max(8, self.interpret_n_grid // 2)

        bar = tqdm(total=d + len(pairs), desc="fuseKernel effects", leave=False)
        try:
            main = {}
            for j in range(d):
                grid, effect = interpreter.main_effect(j, X_ref, n_grid=self.interpret_n_grid)
                main[j] = (np.asarray(grid, dtype=float), np.asarray(effect, dtype=float))
                bar.update()
            surfaces = {}
            records = {}
            for idx, (j, k) in enumerate(pairs):
                gj, gk, surface = interpreter.interaction_effect(j, k, X_ref, n_grid=ngi)
                surfaces[idx] = (j, k, np.asarray(gj, dtype=float), np.asarray(gk, dtype=float),
                                 np.asarray(surface, dtype=float))
                records[f"{names[j]} & {names[k]}"] = {"fidx": (j, k), "interaction_idx": idx}
                bar.update()
        finally:
            bar.close()
        effects = _FusedEffects(main, surfaces, {"main_effect": {names[j]: {"fidx": (j,)} for j in range(d)},
                                                 "interaction": records},
                                float(np.mean(interpreter._response_batched(X_ref, _BATCH))))
        _LATEST[self] = (stamp_of(self), effects)
        return InterpretFANOVA(model=self, dataset=dataset, export=effects)

    def _latest_effects(self):
        """The curves of the latest interpretation of the current fit."""
        state = vars(self)
        if "_eff_main_" in state:  # a model file written when the curves were kept on the model
            return _FusedEffects(state["_eff_main_"], state.get("_eff_inter_", {}),
                                 state.get("vantor_effects_", {}), state.get("vantor_intercept_"))
        stamp, effects = _LATEST.get(self, (None, None))
        if effects is None or stamp != stamp_of(self):
            raise ValueError(f"The model {self.name!r} has no effects of its current fit: interpret it first "
                             "(model.interpret(dataset), or a test suite's interpret_effects).")
        return effects

    @thread_bound
    @checks_rows
    def predict_main_effect(self, X):
        """Main effects of the latest interpretation at the rows of X, one column per feature, ends held."""
        return self._latest_effects().predict_main_effect(X)

    @thread_bound
    @checks_rows
    def predict_interaction(self, X):
        """Interaction surfaces of the latest interpretation at the rows of X, one column per stored pair."""
        return self._latest_effects().predict_interaction(X)

    @thread_bound
    @checks_rows
    def predict_effect(self, fidx, X):
        """One effect of the latest interpretation at the rows of X: a feature index, or a pair in
        either order. A pair that was not stored gives zeros."""
        return self._latest_effects().predict_effect(fidx, X)

    @thread_bound
    @checks_rows
    def channel_contributions(self, X):
        """Split each prediction into one additive term per kernel channel plus the intercept."""
        contributions, intercept = _fk_channel_contributions(self.estimator_, np.asarray(X, dtype=np.float64))
        names = list(contributions)
        values = [float(np.mean(np.abs(contributions[c]))) for c in names]
        table = (pd.DataFrame({"Channel": names, "MeanAbsContribution": values})
                 .sort_values("MeanAbsContribution", ascending=False, kind="stable").reset_index(drop=True))
        options = _rendered_bars(names, values, "horizontal", "fuseKernel channel contributions",
                                 xaxis="Mean |contribution|")
        return ValidationResult(key="fusekernel_channel_contributions", model=self.name, inputs=None,
                                value={"contributions": contributions, "intercept": intercept},
                                table=table, options=options)

    def _require_fitted(self):
        if getattr(self, "estimator_", None) is None:
            raise RuntimeError("fit the model before calling this method.")

    @checks_dataset
    def diagnose_weak_clusters(self, dataset, n_clusters=5, **kw):
        """Per-cluster headline metric on the engine's spectral clusters and the weakest cluster.

        The task is the model's own (regression, or binary/multiclass by the class count)
        unless a `task` keyword is given; further keywords reach the engine's diagnosis.
        """
        from vantor.models.fusekernel._impl.diagnostics import _primary

        self._require_fitted()
        X_train, y_train, _ = dataset.get_X_y_data(dataset="train")
        X_test, y_test, _ = dataset.get_X_y_data(dataset="test")
        X_train = np.asarray(X_train, dtype=np.float64)
        X_test = np.asarray(X_test, dtype=np.float64)
        y_train = np.asarray(y_train).ravel()
        y_test = np.asarray(y_test).ravel()
        kw.setdefault("task", self._diagnosis_task())
        res = self.estimator_.diagnose(X_train, y_train, X_test, y_test, n_clusters=n_clusters, **kw)
        metric = _primary(res.task)[0]
        per = res.table[res.table["cluster"].astype(str) != "ALL"]
        column = f"test_{metric}" if f"test_{metric}" in per.columns else f"train_{metric}"
        clusters = [str(c) for c in per["cluster"]]
        scores = [float(s) for s in pd.to_numeric(per[column], errors="coerce")]

        feature_names = getattr(dataset, "feature_names", None)
        feature_names = list(feature_names) if feature_names is not None else list(range(X_train.shape[1]))
        profile = pd.DataFrame(X_train, columns=feature_names)
        profile["cluster"] = np.asarray(res.labels_train)
        cluster_feature_means = profile.groupby("cluster").mean().sort_index()
        weak_cluster_id = int(res.worst_clusters(k=1).iloc[0]["cluster"])
        overall = profile[feature_names].mean()
        signature = (cluster_feature_means.loc[weak_cluster_id] - overall).sort_values()
        signature = signature.to_frame(name="weak_minus_overall")

        options = _rendered_bars(clusters, scores, "vertical", f"FuseKernel per-cluster {column}",
                                 xaxis="cluster", yaxis=metric)
        value = {"labels_train": res.labels_train, "labels_test": res.labels_test,
                 "embedding_train": res.embedding_train, "embedding_test": res.embedding_test,
                 "worst_clusters": res.worst_clusters(k=min(3, n_clusters)),
                 "weak_cluster_id": weak_cluster_id, "cluster_feature_means": cluster_feature_means,
                 "weak_cluster_signature": signature}
        return ValidationResult(key="fusekernel_diagnose_weak_clusters", model=self.name,
                                inputs={"n_clusters": n_clusters, "metric": metric}, value=value,
                                table=res.table, options=options)

    _SOLVERS = ("auto", "lanczos", "matfree", "nystrom")

    def _build_config(self, task):
        if self.solver is not None and self.solver not in self._SOLVERS:
            raise ValueError(f"solver must be one of {self._SOLVERS}, got {self.solver!r}")
        spectral = dict(self.spectral_params) if self.spectral_params else {}
        if self.solver is not None:
            spectral.setdefault("solver", self.solver)
        return FuseConfig(task=task, backend=self.backend, gbdt_params=self.gbdt_params,
                          use_xgb=self.use_xgb, use_rbf=self.use_rbf, use_spectral=self.use_spectral,
                          tree_depths=self.tree_depths, spectral_params=spectral or None,
                          fit_method=self.fit_method, residual_nw=self.residual_nw, seed=self.random_state)

    # -- shared by the two wrappers ------------------------------------------------------------
    def __sklearn_is_fitted__(self):
        return getattr(self, "estimator_", None) is not None

    def _engine(self):
        engine = getattr(self, "estimator_", None)
        if engine is None:
            raise NotFittedError(f"{self.name} is not fitted yet; call fit before using this model.")
        return engine

    def _keep_settings(self, settings):
        # Stored unchanged under their own names, as scikit-learn's parameter protocol expects;
        # nothing is checked before `fit`.
        for key, value in settings.items():
            if key not in ("self", "name", "__class__"):
                setattr(self, key, value)

    def _rows(self, X):
        # Checked before the engine sees it: a width XGBoost was not fitted on aborts the process.
        return np.asarray(self._validate_predict_inputs(X), dtype=np.float64)


class VtFuseKernelRegressor(_FuseKernelInterpretMixin, BoundRegressorMixin, ModelBaseRegressor):
    """Fused kernel-ridge regressor with Gaussian-process prediction intervals.

    Inputs are refused with NaN or infinite values, and predictions with another width than the fit's.

    `save` and `load` pickle the wrapper with its engine; loading runs code from the file, so
    load only files you wrote or trust.
    """

    _default_name = "FuseKernel"

    def __init__(self, name=None, use_xgb=True, use_rbf=False, use_spectral=True, tree_depths=None,
                 spectral_params=None, fit_method="grid", solver="nystrom", backend="xgboost",
                 gbdt_params=None, residual_nw=False, max_interaction_features=6, max_interactions=10,
                 interpret_n_grid=30, interpret_ref_size=1000, random_state=0):
        self.name = name
        self._keep_settings(locals())

    @thread_bound
    @torch_on_one_thread
    def fit(self, X, y, sample_weight=None, feature_names=None):
        """Fit a new engine on X and y; weights are checked but the engine trains unweighted."""
        X_valid, y_valid, weights = self._validate_fit_inputs(X, y, sample_weight)
        warn_unused_weights(self, sample_weight, weights, "(the fused-kernel engine) trains unweighted")
        self.feature_names_ = _names(X_valid, feature_names)
        config = self._build_config("regression")
        X_valid = np.asarray(X_valid, dtype=np.float64)
        self.estimator_ = FuseKernelModel(config).fit(X_valid, y_valid, keep_first=FIT_CHECK_ROWS)
        self.__dict__["_fit_check_rows"] = X_valid[:FIT_CHECK_ROWS]
        return self

    def _fit_check_predict(self):
        # The fit's finite check predicts the fit's first rows, each a support or a query row
        # whose fused block to the support rows the fit built already: the prediction is read
        # from those blocks (`keep_first`) where it would build them again, the forest's leaves
        # and the spectral embedding of the rows (most of the check's time). Other rows, and a
        # fit that kept no blocks, take the public prediction.
        rows = self.__dict__.pop("_fit_check_rows", None)
        engine = self.estimator_
        blocks = vars(engine).pop("first_blocks_", None)
        if (rows is None or blocks is None or type(self).predict is not ModelBaseRegressor.predict
                or not fast_path_applies(self, FIRST_BLOCKS, "_predict")):
            return None
        from vantor.models.fusekernel._impl.general import mean_of_block

        return first_rows_prediction(self, rows, lambda X: refuse_beyond_float32(self, X, mean_of_block(engine, blocks)))

    @does_the_work_of(FIRST_BLOCKS)
    def _predict(self, X):
        return self._engine().predict(np.asarray(X, dtype=np.float64))

    @thread_bound
    @checks_rows
    def calibrate_interval(self, X, y, alpha=0.1, max_depth=5):
        """Calibrate the interval on labelled rows: split-conformal on the engine's spread.

        Each row scores |y - mean| / sd by the engine's predictive mean and standard deviation;
        the interval becomes mean -/+ q * sd with q the conformal threshold of those scores at
        miscoverage `alpha`, so new rows like these fall inside it with probability at least
        1 - alpha. `max_depth` is unused (no quantile models are fitted).
        """
        from vantor.models.base import _finite_targets, _one_target_per_row
        from vantor.utils.conformal import conformal_quantile

        _finite_targets(y)
        mean, sd = self._mean_and_spread(X)
        _one_target_per_row(mean, y)
        gap = np.abs(np.asarray(y, dtype=float).ravel() - mean)
        scores = np.divide(gap, sd, out=np.where(gap > 0, np.inf, 0.0), where=sd > 0)
        threshold = conformal_quantile(scores, alpha)
        # A model file written before kept the level alone (`_gp_alpha_`): its interval is the
        # engine's at that level, uncalibrated.
        vars(self).pop("_gp_alpha_", None)
        self.calibration_qval_ = threshold

    def _mean_and_spread(self, X):
        mean, variance = self._engine().predict_dist(self._rows(X))
        return np.asarray(mean, dtype=float).ravel(), np.sqrt(np.maximum(np.asarray(variance, dtype=float).ravel(), 0))

    @thread_bound
    def predict_interval(self, X):
        """Lower and upper bounds per row, an (n, 2) array: the calibrated interval once
        `calibrate_interval` has run, else the engine's Gaussian-process interval at 90 %
        (not calibrated on any rows)."""
        from scipy.stats import norm

        mean, sd = self._mean_and_spread(X)
        threshold = getattr(self, "calibration_qval_", None)
        alpha = getattr(self, "_gp_alpha_", None)
        if threshold is None or alpha is not None:
            threshold = float(norm.ppf(1 - (0.1 if alpha is None else alpha) / 2))
        half = threshold * sd
        return np.column_stack([mean - half, mean + half])

    @thread_bound
    def predict_dist(self, X):
        """The engine's predictive (mean, variance), in target units."""
        return self._engine().predict_dist(self._rows(X))

    def _diagnosis_task(self):
        return "regression"


class VtFuseKernelClassifier(_FuseKernelInterpretMixin, BoundClassifierMixin, ModelBaseClassifier):
    """Fused kernel-ridge classifier with the engine's temperature-calibrated probabilities.

    A calibrator `calibrate_proba` sets is applied to those probabilities, as every family's
    is. `save` and `load` pickle the wrapper with its engine; loading runs code from the file,
    so load only files you wrote or trust. `decision_function` is the contract's log-odds of
    the second class.
    """

    _default_name = "FuseKernel-Cls"
    # The classifier's engine has no residual Nadaraya-Watson step.
    residual_nw = False

    # The classifier has no residual smoother.
    _parameter_constraints = {key: value for key, value in _FuseKernelInterpretMixin._parameter_constraints.items()
                              if key != "residual_nw"}

    def __init__(self, name=None, use_xgb=True, use_rbf=False, use_spectral=True, tree_depths=None,
                 spectral_params=None, fit_method="grid", solver="nystrom", backend="xgboost",
                 gbdt_params=None, max_interaction_features=6, max_interactions=10, interpret_n_grid=30,
                 interpret_ref_size=1000, random_state=0):
        self.name = name
        self._keep_settings(locals())

    @thread_bound
    @torch_on_one_thread
    def fit(self, X, y, sample_weight=None, feature_names=None):
        """Fit a new engine on X and the labels themselves (any type, text included)."""
        y_raw = np.asarray(y).ravel()
        X_valid, _, weights = self._validate_fit_inputs(X, y, sample_weight)
        warn_unused_weights(self, sample_weight, weights, "(the fused-kernel engine) trains unweighted")
        self.feature_names_ = _names(X_valid, feature_names)
        config = self._build_config("classification")
        self.estimator_ = FuseKernelModel(config).fit(np.asarray(X_valid, dtype=np.float64), y_raw)
        return self

    @thread_bound
    def predict_proba(self, X, calibration=True):
        """Engine probabilities, one column per sorted class, the second class's through the
        calibrator `calibrate_proba` set unless `calibration` is False."""
        raw = self._engine().predict_proba(self._rows(X))
        return self._calibrated(raw) if calibration else raw

    def _predict_proba(self, X):
        return self._engine().predict_proba(np.asarray(X, dtype=np.float64))

    @thread_bound
    def predict(self, X, calibration=True):
        """The most probable training label of each row, by the calibrated probabilities unless
        `calibration` is False (the first class on a tie)."""
        if calibration and getattr(self, "calibrator_", None) is not None:
            return ModelBaseClassifier.predict(self, X, calibration=True)
        return self._engine().predict(self._rows(X))

    def _predict(self, X):
        return self.predict(X)

    def _diagnosis_task(self):
        return "binary" if len(self.classes_) == 2 else "multiclass"


def _names(X, feature_names):
    if feature_names is None:
        return [f"x{i}" for i in range(np.shape(X)[1])]
    return list(feature_names)
