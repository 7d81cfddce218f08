"""Elastic net and logistic regression with in-model one-hot encoding and main-effect export.

Each categorical feature is one-hot encoded by an encoder of its own; the column of its first
category is kept but set to zero, so that category is the baseline against which the others'
coefficients are measured.
"""

import copy
import inspect

import numpy as np
import pandas as pd
from sklearn.base import is_classifier
from sklearn.linear_model import ElasticNet, LogisticRegression
from sklearn.preprocessing import OneHotEncoder

from vantor.models.base import (check_sample_weight, checks_dataset, checks_rows, refuse_unfitted, takes_as_they_are,
                                thread_bound, validate_model_data)
from vantor.models.wrappers.builtin.library_settings import library_constraints
from vantor.models.wrappers.sklearn import (
    VtSKLearnClassifier,
    VtSKLearnRegressor,
    _EstimatorWrapper,
    _fit_threads,
    estimator_params,
)
from vantor.utils.adapters.sklearn_parts import logistic_probabilities, logistic_settings_of_release
from vantor.utils.constants import CATEGORICAL, NUMERICAL
from vantor.utils.toolkit_warnings import warn_the_user

_OWN_PARAMETERS = ("feature_names", "feature_types")


def _linear_constraints(estimator_class):
    # Names and types by position; a type other than "categorical" reads as numerical.
    return {**library_constraints(estimator_class), "feature_names": [None, "array-like"],
            "feature_types": [None, "array-like"]}


def _one_hot(encoder, name, column):
    """The one-hot columns of a categorical feature, its baseline column at zero."""
    dense = encoder.transform(pd.DataFrame({name: column}))
    dense = np.asarray(dense.todense() if hasattr(dense, "todense") else dense, dtype=float)
    dense[:, 0] = 0.0
    return dense


def _encoded_block(record, name, column):
    """The encoded table of one feature from its raw column."""
    encoder = record["encoder"]
    if encoder is None:
        return pd.DataFrame({record["feature_names_out"][0]: column})
    return pd.DataFrame(_one_hot(encoder, name, column), columns=record["feature_names_out"])


def _linear_tags(tags):
    # The encoding works on dense columns and one target.
    tags.input_tags.sparse = False
    tags.target_tags.multi_output = False
    return tags


def wrapper_func(encoders):
    """The transform from a raw array (columns by position) to the encoded table."""

    def transform(data):
        blocks = [
            _encoded_block(record, name, data[:, record["fidx"]]) for name, record in encoders.items()
        ]
        return pd.concat(blocks, axis=1)

    return transform


def encoded_values(encoders, data):
    """The encoded table of `data` as one array of floats, the values `wrapper_func` gives:
    numeric columns as they are, each categorical feature's one-hot block with its baseline
    column at zero. The estimator is fitted and read on it, without a frame built per column.

    The array is in column order, the layout the frame of blocks turned into when the estimator
    read it: a read sums each row's products in the same order, so predictions are the same to
    the last bit (a row-ordered array moved them by one unit in the last place).
    """
    records = list(encoders.values())
    data = np.asarray(data)
    if all(record["encoder"] is None for record in records):
        positions = [record["fidx"] for record in records]
        values = data if positions == list(range(data.shape[1])) else data[:, positions]
        return np.asfortranarray(values, dtype=float)
    width = sum(len(record["feature_names_out"]) for record in records)
    values = np.empty((data.shape[0], width), dtype=float, order="F")
    start = 0
    for name, record in encoders.items():
        column, encoder = data[:, record["fidx"]], record["encoder"]
        if encoder is None:
            values[:, start] = column
            start += 1
            continue
        dense = _one_hot(encoder, name, column)
        values[:, start:start + dense.shape[1]] = dense
        start += dense.shape[1]
    return values


def _tell_stopped_short(model):
    """Warn when the solver stopped at its iteration limit: scikit-learn's own warning of it is
    silenced with every other library's, and the coefficients are then not the fit's optimum."""
    limit = model.estimator.get_params().get("max_iter")
    done = np.max(np.atleast_1d(getattr(model.estimator, "n_iter_", 0)))
    if limit and done >= limit:
        named = f" {model.name!r}" if getattr(model, "name", None) else ""
        warn_the_user(f"{type(model).__name__}{named} stopped at its iteration limit (max_iter={limit}) "
                      "before its solver converged, so its coefficients are not those of its best fit: scale its "
                      "numerical inputs (DataSet.scale_numerical(method='standardize'), then preprocess()) or "
                      "give it a larger max_iter.")


