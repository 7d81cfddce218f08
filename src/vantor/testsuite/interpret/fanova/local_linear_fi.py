"""Local linear view: one sample explained by the coefficients of its local linear model."""

from abc import abstractmethod

import lumeplot
import numpy as np

from vantor.testsuite.interpret.fanova._views import ascending_magnitude, local_title, view_result
from vantor.utils.metrics import binary_target
from vantor.utils.constants import CLASSIFICATION
from vantor.utils.helper import call_inputs


def _distances(X, row, centered):
    """What each coefficient multiplies: the row's value, less the split's mean when centred.

    A column of text (a categorical feature held as labels) enters as the indicator of the
    row's category: 1, less the share of the split's rows in that category when centred.
    """
    X = np.asarray(X)
    if X.dtype != object:
        return row - (np.mean(X, axis=0) if centered else 0)
    distances = np.empty(len(row))
    for j, held in enumerate(row):
        column = X[:, j]
        if isinstance(held, str):
            distances[j] = 1.0 - (np.mean(column == held) if centered else 0.0)
        else:
            distances[j] = float(held) - (np.mean(column.astype(float)) if centered else 0.0)
    return distances


class LocalLinearFeatureImportance:
    @abstractmethod
    def calculate_local_linear_fi(self, X):
        """Return (feature names, scores, local coefficients, prediction) of one row."""

    def run_local_linear_fi(self, dataset: str = "test", sample_index: int = 0, centered: bool = True):
        """Explain one sample by the coefficients of the model's linear form at that sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The split the sample comes from; its column means centre the contributions.
        sample_index : int, default 0
            Position of the sample in the split; negative positions count from the end.
        centered : bool, default True
            Measure each feature's contribution from the split's mean of that feature:
            coefficient * (value - mean); with False, coefficient * value.

        Returns
        -------
        ValidationResult
            key "interpret_local_linear_fi"; value {"Name": feature names, "Importance":
            contributions, "Values": the sample's values, "Coefficients": local coefficients}
            and the same table; options a horizontal bar-stem chart with the importance along
            the horizontal axis and the feature names on the vertical axis, each stem showing
            its feature's coefficient.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        row, target = X[sample_index], y[sample_index]
        if self.dataset.task_type == CLASSIFICATION and not isinstance(target, str):
            # A number shows as the positive-class indicator, as the prediction is its probability;
            # a text label shows as it is.
            target = binary_target(self.model, [target])[0]
        names, _, coefs, prediction = self.calculate_local_linear_fi(X=row)
        contributions = np.asarray(coefs) * _distances(X, row, centered)
        value = {"Name": names, "Importance": contributions, "Values": row, "Coefficients": coefs}
        # A classifier's local linear form is one of its log-odds.
        scale = "Bars on the log-odds scale" if self.dataset.task_type == CLASSIFICATION else None
        options = self._visualize_local_linear_fi(
            feature_names=names, feature_values=row, target=target, prediction=prediction, scores=contributions, coefs=coefs,
            scale=scale,
        )
        return view_result(self, "interpret_local_linear_fi", inputs, value, options)

    @staticmethod
    def _visualize_local_linear_fi(feature_names, feature_values, target, prediction, scores, coefs, scale=None):
        order = ascending_magnitude(scores)
        figure = lumeplot.barstemplot(
            x=np.asarray(feature_names)[order],
            y=np.asarray(scores)[order],
            value=np.asarray(feature_values)[order],
            stem_value=np.asarray(coefs)[order],
        )
        # The stems come as (value, row position) points; name each row by its category.
        labels = None
        for series in figure.series:
            if series.type == "bar":
                labels = series.x_value
            elif series.type == "line":
                for point in series.data[:2]:
                    point[1] = labels[int(point[1])]
        figure.set_title(local_title(prediction, target, scale))
        figure.set_tooltip(precision=4)
        return figure.render()
