"""Global feature importance view."""

from abc import abstractmethod

import lumeplot
import numpy as np

from vantor.testsuite.interpret.fanova._views import ascending_magnitude, view_result


def importance_chart(names, importance, title):
    """Horizontal bars of `importance`, the largest magnitude last (top of the chart)."""
    order = ascending_magnitude(importance)
    figure = lumeplot.barplot(
        x=np.asarray(names)[order], y=np.asarray(importance)[order], orient="horizontal"
    )
    figure.set_title(title)
    figure.set_xaxis(axis_name="Importance")
    figure.set_tooltip(precision=4)
    return figure.render()


def global_importance_result(host, dataset, calculate, score_key, chart):
    X = host.dataset.get_X_y_data(dataset=dataset)[0]
    names, importance = calculate(X)
    value = {"Name": names, score_key: importance}
    return view_result(host, "interpret_ei", {"dataset": dataset}, value, chart(names, importance))


class GlobalFeatureImportance:
    @abstractmethod
    def calculate_fi(self, X):
        """Return (feature names, importances) over the rows of `X`; supplied by the interpreter."""

    def run_fi(self, dataset="test"):
        """Global feature importance: each feature's share of the variance of the model's effects.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The rows the importance is measured on.

        Returns
        -------
        ValidationResult
            key "interpret_ei"; value {"Name", "Score"} and the same table; options a
            horizontal bar chart, the most important feature on top.
        """
        return global_importance_result(self, dataset, self.calculate_fi, "Score", self._visualize_fi)

    @staticmethod
    def _visualize_fi(feature_names, feature_importance):
        return importance_chart(feature_names, feature_importance, "Feature Importance")
