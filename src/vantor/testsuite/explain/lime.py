"""Local surrogate (LIME) explanation of one row's prediction."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.explain._common import require
from vantor.utils.constants import CATEGORICAL, CLASSIFICATION, NUMERICAL, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


class LIMEExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_lime"

    @one_cache_per_run
    def run(self, dataset="test", sample_index=0, centered=True, random_state=0):
        inputs = call_inputs()
        # Imported here so that the package loads without the optional library.
        lime_tabular = require("lime.lime_tabular")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            mode, predict = "regression", self.model.predict
        elif task_type == CLASSIFICATION:
            mode, predict = "classification", self.model.predict_proba
        else:
            raise ValueError(f"Invalid task type {task_type!r}; expected {REGRESSION!r} or {CLASSIFICATION!r}.")
        row = X[sample_index]
        names = np.array(self.dataset.feature_names)
        types = list(self.dataset.feature_types)
        categorical = [i for i, kind in enumerate(types) if kind == CATEGORICAL]

        # LIME samples numbers: text categories are sampled as their codes and handed to the
        # model as the categories they stand for.
        coded, predict = _coded_categories(X, categorical, predict)
        explainer = lime_tabular.LimeTabularExplainer(
            coded, mode=mode, feature_names=names, discretize_continuous=False, categorical_features=categorical,
            random_state=random_state, verbose=False)
        explanation = explainer.explain_instance(coded[sample_index], predict)
        coefficients = np.zeros(len(names))
        for position, weight in explanation.local_exp[1]:
            coefficients[position] = weight / explainer.scaler.scale_[position]

        lime_values = np.array(coded[sample_index], dtype=float)
        for i, kind in enumerate(types):
            if kind == NUMERICAL:
                if centered:
                    lime_values[i] -= explainer.scaler.mean_[i]
            else:
                lime_values[i] = 1 - np.mean(X[:, i] == row[i]) if centered else 1.0
        contributions = coefficients * lime_values

        order = np.argsort(np.abs(contributions))
        fig = lumeplot.barstemplot(x=names[order], y=contributions[order], value=row[order],
                                   stem_value=coefficients[order])
        labels = None
        for series in fig.series:
            if series.type == "bar":
                labels = series.x_value
            elif series.type == "line":
                # Stems are drawn at category positions; name them so each sits on its feature.
                for point in series.data[:2]:
                    point[1] = labels[int(point[1])]
        fig.set_tooltip(precision=4)

        value = {"Name": names, "Value": row, "Contribution": contributions, "Coefficient": coefficients}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=fig.render())


def _coded_categories(X, categorical, predict):
    """`X` with every categorical column of non-numbers as integer codes, and `predict` reading
    such coded rows as the original values (the rows the model was fitted on)."""
    coded = X
    decoders = {}
    for position in categorical:
        column = X[:, position]
        try:
            column.astype(float)
            continue  # numeric categories pass as they are
        except (TypeError, ValueError):
            pass
        codes, uniques = pd.factorize(column, use_na_sentinel=False)
        if coded is X:
            coded = np.array(X, dtype=object)
        coded[:, position] = codes
        decoders[position] = np.asarray(uniques, dtype=object)
    if not decoders:
        return X, predict
    coded = coded.astype(float)

    def decoded_predict(rows):
        rows = np.asarray(rows, dtype=float)
        original = rows.astype(object)
        for position, uniques in decoders.items():
            original[:, position] = uniques[np.clip(np.rint(rows[:, position]).astype(int), 0, len(uniques) - 1)]
        return predict(original)

    return coded, decoded_predict
