"""Partial dependence of a model on one feature, a pair, or several features one by one."""

import numpy as np
import pandas as pd
from sklearn.inspection import partial_dependence

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.explain._common import observed_grids, pair_effect, sample_of, split_features
from vantor.utils.constants import CATEGORICAL, CLASSIFICATION
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


def _numbers(values):
    """Whether every value reads as a number."""
    try:
        np.asarray(values, dtype=float)
    except (TypeError, ValueError):
        return False
    return True


class PDPExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_pdp"

    @one_cache_per_run
    def run(self, features=None, dataset="test", sample_size=5000, percentiles=(0, 1), grid_resolution=20,
            response_method="decision_function", random_state=0):
        inputs = call_inputs()
        names = list(self.dataset.feature_names)
        form, chosen = split_features(features, names)
        split = self.dataset.get_X_y_data(dataset=dataset)
        if split is None:
            raise ValueError(f"No data for the split {dataset!r}.")
        X, y, _ = split
        X = sample_of(X, sample_size, random_state)
        if self.dataset.task_type == CLASSIFICATION and not hasattr(self.model, "classes_"):
            self.model.classes_ = np.unique(y)
        settings = {"percentiles": percentiles, "grid_resolution": grid_resolution,
                    "response_method": response_method}
        result = {"key": self.key, "data": self.dataset.name, "model": self.model.name, "inputs": inputs}
        if form == "single":
            positions = sorted(names.index(name) for name in chosen)
            value, table, options = self._run(X=X, features=[names[i] for i in positions], features_idx=positions,
                                              **settings)
            return ValidationResult(**result, value=value, table=table, options=options)
        values, tables, options = [], [], {}
        for name in chosen:
            value, table, options[name] = self._run(X=X, features=[name], features_idx=[names.index(name)],
                                                    **settings)
            values.append(value)
            tables.append(table)
        return ValidationResult(**result, value=values, table=tables, options=options)

    def _run(self, X, features, features_idx, percentiles, grid_resolution, response_method):
        if len(features_idx) not in (1, 2):
            raise ValueError(f"Partial dependence explains one feature or a pair, got {len(features_idx)}: "
                             f"{features}.")
        # A column of text categories has no percentiles: its grid is its distinct values.
        text = [i for i in features_idx if not _numbers(X[:, i])]
        if text and len(features_idx) == 2:
            raise ValueError(f"The pair's heat map is drawn over numbers, and the feature "
                             f"{self.dataset.feature_names[text[0]]!r} holds text categories: explain it alone, "
                             "or pair two features of numbers.")
        # A column with missing values is gridded on its observed values, a category on its codes.
        types = self.dataset.feature_types
        custom = observed_grids(X, features_idx, percentiles, grid_resolution,
                                categorical=[i for i in features_idx if types[i] == CATEGORICAL])
        answer = partial_dependence(self.model, features=features_idx, X=X, percentiles=percentiles,
                                    grid_resolution=grid_resolution, response_method=response_method,
                                    kind="average", categorical_features=text or None,
                                    **({"custom_values": custom} if custom else {}))
        grids = answer["grid_values"] if "grid_values" in answer else answer["values"]
        effects = np.asarray(answer["average"][0])
        if len(features_idx) == 1:
            grid = np.asarray(grids[0])
            if self.dataset.feature_types[features_idx[0]] == CATEGORICAL:
                fig = lumeplot.barplot(x=np.array([repr(float(v)) if _numbers([v]) else str(v) for v in grid]),
                                       y=effects)
            else:
                fig = lumeplot.lineplot(x=grid, y=effects)
            fig.set_xaxis(axis_name=features[0])
            fig.yAxis[0].axisLine = {"show": False}
            value = {"Value": grid, "Effect": effects}
            table = pd.DataFrame(value)
        else:
            value, table, fig = pair_effect(np.asarray(grids[0]), np.asarray(grids[1]), effects, features)
        fig.set_tooltip(precision=4)
        fig.set_title("Partial Dependence Plot")
        return value, table, fig.render()
