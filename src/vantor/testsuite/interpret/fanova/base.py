"""The functional-ANOVA interpreter: a model's exported effects evaluated on a feature matrix."""

import numpy as np

from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.global_effects import GlobalEffects
from vantor.testsuite.interpret.fanova.global_ei import GlobalEffectImportance
from vantor.testsuite.interpret.fanova.global_fi import GlobalFeatureImportance
from vantor.testsuite.interpret.fanova.local_ei import LocalEffectImportance
from vantor.testsuite.interpret.fanova.local_fi import LocalFeatureImportance
from vantor.utils.constants import CLASSIFICATION

MAIN_EFFECT = EFFECT_NAME[1]
INTERACTION = EFFECT_NAME[2]


def _variance_shares(columns):
    """Population variance of each column over the rows, as shares of their total (zeros if none)."""
    variance = np.var(columns, axis=0)
    total = np.sum(variance)
    if total > 0:
        return variance / total
    return np.zeros(columns.shape[1])


def _uncalibrated_proba(model, X):
    from vantor.models.base import ModelBaseClassifier

    if isinstance(model, ModelBaseClassifier):
        proba = ModelBaseClassifier.predict_proba(model, X, calibration=False)
    else:
        proba = model.predict_proba(X)
    return np.asarray(proba, dtype=float)[:, 1]


def _library_margin(model, X):
    """The wrapped library model's own log-odds of `X`, None where the wrapper holds none."""
    estimator = getattr(model, "estimator", None)
    name = type(model).__name__
    if estimator is None or not hasattr(model, "_validate_predict_inputs"):
        return None
    if name.startswith("VtXGB"):
        return estimator.predict(model._validate_predict_inputs(X), output_margin=True)
    if name.startswith("VtLGBM"):
        return estimator.predict(model._validate_predict_inputs(X), raw_score=True)
    if name.startswith("VtCatBoost"):
        return estimator.predict(model._validate_predict_inputs(X), prediction_type="RawFormulaVal")
    if name.startswith("VtGradientBoosting"):
        return estimator.decision_function(model._validate_predict_inputs(X))
    return None


def model_log_odds(model, X):
    """The log-odds of a two-class model's second class per row of `X`, before any calibration:
    the model's own score where it keeps one (its `_decision_function`, or the wrapped library
    model's margin), so a sure row keeps its size; else those of its probability."""
    hook = getattr(model, "_decision_function", None)
    if hook is not None and hasattr(model, "_validate_predict_inputs"):
        score = hook(model._validate_predict_inputs(X))
    else:
        score = _library_margin(model, X)
    if score is not None:
        return np.asarray(score, dtype=float).ravel()
    p = np.clip(_uncalibrated_proba(model, X), np.finfo(float).tiny, 1 - np.finfo(float).epsneg)
    return np.log(p) - np.log1p(-p)


class EffectExport:
    """The effects an interpretation reads, kept by the interpretation and never written onto
    the model: two suites of one model on two data sets each keep their own.

    Holds the export's three names (`vantor_effects_`, `vantor_intercept_`, `predict_effect`)
    and any other record of the export (`extra`).
    """

    def __init__(self, effects, intercept, predict_effect, **extra):
        self.vantor_effects_ = effects
        self.vantor_intercept_ = intercept
        self.predict_effect = predict_effect
        vars(self).update(extra)

    def write_onto(self, model):
        """Set the export's attributes on `model` together (a model's own export at its fit)."""
        vars(model).update(vars(self))


