"""Pairwise interaction strength (Friedman's H-statistic) from partial dependences."""

import numpy as np
import pandas as pd
from sklearn.inspection import partial_dependence
from vantor.utils.progress_bars import tqdm

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.explain._common import global_predict_func, observed_grids, sample_rows
from vantor.utils.constants import CATEGORICAL, CLASSIFICATION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


# Rows predicted in one call when the grid points of a pair are stacked.
_BATCH_ROWS = 1_000_000


def _pair_dependence(predict, X, columns, grids):
    """The average prediction over the rows of `X` at every point of the product of two grids,
    as a (len(grids[0]), len(grids[1])) array.

    The brute partial dependence predicts every grid point separately; here the copies of `X`
    of many points are stacked and predicted in one call, and each point's rows averaged.
    """
    first, second = (np.asarray(g) for g in grids)
    # A grid of text categories stays as its values: the model takes them as they are.
    kind = float if all(grid.dtype.kind in "biuf" for grid in (first, second)) else object
    points = np.array([(a, b) for a in first for b in second], dtype=kind).reshape(-1, 2)
    n = X.shape[0]
    per_call = max(1, _BATCH_ROWS // max(n, 1))
    averages = []
    for start in range(0, len(points), per_call):
        chunk = points[start:start + per_call]
        stacked = np.tile(X, (len(chunk), 1))
        stacked[:, columns[0]] = np.repeat(chunk[:, 0], n)
        stacked[:, columns[1]] = np.repeat(chunk[:, 1], n)
        predictions = np.asarray(predict(stacked)).reshape(len(chunk), n)
        averages.extend(np.mean(row) for row in predictions)
    return np.asarray(averages).reshape(len(first), len(second))


class HStatistics(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_hstatistic"

    @one_cache_per_run
    def run(self, features=None, dataset="test", sample_size=5000, percentiles=(0, 1), grid_resolution=10,
            response_method="auto", random_state=0):
        inputs = call_inputs()
        names = list(self.dataset.feature_names)
        feature_list = list(names if features is None else features)
        positions = [names.index(name) for name in feature_list]
        X, y, _ = self.dataset.get_X_y_data(dataset=dataset)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]

        if self.dataset.task_type == CLASSIFICATION and not hasattr(self.model, "classes_"):
            self.model.classes_ = np.unique(y)
        predict = global_predict_func(self.dataset, self.model, response_method)
        mean_prediction = np.mean(predict(X))

        grids, curves = {}, {}
        for name, pos in zip(feature_list, positions):
            # A column with missing values is gridded on its observed values, a category on its codes.
            custom = observed_grids(X, [pos], percentiles, grid_resolution,
                                    categorical=[pos] if self.dataset.feature_types[pos] == CATEGORICAL else [])
            answer = partial_dependence(self.model, X=X, features=[pos], grid_resolution=grid_resolution,
                                        response_method=response_method, percentiles=percentiles, method="brute",
                                        kind="average", **({"custom_values": custom} if custom else {}))
            grids[name] = np.asarray(answer["grid_values"][0])
            curves[name] = np.asarray(answer["average"][0]) - mean_prediction
        n = len(feature_list)
        matrix = np.full((n, n), np.nan)
        pairs = [(i, j) for i in range(n) for j in range(i + 1, n)]
        for i, j in tqdm(pairs, desc="H-statistic", disable=not pairs):
            # The pair's grid is the product of the two features' own grids.
            joint = _pair_dependence(predict, X, [positions[i], positions[j]],
                                     [grids[feature_list[i]], grids[feature_list[j]]]) - mean_prediction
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
