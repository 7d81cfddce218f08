"""The material of a distribution view of the local linear models' coefficients."""

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class LLMViolin:
    def run_llm_violin(self, dataset="test"):
        """Coefficients, row counts and feature importance of every registered model; no chart.

        Returns
        -------
        ValidationResult
            key "llm_violin"; value {"feature_names", "all_bias_weight", "count_llms",
            "feature_importance"}; options None.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        count_llms = self.get_llm_statistics(X, y)[3]
        feature_names, feature_importance = self.calculate_fi(X)
        # Read last, so that it covers the models the split has just added.
        all_bias_weight = self.get_all_bias_weight()
        value = {
            "feature_names": feature_names,
            "all_bias_weight": all_bias_weight,
            "count_llms": count_llms,
            "feature_importance": feature_importance,
        }
        return ValidationResult(
            key="llm_violin", data=self.dataset.name, model=self.model.name, inputs=inputs, value=value
        )
