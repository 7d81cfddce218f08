"""Accumulated local effects of one feature, of several features one by one, or of a pair."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.explain._common import global_predict_func, pair_effect, sample_rows, split_features
from vantor.testsuite.explain.ale_engine import ale
from vantor.utils.constants import CATEGORICAL
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult


def _identity(values):
    return values


class ALEExplainer(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "explain_ale"

    @one_cache_per_run
    def run(self, features, dataset="test", sample_size=5000, grid_resolution=20, response_method="auto",
            random_state=0):
        inputs = call_inputs()
        names = list(self.dataset.feature_names)
        form, chosen = split_features(features, names)
        X, _, _ = self.dataset.get_X_y_data(dataset=dataset)
        X = X[sample_rows(X.shape[0], sample_size, random_state)]
        result = {"key": self.key, "data": self.dataset.name, "model": self.model.name, "inputs": inputs}
        if form == "single":
            positions = sorted(names.index(name) for name in chosen)
            value, table, options = self._run(X=X, features=[names[i] for i in positions], features_idx=positions,
                                              grid_resolution=grid_resolution, response_method=response_method)
            return ValidationResult(**result, value=value, table=table, options=options)
        values, tables, options = [], [], {}
        for name in chosen:
            value, table, options[name] = self._run(X=X, features=[name], features_idx=[names.index(name)],
                                                    grid_resolution=grid_resolution,
                                                    response_method=response_method)
            values.append(value)
            tables.append(table)
        return ValidationResult(**result, value=values, table=tables, options=options)

    def _run(self, X, features, features_idx, grid_resolution, response_method):
        predict = global_predict_func(self.dataset, self.model, response_method)
        names = list(self.dataset.feature_names)
        types = [self.dataset.feature_types[i] for i in features_idx]
        # Local effects are measured between grid values: a row without a value of the feature
        # (of either feature of a pair) has none, and the grid is built on the observed values.
        observed = ~pd.isna(pd.DataFrame(X[:, features_idx])).any(axis=1).to_numpy()
        if not observed.any():
            raise ValueError(f"The feature(s) {features} have no observed value in the rows explained: explain "
                             "them on a split where they have values.")
        frame = pd.DataFrame(X if observed.all() else X[observed], columns=names)
        if len(features_idx) == 1:
            effect = ale(X=frame, predict_func=predict, feature=list(features), feature_type=types[0],
                         encode_fun=_identity, predictors=names, grid_size=grid_resolution, include_CI=False,
                         plot=False)
            grid = np.array(effect.index)
            effects = np.array(effect["eff"])
            if types[0] == CATEGORICAL:
                fig = lumeplot.barplot(x=grid, y=effects)
            else:
                fig = lumeplot.lineplot(x=grid, y=np.round(effects, 4))
            fig.set_xaxis(axis_name=features[0])
            fig.yAxis[0].axisLine = {"show": False}
            value = {"Value": grid, "Effect": effects}
            table = pd.DataFrame(value)
        elif len(features_idx) == 2:
            if CATEGORICAL in types:
                raise ValueError("2D ALE does not support categorical features.")
            effect = ale(X=frame, predict_func=predict, feature=list(features), predictors=names,
                         grid_size=grid_resolution, include_CI=False, plot=False)
            value, table, fig = pair_effect(np.array(effect.index), np.array(effect.columns),
                                            np.array(effect.values), features)
        else:
            raise ValueError(f"ALE explains one feature or a pair of features, got {len(features_idx)}: {features}.")
        fig.set_tooltip(precision=4)
        fig.set_title("Accumulated Local Effects")
        return value, table, fig.render()
