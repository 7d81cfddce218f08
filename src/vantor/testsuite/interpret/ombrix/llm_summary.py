"""Summary table of the local linear models on a split."""

from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class LLMSummary:
    def run_llm_summary(self, dataset="test"):
        """Per-model row count, response mean and spread, and local against global score.

        Returns
        -------
        ValidationResult
            key "llm_summary"; table the summary, one row per model with rows in the split.
        """
        inputs = call_inputs()
        X, y, sample_weight = self.dataset.get_X_y_data(dataset=dataset)
        table = self.summarize(X, y, sample_weight)
        return ValidationResult(
            key="llm_summary", data=self.dataset.name, model=self.model.name, inputs=inputs, table=table
        )
