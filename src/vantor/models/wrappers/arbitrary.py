"""Models built from user functions: a prediction or probability function and, optionally, a
training function, with any further keyword arguments as hyperparameters."""

import numpy as np

from vantor.models.base import (NAME, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor, rows_as_given, thread_bound)


def _get_params(self, function_key, deep=True):
    params = {function_key: getattr(self, function_key), "fit_function": self.fit_function,
              "name": self.__dict__.get("_name")}
    params.update(self.hyperparameters)
    return params


def _set_params(self, function_key, params):
    for key, value in params.items():
        if key in (function_key, "name", "fit_function"):
            setattr(self, key, value)
        else:
            self.hyperparameters[key] = value
    return self


def _call_fit(self, X, y, sample_weight):
    self._check_parameters()
    if not callable(self.fit_function):
        raise ValueError("The provided fit function is not callable.")
    self.fit_function(X, y, sample_weight, **self.hyperparameters)
    self.is_fitted_ = True


class _CallableModel:
    """What both callable models share: their hyperparameters and when they count as fitted."""

    # The functions read the hyperparameters at each call: a setting changed after a fit is
    # what they predict with, as a fresh model's would be.
    _settings_read_live = True

    @property
    def hyperparameters(self):
        """The keyword arguments handed to the functions (set them through `set_params`)."""
        stored = self.__dict__
        if "_hyperparameters" not in stored:  # a model file written when they were public
            stored["_hyperparameters"] = stored.pop("hyperparameters", {})
        return stored["_hyperparameters"]

    @property
    def _parameter_constraints(self):
        # The hyperparameters mean what the user's functions make of them: theirs to check.
        return {**self._FUNCTIONS, "fit_function": [None, callable], "name": NAME,
                **dict.fromkeys(self.hyperparameters, "no_validation")}

    def __sklearn_is_fitted__(self):
        # Without a training function there is nothing to fit.
        return self.fit_function is None or self.__dict__.get("is_fitted_", False)


class VtRegressor(BoundRegressorMixin, _CallableModel, ModelBaseRegressor):
    """A regressor made of user functions.

    Parameters
    ----------
    predict_function : callable
        Called as ``predict_function(X, **hyperparameters)``.
    fit_function : callable, optional
        Called as ``fit_function(X, y, sample_weight, **hyperparameters)``; without it the model
        counts as fitted and cannot be trained.
    name : str, optional
        The model's name.
    **kwargs
        Hyperparameters handed to both functions.
    """

    def __init__(self, predict_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_function = predict_function
        self.fit_function = fit_function
        self._hyperparameters = dict(kwargs)

    _FUNCTIONS = {"predict_function": [callable]}
    _validate_predict_inputs = rows_as_given

    def get_params(self, deep=True):
        """The two functions, the name and every hyperparameter."""
        return _get_params(self, "predict_function", deep)

    def set_params(self, **params):
        """Set the functions or the name; any other key becomes a hyperparameter."""
        return _set_params(self, "predict_function", params)

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Train through the training function; returns the model."""
        _call_fit(self, X, y, sample_weight)
        return self

    def _predict(self, X):
        if not callable(self.predict_function):
            raise ValueError("The provided predict function is not callable.")
        return self.predict_function(X, **self.hyperparameters)


class VtClassifier(BoundClassifierMixin, _CallableModel, ModelBaseClassifier):
    """A classifier made of user functions.

    Parameters
    ----------
    predict_proba_function : callable
        Called as ``predict_proba_function(X)``; one column per class, in the order of
        ``classes_`` ([0, 1] until a fit).
    fit_function : callable, optional
        Called as ``fit_function(X, y, sample_weight, **hyperparameters)``.
    name : str, optional
        The model's name.
    **kwargs
        Hyperparameters handed to the training function.
    """

    def __init__(self, predict_proba_function, fit_function=None, name=None, **kwargs):
        self.name = name
        self.predict_proba_function = predict_proba_function
        self.fit_function = fit_function
        self._hyperparameters = dict(kwargs)

    @property
    def classes_(self):
        """The labels of the probability columns: [0, 1] until a fit, then the sorted labels of `y`."""
        stored = self.__dict__
        # A model file written when the labels were a plain attribute keeps them there.
        return stored.get("_classes", stored.get("classes_", [0, 1]))

    @classes_.setter
    def classes_(self, value):
        self._classes = value

    def __sklearn_is_fitted__(self):
        # Probabilities are served before any fit, for the classes [0, 1].
        return True

    _FUNCTIONS = {"predict_proba_function": [callable]}
    _validate_predict_inputs = rows_as_given

    def get_params(self, deep=True):
        """The two functions, the name and every hyperparameter."""
        return _get_params(self, "predict_proba_function", deep)

    def set_params(self, **params):
        """Set the functions or the name; any other key becomes a hyperparameter."""
        return _set_params(self, "predict_proba_function", params)

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Train through the training function and take the classes of `y`; returns the model."""
        _call_fit(self, X, y, sample_weight)
        self.classes_ = np.unique(y)
        return self

    def _predict_proba(self, X):
        if not callable(self.predict_proba_function):
            raise ValueError("The provided predict proba function is not callable.")
        return self.predict_proba_function(X)
