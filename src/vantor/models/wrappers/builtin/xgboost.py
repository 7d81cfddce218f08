"""XGBoost under the model contract, with functional-ANOVA effect export.

XGBoost takes NaN in X (as missing values) and sparse matrices; the wrappers pass them on.
"""

from sklearn.preprocessing import LabelEncoder
from sklearn.utils.validation import column_or_1d
from xgboost import XGBClassifier, XGBRegressor

from vantor.models.base import refuse_one_class, refuse_text_and_dates, thread_bound
from vantor.models.wrappers.builtin.fanova_base import FANOVATreeInterpretBase
from vantor.models.wrappers.builtin.library_settings import XGBOOST
from vantor.models.wrappers.sklearn import VtSKLearnClassifier, VtSKLearnRegressor, _labels, estimator_params
from vantor.utils.adapters.xgboost_parts import MATRIX_BUILDERS, xgboost_probabilities

# Cells of X (rows times columns) per thread a fit left without `n_jobs` is worth (it then reads
# OpenMP's width at each call, which the fit bounds): fits of fewer cells were no faster on more
# threads quiet, and up to 3 times slower beside a busy load.
XGBOOST_CELLS_PER_THREAD = 250_000


def _settings(kwargs):
    # Categorical columns are taken only when the caller asks for them, on every release: XGBoost
    # 3.5 takes them by default, where earlier releases refused them.
    return {"enable_categorical": False, **kwargs}


def _categories(model):
    # XGBoost takes pandas categorical columns only when built with enable_categorical (a
    # setting of its constructor, held as an attribute: read without all its settings).
    if getattr(model.estimator, "enable_categorical", None):
        return True
    return "build the model with enable_categorical=True, or code the categories as numbers first"


class VtXGBRegressor(VtSKLearnRegressor, FANOVATreeInterpretBase):
    """XGBoost regressor; the arguments after `name` build `XGBRegressor` unchanged."""

    _parameter_constraints = XGBOOST
    _cells_per_thread = XGBOOST_CELLS_PER_THREAD
    _fit_held = MATRIX_BUILDERS

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=XGBRegressor(**_settings(kwargs)))

    get_params = estimator_params

    @thread_bound
    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit XGBoost on numeric (or pandas categorical) columns and a numeric target; returns the wrapper."""
        self._check_parameters()
        refuse_text_and_dates(self, X, y, numeric_target=True, categories=_categories(self), by_dtype=True)
        return self._fit_estimator(X, y, sample_weight=sample_weight, **kwargs)


class VtXGBClassifier(VtSKLearnClassifier, FANOVATreeInterpretBase):
    """XGBoost classifier; the arguments after `name` build `XGBClassifier` unchanged.

    Labels of any sortable type ("no"/"yes", 3/7, ...) are accepted: XGBoost itself trains on
    the positions 0, 1, ... of the sorted labels, and `classes_` holds the labels as given.
    """

    _parameter_constraints = XGBOOST
    _cells_per_thread = XGBOOST_CELLS_PER_THREAD
    _fit_held = MATRIX_BUILDERS

    def __init__(self, name=None, **kwargs):
        super().__init__(name=name, estimator=XGBClassifier(**_settings(kwargs)))

    get_params = estimator_params

    @thread_bound
    def fit(self, X, y, sample_weight=None, **kwargs):
        """Fit XGBoost on the labels' positions in `classes_`; returns the wrapper.

        The labels of an `eval_set` are coded the same way. A target of one class is refused:
        XGBoost would fit it and predict it everywhere.
        """
        self._check_parameters()
        refuse_text_and_dates(self, X, categories=_categories(self), by_dtype=True)
        y = _labels(self, y)
        # The labels' positions in one pass of the encoder over them, its fit and transform in one.
        encoder = LabelEncoder()
        positions = encoder.fit_transform(y)
        refuse_one_class(self, encoder.classes_)
        if "eval_set" in kwargs and kwargs["eval_set"] is not None:
            kwargs["eval_set"] = [(X_eval, encoder.transform(column_or_1d(y_eval)))
                                  for X_eval, y_eval in kwargs["eval_set"]]
        # The positions are checked labels already (`_labels` above): fitted as they are.
        self._fit_estimator(X, positions, sample_weight=sample_weight, **kwargs)
        self.classes_ = encoder.classes_
        return self

    def _predict_proba(self, X):
        # An array goes to the booster's own read, as the estimator's `predict_proba` sends it.
        probabilities = xgboost_probabilities(self.estimator, X)
        return self.estimator.predict_proba(X) if probabilities is None else probabilities
