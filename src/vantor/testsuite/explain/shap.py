"""Kernel SHAP contributions of each feature to one row's prediction."""

import logging

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.explain._common import require
from vantor.utils.constants import CLASSIFICATION, REGRESSION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

logging.getLogger("shap").setLevel(logging.WARNING)


def class_one_contributions(values, n_features):
    """The class-1 contributions, one per feature, whatever layout the library answered in.

    Depending on its version the library gives a list of one array per output, an array of
    features x outputs, or outputs x features; a flat transpose-and-reshape would mix them up.
    """
    if isinstance(values, list):
        return np.asarray(values[1]).reshape(-1)
    values = np.asarray(values)
    values = values.reshape(values.shape[-2:]) if values.ndim > 2 else values
    if values.shape == (n_features, 2):
        return values[:, 1]
    if values.shape == (2, n_features):
        return values[1]
    raise ValueError(f"Unexpected SHAP values of shape {values.shape} for {n_features} features and two outputs.")


class SHAPExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_shap"

    @one_cache_per_run
    def run(self, dataset="test", sample_index=0, baseline_dataset="train", baseline_sample_index=None,
            baseline_sample_size=500, random_state=0):
        inputs = call_inputs()
        # Imported here so that the package loads without the optional library.
        shap = require("shap")
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        row = X[sample_index]
        baseline, _, _ = self.dataset.get_X_y_data(dataset=baseline_dataset)
        if baseline_sample_index is not None:
            background = baseline[baseline_sample_index]
        else:
            # Drawn here with the call's seed: the library's masker draws with a seed of its own.
            background = baseline
            if len(baseline) > baseline_sample_size:
                rng = np.random.default_rng(random_state)
                background = baseline[np.sort(rng.choice(len(baseline), baseline_sample_size, replace=False))]
        background = np.asarray(background).reshape(-1, np.shape(background)[-1])
        names = np.array(self.dataset.feature_names)

        task_type = self.dataset.task_type
        if task_type == REGRESSION:
            predict = self.model.predict
        elif task_type == CLASSIFICATION:
            predict = self.model.predict_proba
        else:
            raise ValueError(f"Invalid task type {task_type!r}; expected {REGRESSION!r} or {CLASSIFICATION!r}.")
        explainer = shap.KernelExplainer(model=predict, data=background, feature_names=names)
        # The explainer samples its coalitions from NumPy's global generator: seeded for the call
        # and put back as the caller had it.
        state = np.random.get_state()
        try:
            np.random.seed(random_state)
            values = explainer.shap_values(row, silent=True)
        finally:
            np.random.set_state(state)
        if task_type == REGRESSION:
            contributions = np.asarray(values).reshape(-1)
        else:
            contributions = class_one_contributions(values, len(names))

        order = np.argsort(np.abs(contributions))
        fig = lumeplot.barstemplot(x=names[order], y=contributions[order], value=row[order])
        fig.set_tooltip(precision=4)
        # The bars add up to the output (the class-1 probability of a classifier) less its mean
        # over the background rows.
        scale = "probability" if task_type == CLASSIFICATION else "prediction"
        base = np.ravel(explainer.expected_value)[-1 if task_type == CLASSIFICATION else 0]
        # The explainer predicted the row itself (its `fx`); a version without it is asked anew.
        output = getattr(explainer, "fx", None)
        if output is None:
            output = np.asarray(predict(np.reshape(row, (1, -1))))[0]
        output = np.ravel(output)[1 if task_type == CLASSIFICATION else 0]
        fig.set_title("Bars add up to the %s %0.4f less its mean %0.4f over the background"
                      % (scale, float(output), float(base)))
        value = {"Name": names, "Value": row, "Effect": contributions}
        return ValidationResult(key=self.key, data=self.dataset.name, model=self.model.name, inputs=inputs,
                                value=value, table=pd.DataFrame(value), options=fig.render())
