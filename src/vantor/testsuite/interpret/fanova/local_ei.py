"""Local effect importance view: one sample's decomposition into intercept and effects."""

from abc import abstractmethod

import numpy as np

from vantor.testsuite.interpret.fanova._views import scale_note, unexplained
from vantor.testsuite.interpret.fanova.local_fi import local_chart, local_result
from vantor.utils.constants import CLASSIFICATION
from vantor.utils.helper import call_inputs


class LocalEffectImportance:
    @abstractmethod
    def calculate_local_ei(self, X):
        """Return (effect names, effect values, effect scores, prediction) of a one-row `X`."""

    @abstractmethod
    def effect_output(self, X):
        """Return (scale, output per row, calibrated) that the effects of `X` add up to."""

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
            A classifier's title names what the bars add up to, by the kind of output the
            model's effects are of: its probability, or its own log-odds and their value (of
            the score before calibration where the model is calibrated, which the title says).
            Where the bars leave part of that output out (effects that approximate the
            model), a last row "Unexplained" holds that part and the title says so.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, values, scores, prediction = self.calculate_local_ei(X[[sample_index]])
        scale, output, calibrated = self.effect_output(X[[sample_index]])
        output = float(output[0])
        left = unexplained(output, float(np.sum(scores)))
        notes = []
        if getattr(self.dataset, "task_type", None) == CLASSIFICATION:
            notes.append(scale_note(scale, output, calibrated))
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
