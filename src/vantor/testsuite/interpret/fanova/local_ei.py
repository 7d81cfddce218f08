"""Local effect importance view: one sample's decomposition into intercept and effects."""

from abc import abstractmethod

import numpy as np

from vantor.testsuite.interpret.fanova._views import output_scale, unexplained
from vantor.testsuite.interpret.fanova.local_fi import local_chart, local_result
from vantor.utils.constants import CLASSIFICATION
from vantor.utils.helper import call_inputs


class LocalEffectImportance:
    @abstractmethod
    def calculate_local_ei(self, X):
        """Return (effect names, effect values, effect scores, prediction) of a one-row `X`."""

    def run_local_ei(self, dataset="test", sample_index=0):
        """The intercept and every effect of the model at one sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The split the sample comes from.
        sample_index : int, default 0
            Position of the sample in the split; negative positions count from the end.

        Returns
        -------
        ValidationResult
            key "interpret_local_ei"; value {"Name", "Importance", "Values"} and the same
            table; options a horizontal bar chart titled with the prediction and the target.
            A classifier's title names what the bars add up to (its probability or its
            log-odds, and the latter's value). Where the bars leave part of the output out
            (effects that approximate the model), a last row "Unexplained" holds that part and
            the title says so.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, values, scores, prediction = self.calculate_local_ei(X[[sample_index]])
        classification = getattr(self.dataset, "task_type", None) == CLASSIFICATION
        scale, output = output_scale(classification, prediction, float(np.sum(scores)))
        left = unexplained(output, float(np.sum(scores)))
        notes = []
        if classification:
            notes.append(f"Bars add up to the {scale}" + ("" if scale == "probability" else " %0.4f" % output))
        if left:
            names, values = np.append(names, "Unexplained"), np.append(values, "")
            scores = np.append(scores, left)
            notes.append("Unexplained: %0.4f" % left)
        return local_result(
            self, "interpret_local_ei", inputs, names, scores, values, y[sample_index], prediction, self._visualize_local_ei,
            scale=" | ".join(notes) or None,
        )

    @staticmethod
    def _visualize_local_ei(names, values, scores, target, prediction, scale=None):
        return local_chart(names, values, scores, target, prediction, scale)
