"""CatBoost under the model contract, with functional-ANOVA effect export.

CatBoost takes NaN in X (as missing values); the wrappers pass it on, and check only the fitted
state, the width and the column names before the library predicts.
"""

import numbers

import pandas as pd
from catboost import CatBoostClassifier, CatBoostRegressor

from vantor.models.base import _first_text
from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import CATBOOST_CLASSIFIER, CATBOOST_REGRESSOR
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, estimator_params
from vantor.utils.adapters.catboost_parts import POOL_BUILDERS, catboost_probabilities
from vantor.utils.adapters.pandas_parts import is_text_like
from vantor.utils.threads import read_threads


def _refuse_undeclared_categories(model, X, kwargs):
    """Refuse a frame column of categories or text that CatBoost is not told to read as such:
    it would read it as numbers and fail naming a position, or refuse a categorical dtype."""
    dtypes = getattr(X, "dtypes", None)
    if dtypes is None or not hasattr(dtypes, "items"):
        return
    params = model.estimator.get_params()
    declared = set()
    for key in ("cat_features", "text_features"):
        given = kwargs.get(key, params.get(key))
        for feature in ([] if given is None else list(given)):
            integral = isinstance(feature, numbers.Integral) and not isinstance(feature, bool)
            declared.add(X.columns[feature] if integral and feature < len(X.columns) else feature)
    name = type(model).__name__
    for column, dtype in dtypes.items():
        if column in declared:
            continue
        way = f"name it there (cat_features=[{column!r}])"
        if isinstance(dtype, pd.CategoricalDtype):
            raise ValueError(f"Column {column!r} of X is categorical: {name} takes a categorical column only among "
                             f"its cat_features; {way}, or code the categories as numbers first.")
        text = _first_text(X[column]) if is_text_like(dtype) else None
        if text is not None:
            raise ValueError(f"Column {column!r} of X holds text (such as {text!r}): {name} reads a column as "
                             f"numbers unless it is among its cat_features; {way}, or encode it as numbers first.")


class _DeclaredCategories:
    """Fits that check the frame's categorical and text columns against CatBoost's lists first."""

    def _fit_estimator(self, X, y, sample_weight=None, **kwargs):
        _refuse_undeclared_categories(self, X, kwargs)
        return super()._fit_estimator(X, y, sample_weight, **kwargs)


# CatBoost's settings of how a fit runs and what it reports, which change nothing it learns or predicts.
_RUN_ONLY = frozenset({"verbose", "silent", "logging_level", "thread_count", "allow_writing_files", "train_dir"})


def _same_setting(given, held):
    try:
        return type(given) is type(held) and bool(given == held)
    except Exception:  # noqa: BLE001 - values without a plain equality (arrays) count as changed
        return False


class _FreshWhenFitted:
    """Settings changed on a fitted model go to a fresh estimator: CatBoost refuses to change
    those of a fitted one. The model is then unfitted until its next fit, as a new one would be.
    A setting given its current value, and one of how the model runs (`_RUN_ONLY`), keep the fit."""

    def set_params(self, **params):
        own = {key: value for key, value in params.items() if key not in ("name", "estimator")}
        if own and "estimator" not in params and self.estimator.is_fitted():
            held = self.estimator.get_params()
            if all(key in _RUN_ONLY or (key in held and _same_setting(value, held[key])) for key, value in own.items()):
                # CatBoost's own set_params refuses any key on a fitted model; its settings are a
                # plain mapping the predictions do not read.
                settings = self.estimator._init_params
                for key, value in own.items():
                    settings[key] = value
                if settings.get("thread_count") == -1:  # CatBoost's word for "all cores": its default
                    settings.pop("thread_count")
                self.estimator._canonized_params = None
                if "name" in params:
                    self.name = params["name"]
                return self
            fresh = type(self.estimator)(**{**self.estimator.get_params(), **own})
            params = {key: value for key, value in params.items() if key == "name"}
            params["estimator"] = fresh
        return super().set_params(**params)


class _FittedByItsOwnWord:
    """Whether the model is fitted, as CatBoost tells it (`is_fitted`): scikit-learn's check asks
    the estimator's tags first, which CatBoost builds from all its settings canonized, and took
    6 us of every read."""

    def __sklearn_is_fitted__(self):
        is_fitted = getattr(self.__dict__.get("estimator"), "is_fitted", None)
        if is_fitted is None:  # an estimator set in its place that is no CatBoost model
            return super().__sklearn_is_fitted__()
        try:
            return bool(is_fitted())
        except Exception:  # noqa: BLE001 - never raises, as scikit-learn's check
            return False


class _ReadThreads:
    """Reads given their threads per call: left at its default, CatBoost reads on every
    processor core whatever the setting and the read's bound. A model given `thread_count`
    reads on it, as the caller chose."""

    def _read_thread_count(self, X):
        """The `thread_count` of a read of `X`: what its rows are worth (`read_threads`), or -1,
        CatBoost's default, where the model was given its own."""
        if self.estimator.get_param("thread_count") is not None:  # one setting, not a copy of all
            return -1
        return read_threads(X)

    def _read_keywords(self, X):
        threads = self._read_thread_count(X)
        return {} if threads == -1 else {"thread_count": threads}


class VtCatBoostRegressor(_FreshWhenFitted, _DeclaredCategories, _FittedByItsOwnWord, _ReadThreads,
                          VtSKLearnRegressor, FANOVATreeInterpretBase):
    """CatBoost regressor; the arguments after `name` build `CatBoostRegressor` unchanged."""

    _parameter_constraints = CATBOOST_REGRESSOR
    _fit_held, _read_held = POOL_BUILDERS, POOL_BUILDERS[1:]

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostRegressor(**kwargs))

    get_params = estimator_params


class VtCatBoostClassifier(_FreshWhenFitted, _DeclaredCategories, _FittedByItsOwnWord, _ReadThreads,
                           VtSKLearnClassifier, FANOVATreeInterpretBase):
    """CatBoost classifier; the arguments after `name` build `CatBoostClassifier` unchanged."""

    _refuses_one_class = True

    _parameter_constraints = CATBOOST_CLASSIFIER
    _fit_held, _read_held = POOL_BUILDERS, POOL_BUILDERS[1:]

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=CatBoostClassifier(**kwargs))

    get_params = estimator_params

    def _predict_proba(self, X):
        # The estimator's own steps of `predict_proba`, its pool building held.
        probabilities = catboost_probabilities(self.estimator, X, self._read_thread_count(X))
        return super()._predict_proba(X) if probabilities is None else probabilities
