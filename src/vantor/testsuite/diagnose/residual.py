"""Residual analysis: residuals of one split against a column or against the prediction."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import coded_target
from vantor.utils.arg_valid import single_feature
from vantor.utils.constants import CLASSIFICATION, NUMERICAL, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class ResidualAnalysis(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual"

    @one_cache_per_run
    def run(self, features=None, use_prediction=False, dataset="test", sample_size=2000,
            random_state=0):
        """Residuals (target minus prediction) of a split against a column or the prediction.

        Parameters
        ----------
        features : str, optional
            The column on the x axis (or a list or tuple of that one name); not read when
            ``use_prediction`` is true.
        use_prediction : bool, default False
            Put the prediction (a classifier's positive-class probability) on the x axis.
        dataset : str, default "test"
            The split to read.
        sample_size : int, default 2000
            The largest number of rows used; a larger split is subsampled with ``random_state``.
        random_state : int, default 0

        Returns
        -------
        ValidationResult
            key "diagnose_residual"; value {x-axis name, "Residual"}, the same as a table, and a
            scatter chart of the residuals.
        """
        inputs = call_inputs()
        if not use_prediction:
            features = single_feature(features, self.dataset.all_feature_names, "; or set use_prediction=True "
                                      "to draw the residuals against the prediction", ValueError)
        data = self.cache.frame(dataset)
        X, y, _ = self.cache.data(dataset)
        task = self.dataset.task_type
        if task in (REGRESSION, CLASSIFICATION):
            y = coded_target(self, y)
        if task == REGRESSION:
            prediction = self.cache.predict(self.model, X)
        elif task == CLASSIFICATION:
            prediction = self.cache.predict_proba(self.model, X)[:, 1]
        else:
            raise ValueError(f"The task type must be '{REGRESSION}' or '{CLASSIFICATION}'; got {task!r}.")
        n = X.shape[0]
        if n > sample_size:
            # The rows a global seed of random_state would draw, without reseeding the global generator.
            rows = np.random.RandomState(random_state).choice(n, sample_size, replace=False)
        else:
            rows = np.arange(n)
        prediction = np.ravel(prediction)[rows]
        residuals = np.ravel(y)[rows] - prediction
        if use_prediction:
            name, x = "prediction", prediction
        else:
            names = self.dataset.all_feature_names
            position = names.index(features)
            name, x = features, data[rows, position]
            if self.dataset.all_feature_types[position] == NUMERICAL:
                x = x.astype(float)  # numbers, also when text columns make the split's array objects
        value = {name: x, "Residual": residuals}
        fig = lumeplot.scatterplot(x=x, y=residuals, sampling=True)
        fig.set_xaxis(axis_name=name)
        fig.set_yaxis(axis_name="Residual")
        fig.set_title("Residual Plot")
        fig.set_tooltip(precision=4)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name,
                                inputs=inputs, value=value, table=pd.DataFrame(value),
                                options=fig.render())