class VtLinearModelBase:
    """One-hot encoding of categorical features and export of the per-feature main effects."""

    def __init__(self, feature_names=None, feature_types=None):
        self.feature_names = feature_names
        self.feature_types = feature_types

    def get_params(self, deep=True):
        """The name as given, `feature_names`, `feature_types`, then the estimator's parameters."""
        params = estimator_params(self, deep=deep)
        return {"name": params.pop("name"), **{key: getattr(self, key) for key in _OWN_PARAMETERS}, **params}

    def set_params(self, **params):
        """Set `feature_names` and `feature_types` here, the rest as the scikit-learn wrapper does."""
        for key in _OWN_PARAMETERS:
            if key in params:
                setattr(self, key, params.pop(key))
        return _EstimatorWrapper.set_params(self, **params)

    def _validate_predict_inputs(self, X):
        # Category columns may hold text: the values are checked, not converted to numbers.
        refuse_unfitted(self)
        if takes_as_they_are(self, X):
            return X  # what the validation would give back, unchecked a second time
        return validate_model_data(self, X, reset=False, dtype=None)

    def _validate_encoded_fit(self, X, y, sample_weight):
        # The validation drops column names of an earlier fit, which would otherwise be read
        # (and refused to be deleted) from the estimator's own names of the encoded columns.
        self.feature_names_in_ = None
        X, y = validate_model_data(self, X, y, dtype=None, ensure_min_samples=2,
                                   y_numeric=not is_classifier(self))
        if "feature_names_in_" not in self.__dict__:
            # Rows without column names: kept so, or the estimator's names of the encoded
            # columns would answer for them and every prediction on such rows would warn.
            self.feature_names_in_ = None
        weights = None if sample_weight is None else check_sample_weight(sample_weight, X.shape[0])
        return X, y, weights

    def _encode_categorical(self, X):
        n = self.n_features_in_
        if self.feature_names is None:
            self.feature_names_ = ["X" + str(position) for position in range(n)]
        else:
            self.feature_names_ = copy.deepcopy(self.feature_names)
        if self.feature_types is None:
            self.feature_types_ = [NUMERICAL] * n
        else:
            self.feature_types_ = copy.deepcopy(self.feature_types)
        encoders, names_out, categories = {}, [], []
        for fidx, (name, feature_type) in enumerate(zip(self.feature_names_, self.feature_types_)):
            if feature_type == CATEGORICAL:
                encoder = OneHotEncoder(handle_unknown="ignore")
                encoder.fit(pd.DataFrame({name: X[:, fidx]}))
                encoded = list(encoder.get_feature_names_out())
                feature_categories = list(encoder.categories_[0])
            else:
                encoder, encoded, feature_categories = None, [name], None
            encoders[name] = {"fidx": fidx, "encoder": encoder, "feature_names_out": encoded}
            categories.append(feature_categories)
            names_out.append(encoded)
        return encoders, names_out, categories

    def _fit_encoded(self, X, y, sample_weight):
        self._check_parameters()
        X, y, sample_weight = self._validate_encoded_fit(X, y, sample_weight)
        self.encoders_, self.feature_names_out_list_, self.categories_list_ = self._encode_categorical(X)
        encoded = encoded_values(self.encoders_, X)
        # A strength given as `C` reaches releases that take it as `alpha` in their terms.
        with _fit_threads(self, encoded, len(encoded)), logistic_settings_of_release(self.estimator):
            self.estimator.fit(encoded, y, sample_weight)
        _tell_stopped_short(self)
        self.coef_ = np.asarray(self.estimator.coef_, dtype=float).ravel()
        self.intercept_ = np.atleast_1d(np.asarray(self.estimator.intercept_, dtype=float)).ravel()
        return self

    def _encoded(self, X):
        if hasattr(self.estimator, "feature_names_in_"):
            # Fitted on the encoded frame (by an earlier release): read on a frame of its names.
            return wrapper_func(self.encoders_)(X)
        return encoded_values(self.encoders_, X)

    def _coef_runs(self):
        """`coef_` cut into one run per feature, in the order of the encoded columns."""
        widths = [len(names) for names in self.feature_names_out_list_]
        if self.coef_.size != sum(widths):
            raise ValueError(
                f"The effect export needs one coefficient per encoded column ({sum(widths)}), "
                f"the model has {self.coef_.size}: it is defined for two classes only."
            )
        return np.split(self.coef_, np.cumsum(widths)[:-1])

    @thread_bound
    @checks_rows
    def predict_effect(self, fidx, X):
        """The main effect of the feature at column `fidx` (an int or a one-element list).

        Only the feature's own encoded columns and their coefficients enter the effect, so the
        result does not depend on the other features; the intercept is not added.
        """
        fidx = int(np.ravel(fidx)[0])
        name = self.feature_names_[fidx]
        coefs = self._coef_runs()[fidx]
        block = _encoded_block(self.encoders_[name], name, np.asarray(X)[:, fidx])
        return np.asarray(block, dtype=float) @ coefs

    @thread_bound
    @checks_rows
    def extract_model_info(self, X):
        """Export the main effects of the fitted coefficients as `vantor_effects_`.

        `vantor_intercept_` is the fitted intercept; it plus every feature's effect is the
        model's raw output (the prediction of the elastic net, the log-odds of the logistic
        regression). The mean of each effect over `X` goes to `main_effect_mean_`.
        """
        self._effect_export(X).write_onto(self)

    @thread_bound
    @checks_rows
    def _effect_export(self, X):
        from vantor.testsuite.interpret.fanova.base import EffectExport

        runs = self._coef_runs()
        effects = {}
        means = np.zeros(np.shape(X)[1])
        for fidx, name in enumerate(self.feature_names_):
            effects[name] = {
                "fidx": [fidx],
                "type": self.feature_types_[fidx],
                "categories": self.categories_list_[fidx],
                "coefs": runs[fidx],
                "feature_names_out": self.feature_names_out_list_[fidx],
            }
            means[fidx] = np.mean(self.predict_effect(fidx, X))
        return EffectExport({"main_effect": effects}, float(self.intercept_[0]), self.predict_effect,
                            main_effect_mean_=means)

    @checks_dataset
    def interpret(self, dataset):
        """The effects on the data set's training rows and the linear view; the model keeps its
        export as it was."""
        from vantor.testsuite.interpret.linear_model.base import InterpretLinearModel

        return InterpretLinearModel(model=self, dataset=dataset, export=self._effect_export(dataset.train_x))


