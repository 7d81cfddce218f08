"""Wrappers that bring any scikit-learn style estimator under the model contract.

The wrapper holds the estimator in `estimator`, fits and predicts through it and answers every
attribute it lacks itself from the estimator, so a fitted estimator's state (``classes_``,
``feature_importances_``, ...) reads on the wrapper.
"""

import warnings

from sklearn.base import ClassifierMixin, RegressorMixin
from sklearn.utils.validation import check_is_fitted

from vantor.models.base import ModelBaseClassifier, ModelBaseRegressor


def estimator_params(self, deep=True):
    """The wrapped estimator's own parameters, for wrappers that build their estimator."""
    return self.estimator.get_params(deep=deep)


class _EstimatorWrapper:
    """What both wrappers share: holding, fitting, parametrising and forwarding to `estimator`."""

    def __init__(self, estimator, name=None):
        self.name = name
        self.estimator = estimator

    def __getattr__(self, attr):
        # Reached only when the normal lookup failed. `estimator` itself and the interpreter's
        # special names are never forwarded: copying or unpickling probes for `__deepcopy__`,
        # `__setstate__`, ... on objects whose `estimator` is not set yet, and a forwarded
        # `__deepcopy__` would copy the bare estimator instead of the wrapper.
        if attr == "estimator" or (attr.startswith("__") and attr.endswith("__")):
            raise AttributeError(f"'{type(self).__name__}' object has no attribute '{attr}'")
        try:
            estimator = self.__dict__["estimator"]
        except KeyError:
            raise AttributeError(
                f"'{type(self).__name__}' object has no attribute '{attr}' (it holds no estimator)"
            ) from None
        return getattr(estimator, attr)

    def __sklearn_is_fitted__(self):
        """Whether the estimator is fitted; never raises."""
        try:
            check_is_fitted(self.estimator)
        except Exception:
            return False
        return True

    def get_params(self, deep=True):
        """The name and the estimator; the estimator's own parameters are not listed."""
        return {"name": self.name, "estimator": self.estimator}

    def set_params(self, **params):
        """Take "name" and "estimator", pass every other key to the estimator's `set_params`."""
        if "name" in params:
            self.name = params.pop("name")
        if "estimator" in params:
            self.estimator = params.pop("estimator")
        self.estimator.set_params(**params)
        return self

    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit the estimator in place; when it refuses the call, once more without weights."""
        try:
            self.estimator.fit(X=X, y=y, sample_weight=sample_weight, **kwargs)
        except (TypeError, ValueError) as error:
            if sample_weight is not None:
                warnings.warn(
                    f"{type(self.estimator).__name__}.fit refused the sample weights ({error}); "
                    "fitting without them.",
                    UserWarning,
                    stacklevel=2,
                )
            self.estimator.fit(X=X, y=y, **kwargs)
        return self


class VtSKLearnRegressor(RegressorMixin, _EstimatorWrapper, ModelBaseRegressor):
    """A scikit-learn style regressor under the model contract.

    Parameters
    ----------
    estimator : object
        The regressor, held by reference; fitting the wrapper fits it in place.
    name : str, optional
        The model's name; the class's name when None.
    """

    def _predict(self, X):
        return self.estimator.predict(X)


class VtSKLearnClassifier(ClassifierMixin, _EstimatorWrapper, ModelBaseClassifier):
    """A scikit-learn style classifier under the model contract.

    Parameters
    ----------
    estimator : object
        The classifier, held by reference; its ``classes_`` are the model's.
    name : str, optional
        The model's name; the class's name when None.
    """

    def _predict_proba(self, X):
        return self.estimator.predict_proba(X)
