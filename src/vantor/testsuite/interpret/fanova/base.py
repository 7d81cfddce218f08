"""The functional-ANOVA interpreter: a model's exported effects evaluated on a feature matrix."""

import numpy as np

from vantor.testsuite.interpret.fanova._views import output_scale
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

    def local_scale(self, X, prediction, contributions):
        """A classifier's effects add up to its probability or to its log-odds, by the model."""
        if self.dataset.task_type != CLASSIFICATION:
            return None
        intercept = getattr(self.export, "vantor_intercept_", None)
        if intercept is None:
            return None
        return output_scale(True, prediction, float(np.ravel(intercept)[0]) + float(contributions))[0]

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