class InterpretFANOVA(
    GlobalFeatureImportance, LocalFeatureImportance, GlobalEffectImportance, LocalEffectImportance, GlobalEffects
):
    """The views of a model's effects on a data set; `export` holds the effects they read (the
    model's own export when None)."""

    def __init__(self, dataset, model, export=None):
        self.dataset = dataset
        self.model = model
        self.export = model if export is None else export

    def _group(self, key):
        return self.export.vantor_effects_.get(key, {})

    def predict_main_effect(self, X):
        main = np.zeros((X.shape[0], self.dataset.n_features), dtype=np.float64)
        for record in self._group(MAIN_EFFECT).values():
            main[:, record["fidx"][0]] = self.export.predict_effect(fidx=record["fidx"], X=X)
        return main

    def predict_interaction(self, X):
        columns = [
            np.reshape(self.export.predict_effect(fidx=record["fidx"], X=X), (-1, 1))
            for record in self._group(INTERACTION).values()
        ]
        return np.hstack([np.zeros((X.shape[0], 0))] + columns)

    def _feature_scores(self, X):
        """Main effects plus half of every interaction that involves the feature."""
        main = self.predict_main_effect(X)
        interactions = self.predict_interaction(X)
        pairs = [record["fidx"] for record in self._group(INTERACTION).values()]
        if not pairs:
            return main
        involves = np.zeros((len(pairs), main.shape[1]))
        for k, pair in enumerate(pairs):
            involves[k, list(pair)] = 1.0
        return main + 0.5 * interactions @ involves

    def calculate_fi(self, X):
        feature_names = np.array(self.dataset.feature_names, dtype=str)
        return feature_names, _variance_shares(self._feature_scores(X))

    def calculate_ei(self, X):
        effects = np.hstack([self.predict_main_effect(X), self.predict_interaction(X)])
        effect_names = np.array(list(self.dataset.feature_names) + list(self._group(INTERACTION)), dtype=str)
        return effect_names, _variance_shares(effects)

    def effect_scale(self):
        """The scale the effects add up to: "prediction" for a regressor; for a classifier the
        export's `output_kind` ("probability" or "log-odds"), log-odds where it names none."""
        if self.dataset.task_type != CLASSIFICATION:
            return "prediction"
        return getattr(self.export, "output_kind", "log-odds")

    def effect_output(self, X):
        """(scale, the model's output on it per row of `X`, whether a calibration stands
        between it and the model's probabilities): what intercept and effects add up to."""
        scale = self.effect_scale()
        if scale == "prediction":
            return scale, np.asarray(self.model.predict(X), dtype=float).ravel(), False
        calibrated = getattr(self.model, "calibrator_", None) is not None
        if scale == "probability":
            return scale, _uncalibrated_proba(self.model, X), calibrated
        return scale, model_log_odds(self.model, X), calibrated

    def local_scale(self, X, prediction, contributions):
        """A classifier's effects add up to its probability or to its log-odds, by the model."""
        if self.dataset.task_type != CLASSIFICATION or getattr(self.export, "vantor_intercept_", None) is None:
            return None
        scale, _, calibrated = self.effect_output(X)
        return f"Bars on the {scale} scale" + (", before calibration" if calibrated else "")

    def _predict(self, X):
        if self.dataset.task_type == CLASSIFICATION:
            return self.model.predict_proba(X)[:, 1]
        return self.model.predict(X)

    def calculate_local_ei(self, X):
        prediction = self._predict(X)
        intercept = np.full((X.shape[0], 1), self.export.vantor_intercept_, dtype=float)
        effect_scores = np.hstack([intercept, self.predict_main_effect(X), self.predict_interaction(X)]).ravel()
        pairs = [record["fidx"] for record in self._group(INTERACTION).values()]
        row = X[0]
        effect_names = ["Intercept"] + list(self.dataset.feature_names) + list(self._group(INTERACTION))
        effect_values = (
            [""]
            + [str(np.round(value, 4)) for value in row]
            + [str(np.round(row[i], 4)) + " & " + str(np.round(row[j], 4)) for i, j in pairs]
        )
        return np.array(effect_names, dtype=str), np.array(effect_values, dtype=str), effect_scores, prediction

    def calculate_local_fi(self, X):
        X = np.reshape(X, (1, -1))
        prediction = self._predict(X)
        feature_names = np.array(self.dataset.feature_names, dtype=str)
        return feature_names, self._feature_scores(X).ravel(), prediction

    def get_main_effects(self):
        """Return the list of main effects.

        Only available for FANOVA models.

        Returns
        -------
        list
            The list of main effects.
        """
        return list(self.export.vantor_effects_.get(MAIN_EFFECT, {}))

    def get_interactions(self):
        """Return the list of pairwise interactions.

        Only available for FANOVA models.

        Returns
        -------
        list
            The list of 2-way interactions.
        """
        return list(self.export.vantor_effects_.get(INTERACTION, {}))
