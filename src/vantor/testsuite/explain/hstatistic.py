"""Pairwise interaction strength (Friedman's H-statistic) from partial dependences."""

import numpy as np
import pandas as pd
from sklearn.inspection import partial_dependence
from tqdm.auto import tqdm

import lumeplot
from vantor.testsuite.base import TestBase
from vantor.testsuite.explain._common import global_predict_func, sample_rows
from vantor.utils.constants import CLASSIFICATION
from vantor.utils.results import ValidationResult


class HStatistics(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_hstatistic"

    def run(self, features=None, dataset="test", sample_size=5000, percentiles=(0, 1), grid_resolution=10,
            response_method="auto", random_state=0):
        inputs = {"features": features, "dataset": dataset, "sample_size": sample_size, "percentiles": percentiles,
                  "grid_resolution": grid_resolution, "response_method": response_method,
                  "random_state": random_state}
        names = list(self.dataset.feature_names)
        feature_list = list(names if features is None else features)
        positions = [names.index(name) for name in feature_list]
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]

        if self.dataset.task_type == CLASSIFICATION and not hasattr(self.model, "classes_"):
            self.model.classes_ = np.unique(y)
        predict = global_predict_func(self.dataset, self.model, response_method)
        mean_prediction = np.mean(predict(X))

        def centred_dependence(columns):
            answer = partial_dependence(self.model, X=X, features=columns, grid_resolution=grid_resolution,
                                        response_method=response_method, percentiles=percentiles, method="brute",
                                        kind="average")
            return np.asarray(answer["average"][0]) - mean_prediction

        curves = {name: centred_dependence([pos]) for name, pos in zip(feature_list, positions)}
        n = len(feature_list)
        matrix = np.full((n, n), np.nan)
        pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
        for i, j in tqdm(pairs, desc="H-statistic", disable=not pairs):
            joint = centred_dependence([positions[i], positions[j]])
            residual = joint - curves[feature_list[i]][:, None] - curves[feature_list[j]][None, :]
            with np.errstate(divide="ignore", invalid="ignore"):
                h_value = np.sum(residual ** 2) / np.sum(joint ** 2)
            matrix[i, j] = matrix[j, i] = h_value

        fig = lumeplot.heatmap(data=matrix)
        fig.set_xaxis(data=feature_list)
        fig.set_yaxis(data=feature_list)
        fig.set_tooltip(precision=4)
        fig.set_title("H-statistic")
        table = pd.DataFrame(matrix, index=feature_list, columns=feature_list)
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=table.to_dict(), table=table, options=fig.render())