_PARAMETERS_DOC = """
    Parameters
    ----------
    name : str, optional
        The model's name.
    feature_names, feature_types : list, optional
        Names and types of the columns of X; "categorical" columns are one-hot encoded.
"""


class _EncodedLinearWrapper:
    """What the two linear wrappers share, ahead of the scikit-learn wrapper they derive from:
    the settings after `feature_types` build `_estimator_class`, the settings and predict
    checks are the linear base's, and the fit is on the encoded columns."""

    _estimator_class = None

    def __init__(self, name=None, feature_names=None, feature_types=None, **kwargs):
        VtLinearModelBase.__init__(self, feature_names=feature_names, feature_types=feature_types)
        super().__init__(name=name, estimator=self._estimator_class(**kwargs))

    get_params = VtLinearModelBase.get_params
    set_params = VtLinearModelBase.set_params
    _validate_predict_inputs = VtLinearModelBase._validate_predict_inputs

    def __sklearn_tags__(self):
        return _linear_tags(super().__sklearn_tags__())

    @thread_bound
    def fit(self, X, y, sample_weight=None):
        """Fit the model on the encoded columns of the raw table `X` (array, frame or list)."""
        return self._fit_encoded(X, y, sample_weight)


class VtElasticNet(_EncodedLinearWrapper, VtSKLearnRegressor, VtLinearModelBase):
    __doc__ = "Elastic-net regression; the arguments after `feature_types` build `ElasticNet`.\n" + _PARAMETERS_DOC

    _estimator_class, _parameter_constraints = ElasticNet, _linear_constraints(ElasticNet)

    def _predict(self, X):
        return self.estimator.predict(self._encoded(X))


# The mix of L1 in the penalty each named penalty stands for, and the solver that fits it.
_PENALTY_L1_RATIO = {"l2": 0.0, "l1": 1.0, "elasticnet": 0.5}


def logistic_penalty_settings(penalty):
    """The `LogisticRegression` settings of the named penalty ("l2", "l1" or "elasticnet") on the
    installed scikit-learn: `penalty` itself where the release still takes it, else `l1_ratio`
    (1.8 deprecates `penalty`, 1.10 removes it); L1 and elastic-net penalties take the saga solver."""
    if penalty not in _PENALTY_L1_RATIO:
        raise ValueError(f"penalty must be one of {sorted(_PENALTY_L1_RATIO)}; got {penalty!r}.")
    settings = {} if penalty == "l2" else {"solver": "saga"}
    parameter = inspect.signature(LogisticRegression).parameters.get("penalty")
    if parameter is not None and parameter.default != "deprecated":
        settings["penalty"] = penalty
        if penalty == "elasticnet":
            settings["l1_ratio"] = _PENALTY_L1_RATIO[penalty]
    else:
        settings["l1_ratio"] = _PENALTY_L1_RATIO[penalty]
    return settings


class VtLogisticRegression(_EncodedLinearWrapper, VtSKLearnClassifier, VtLinearModelBase):
    __doc__ = "Logistic regression; the arguments after `feature_types` build `LogisticRegression`.\n" + _PARAMETERS_DOC

    _estimator_class, _parameter_constraints = LogisticRegression, _linear_constraints(LogisticRegression)

    def _decision_function(self, X):
        return self.estimator.decision_function(self._encoded(X))

    def _predict_proba(self, X):
        encoded = self._encoded(X)
        if (isinstance(encoded, np.ndarray) and encoded.dtype == np.float64
                and encoded.shape[1] == getattr(self.estimator, "n_features_in_", None) and np.isfinite(encoded).all()):
            # Rows the estimator would take as they are: its own check of them again is skipped.
            probabilities = logistic_probabilities(self.estimator, encoded)
            if probabilities is not None:
                return probabilities
        return self.estimator.predict_proba(encoded)
