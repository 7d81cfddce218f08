"""Parallel-coordinate view of the coefficients of the local linear models."""

import lumeplot
import numpy as np

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class LLMParallelCoordinate:
    def run_llm_pc(self, dataset="test"):
        """One line per local linear model across the features, most important feature first.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"

        Returns
        -------
        ValidationResult
            key "llm_pc"; value {"Names", "Bias & Weights", "STD_DEV", "Importance"}; options
            None when no model has two rows of varying response in the split.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        stats = self.get_llm_statistics(X, y)
        all_bias_weight, ystd_llms = stats[1], stats[5]
        feature_names, feature_importance = self.calculate_fi(X)
        value = {
            "Names": feature_names,
            "Bias & Weights": all_bias_weight,
            "STD_DEV": ystd_llms,
            "Importance": feature_importance,
        }
        options = self._visualize_llm_pc(
            feature_names=feature_names,
            all_bias_weight=all_bias_weight,
            feature_importance=feature_importance,
            ystd_llms=ystd_llms,
        )
        return ValidationResult(
            key="llm_pc", data=self.dataset.name, model=self.model.name, inputs=inputs, value=value, options=options
        )

    @staticmethod
    def _visualize_llm_pc(feature_names, all_bias_weight, feature_importance, ystd_llms):
        # NaN fails the comparison, so models with fewer than two rows are left out too.
        drawn = np.flatnonzero(np.asarray(ystd_llms, dtype=float) > 0)
        if len(drawn) == 0:
            return None
        order = np.argsort(feature_importance)[::-1]
        names = np.asarray(feature_names)[order]
        coefs = np.asarray(all_bias_weight)[drawn][:, 1:][:, order]
        p = len(order)
        figure = lumeplot.lineplot(
            x=np.tile(names, len(drawn)), y=coefs.ravel(), label=np.repeat(np.arange(len(drawn)), p)
        )
        figure.set_title("Parallel Coordinate Plot of LLM Coefficients", fontsize=15)
        return figure.render()
