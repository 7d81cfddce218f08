"""Interpreter of linear models: every functional-ANOVA view plus coefficients."""

import numpy as np

from vantor.testsuite.interpret.fanova.base import InterpretFANOVA
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.testsuite.interpret.fanova.local_linear_fi import LocalLinearFeatureImportance
from vantor.testsuite.interpret.linear_model.linear_coefs import LinearCoefficients
from vantor.utils.constants import CATEGORICAL


class InterpretLinearModel(InterpretFANOVA, LinearCoefficients, LocalLinearFeatureImportance):
    def __init__(self, dataset, model, export=None):
        super().__init__(dataset=dataset, model=model, export=export)

    def _extract_coefficients(self, feature_values):
        pieces = []
        for record in self.export.vantor_effects_[EFFECT_NAME[1]].values():
            coefs = np.ravel(record["coefs"])
            if record["type"] == CATEGORICAL:
                held = feature_values[record["fidx"][0]]
                matches = [k for k, category in enumerate(record["categories"]) if category == held]
                # A category unseen in training is encoded as all zeros: it adds nothing.
                pieces.append(coefs[matches] if matches else np.zeros(1))
            else:
                pieces.append(coefs[:1])
        return np.concatenate(pieces) if pieces else np.zeros(0)

    def calculate_local_linear_fi(self, X):
        """Extract the local linear explanation of a given sample."""
        feature_names, feature_scores, prediction = self.calculate_local_fi(X)
        return feature_names, feature_scores, self._extract_coefficients(X), prediction
