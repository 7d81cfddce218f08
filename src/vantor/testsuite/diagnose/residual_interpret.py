"""Which inputs explain where a model errs: a boosted model of its absolute residuals, decomposed."""

import numpy as np
import pandas as pd

import lumeplot
from vantor.testsuite.base import TestBase, one_cache_per_run
from vantor.testsuite.diagnose._common import check_task_type
from vantor.testsuite.interpret.fanova.base import InterpretFANOVA
from vantor.utils.constants import REGRESSION
from vantor.utils.results import ValidationResult

RESIDUAL_NAME = "abs.res"
_OWN_SPLITS = ("main", "train", "test")


def residual_column_name(feature_names):
    """"abs.res", or "abs.res_k" with the smallest k from 1 that no model input already uses."""
    taken = set(feature_names)
    if RESIDUAL_NAME not in taken:
        return RESIDUAL_NAME
    k = 1
    while "%s_%d" % (RESIDUAL_NAME, k) in taken:
        k += 1
    return "%s_%d" % (RESIDUAL_NAME, k)


class ResidualInterpret(TestBase):
    def __init__(self, dataset, model):
        super().__init__(dataset, model)
        self.key = "diagnose_residual_interpret"
        self.name = "Residual Interpretation"

    def _abs_residual(self, X, y):
        task = self.dataset.task_type
        check_task_type(task)
        if task == REGRESSION:
            prediction = self.cache.predict(self.model, X)
        else:
            prediction = self.cache.predict_proba(self.model, X)[:, 1]
        return np.abs(np.ravel(y) - np.ravel(prediction))

    def _load_data(self, data_name, residual_name):
        """The split's model inputs followed by its absolute residuals in a column of their own."""
        X, y, _ = self.cache.data(data_name)
        frame = pd.DataFrame(X, columns=list(self.dataset.feature_names))
        residual = pd.DataFrame({residual_name: self._abs_residual(X, y)})
        return pd.concat([frame, residual], axis=1)

    @staticmethod
    def _visualize(feature_names, feature_importance, title):
        importance = np.asarray(feature_importance)
        order = np.argsort(np.abs(importance))
        fig = lumeplot.barplot(x=np.asarray(feature_names)[order], y=importance[order], orient="horizontal")
        fig.set_title(title)
        fig.set_xaxis(axis_name="Importance")
        fig.set_tooltip(precision=4)
        return fig.render()

    @one_cache_per_run
    def run(self, dataset="test", n_estimators=100, max_depth=2, **xgb_kwargs):
        """Fit a boosted model of the absolute residuals and rank the inputs and effects behind them.

        Parameters
        ----------
        dataset : str, default "test"
            The split that fits the residual model and feeds the importances.
        n_estimators : int, default 100
            Trees of the residual model.
        max_depth : int, default 2
            Depth of its trees.
        **xgb_kwargs
            Further settings of the residual model, passed to XGBoost unchanged.

        Returns
        -------
        ValidationResult
            value: the residual model, a data set of the inputs with the absolute residual as
            target (train, test and every extra split), a test suite over the two, and the
            feature and effect importances of the residual model.
        """
        inputs = {"dataset": dataset, "n_estimators": n_estimators, "max_depth": max_depth,
                  "xgb_kwargs": dict(xgb_kwargs)}
        ds = self.dataset
        X, y, sample_weight = self.cache.data(dataset)
        abs_residual = self._abs_residual(X, y)

        # Loaded here: the package entry loads every test module, and XGBoost only when it is used.
        from vantor.models.wrappers.builtin.xgboost import VtXGBRegressor

        residual_model = VtXGBRegressor(n_estimators=n_estimators, max_depth=max_depth, **xgb_kwargs)
        residual_model.fit(X, abs_residual, sample_weight)
        feature_names = list(ds.feature_names)
        residual_model.extract_model_info(X=X, feature_names=feature_names, feature_types=list(ds.feature_types))
        fanova = InterpretFANOVA(model=residual_model, dataset=ds)
        fi_names, fi_values = fanova.calculate_fi(X=X)
        ei_names, ei_values = fanova.calculate_ei(X=X)

        residual_name = residual_column_name(feature_names)
        residual_ds = self._residual_dataset(residual_name, dataset)
        # Loaded here, not with the module: the test suite loads every diagnostic test itself.
        from vantor import TestSuite

        suite = TestSuite(dataset=residual_ds, model=residual_model)
        value = {
            "Model": residual_model,
            "DataSet": residual_ds,
            "TestSuite": suite,
            "Feature Importance": {"Name": fi_names, "Importance": fi_values},
            "Effect Importance": {"Name": ei_names, "Importance": ei_values},
        }
        options = {
            "feature_importance": self._visualize(feature_names=fi_names, feature_importance=fi_values,
                                                  title="Feature Importance for Residual Model"),
            "effect_importance": self._visualize(feature_names=ei_names, feature_importance=ei_values,
                                                 title="Effect Importance for Residual Model"),
        }
        return ValidationResult(key=self.key, data=ds.name, model=self.model.name, inputs=inputs, value=value,
                                options=options)

    def _residual_dataset(self, residual_name, fitted_on):
        """A new data set of the train rows over the test rows (and every extra split), target the
        residual. The residual model fitted on the "test" split has those rows as its "train"
        split and the train rows as its "test" split, so that its suite scores as test rows only
        rows it never saw."""
        from vantor.data.local_dataset import LocalDataSet

        first, second = ("test", "train") if fitted_on == "test" else ("train", "test")
        train = self._load_data(first, residual_name)
        test = self._load_data(second, residual_name)
        n_train, n_test = len(train), len(test)
        residual_ds = LocalDataSet()
        residual_ds._set_raw_data(pd.concat([train, test], axis=0, ignore_index=True))
        residual_ds.set_train_idx(train_idx=np.arange(n_train))
        residual_ds.set_test_idx(test_idx=np.arange(n_train, n_train + n_test))
        for name in self.dataset.get_data_list():
            if name not in _OWN_SPLITS:
                residual_ds.set_raw_extra_data(name=name, data=self._load_data(name, residual_name))
        residual_ds.set_target(residual_name)
        return residual_ds
