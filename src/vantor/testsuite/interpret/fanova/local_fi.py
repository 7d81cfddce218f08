"""Local feature importance view: one sample's feature contributions."""

from abc import abstractmethod

import lumeplot
import numpy as np

from vantor.testsuite.interpret.fanova._views import ascending_magnitude, local_title, view_result
from vantor.utils.helper import call_inputs


def local_chart(names, values, scores, target, prediction, scale=None):
    """Diverging bars of `scores` beside the sample's `values`, titled with prediction and target
    (and `scale`, what the bars add up to, where given)."""
    order = ascending_magnitude(scores)
    figure = lumeplot.barstemplot(
        x=np.asarray(names)[order], y=np.asarray(scores)[order], value=np.asarray(values)[order]
    )
    figure.set_tooltip(precision=4)
    figure.set_title(local_title(prediction, target, scale))
    return figure.render()


def local_result(host, key, inputs, names, scores, values, target, prediction, chart, scale=None):
    value = {"Name": names, "Importance": scores, "Values": values}
    extra = {} if scale is None else {"scale": scale}
    options = chart(names=names, values=values, scores=scores, target=target, prediction=prediction, **extra)
    return view_result(host, key, inputs, value, options)


class LocalFeatureImportance:
    @abstractmethod
    def calculate_local_fi(self, X):
        """Return (feature names, feature scores, prediction) of one row; supplied by the interpreter."""

    @abstractmethod
    def predict_main_effect(self, X):
        """Return the main effect of every feature on every row of `X`; supplied by the interpreter."""

    def run_local_fi(self, dataset="test", sample_index=0, centered=True):
        """Feature contributions to the model's output for one sample.

        Parameters
        ----------
        dataset : {"main", "train", "test"} or an extra split's name, default "test"
            The split the sample comes from.
        sample_index : int, default 0
            Position of the sample in the split; negative positions count from the end.
        centered : bool, default True
            Subtract from each score its feature's mean main effect over the split.

        Returns
        -------
        ValidationResult
            key "interpret_fi_local"; value {"Name", "Importance", "Values"} and the same
            table; options a horizontal bar chart titled with the prediction and the target.
        """
        inputs = call_inputs()
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        row = X[sample_index]
        names, scores, prediction = self.calculate_local_fi(X=row)
        scale = self.local_scale(X[[sample_index]], prediction, sum(scores))
        if centered:
            scores = np.asarray(scores) - np.mean(self.predict_main_effect(X), axis=0)
        return local_result(
            self, "interpret_fi_local", inputs, names, scores, row, y[sample_index], prediction, self._visualize_local_fi,
            scale=scale,
        )

    def local_scale(self, X, prediction, contributions):
        """The title's words on the scale the model's effects add up to at the one row `X` (None
        where that is the prediction itself); `contributions` is the row's sum without the intercept."""
        return None

    @staticmethod
    def _visualize_local_fi(names, values, scores, target, prediction, scale=None):
        return local_chart(names, values, scores, target, prediction, scale)
