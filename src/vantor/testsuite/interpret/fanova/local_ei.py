"""Local effect importance view: one sample's decomposition into intercept and effects."""

from abc import abstractmethod

from vantor.testsuite.interpret.fanova.local_fi import local_chart, local_result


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
        """
        inputs = {"dataset": dataset, "sample_index": sample_index}
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        names, values, scores, prediction = self.calculate_local_ei(X[[sample_index]])
        return local_result(
            self, "interpret_local_ei", inputs, names, scores, values, y[sample_index], prediction, self._visualize_local_ei
        )

    @staticmethod
    def _visualize_local_ei(names, values, scores, target, prediction):
        return local_chart(names, values, scores, target, prediction)
