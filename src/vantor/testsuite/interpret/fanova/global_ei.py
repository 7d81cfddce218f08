"""Global effect importance view."""

from abc import abstractmethod

from vantor.testsuite.interpret.fanova.global_fi import global_importance_result, importance_chart


class GlobalEffectImportance:
    @abstractmethod
    def calculate_ei(self, X):
        """Return (effect names, importances) over the rows of `X`; supplied by the interpreter."""

    def run_ei(self, dataset="test"):
        """Global effect importance: each main effect's and interaction's share of the variance.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The rows the importance is measured on.

        Returns
        -------
        ValidationResult
            key "interpret_ei"; value {"Name", "Importance"} and the same table; options a
            horizontal bar chart, the most important effect on top.
        """
        return global_importance_result(self, dataset, self.calculate_ei, "Importance", self._visualize_ei)

    @staticmethod
    def _visualize_ei(feature_names, feature_importance):
        return importance_chart(feature_names, feature_importance, "Effect Importance")
