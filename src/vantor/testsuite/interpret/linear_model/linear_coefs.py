"""Coefficient view of linear models."""

import lumeplot
import numpy as np

from vantor.exceptions import InvalidArgument
from vantor.testsuite.interpret.fanova._views import ascending_magnitude, view_result
from vantor.testsuite.interpret.fanova.constants import EFFECT_NAME
from vantor.utils.helper import call_inputs


class LinearCoefficients:
    def run_coef(self, features=None):
        """Show the model's coefficients, one per encoded column.

        Parameters
        ----------
        features : None, str or tuple of str, default None
            The features whose coefficients are shown, in the model's feature order; None
            shows every feature. A categorical feature shows one coefficient per category.

        Returns
        -------
        ValidationResult
            key "interpret_glm_coef"; value {"Name": encoded column names, "Coefficients":
            their coefficients} and the same table; options a horizontal bar chart with the
            coefficients along the horizontal axis and the names on the vertical axis.
        """
        inputs = call_inputs()
        if isinstance(features, str):
            features = [features]
        effects = self.export.vantor_effects_[EFFECT_NAME[1]]
        unknown = [name for name in features or () if name not in effects]
        if unknown:
            raise InvalidArgument(f"interpret_coef: {unknown} are no features of the model, whose features are "
                                  f"{list(effects)}: name some of those, or None for all.")
        records = [
            record
            for name, record in self.export.vantor_effects_[EFFECT_NAME[1]].items()
            if features is None or name in features
        ]
        coefficients = np.concatenate([np.ravel(record["coefs"]) for record in records])
        names = np.concatenate([np.asarray(record["feature_names_out"], dtype=object) for record in records])
        value = {"Name": names, "Coefficients": coefficients}
        options = self._visualize_coef(feature_names=names, coefficients=coefficients)
        return view_result(self, "interpret_glm_coef", inputs, value, options)

    @staticmethod
    def _visualize_coef(feature_names, coefficients):
        order = ascending_magnitude(coefficients)
        figure = lumeplot.barplot(
            x=np.asarray(feature_names)[order], y=np.asarray(coefficients)[order], orient="horizontal"
        )
        figure.set_title("Model Coefficients")
        figure.set_tooltip(precision=4)
        figure.set_xaxis(axis_type="value")
        return figure.render()
