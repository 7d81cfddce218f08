"""Public mixture-of-experts regressor and classifier under the model contract."""

from sklearn.base import is_regressor
from vantor.models.base import (BinaryClassifierMixin, BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier,
                                ModelBaseRegressor)
from vantor.models.moe.base import MoE
from vantor.models.utils import TwoClassLogitHooks
from vantor.utils.optional import import_optional

# Expert family -> (module, regressor wrapper, classifier wrapper).
_EXPERTS = {
    "xgboost": ("vantor.models.wrappers.builtin.xgboost", "VtXGBRegressor", "VtXGBClassifier"),
    "lightgbm": ("vantor.models.wrappers.builtin.lightgbm", "VtLGBMRegressor", "VtLGBMClassifier"),
    "catboost": ("vantor.models.wrappers.builtin.catboost", "VtCatBoostRegressor", "VtCatBoostClassifier"),
}

_PARAMETERS_DOC = """
    Parameters
    ----------
    name : str, optional
        The model's name; the class name when None.
    n_clusters : int, default 10
        Clusters, each with one gate and one expert.
    cluster_method : {"kmeans", "ltc"}, default "kmeans"
        k-means on the standardised cluster features, or learning-trajectory clustering.
    centroids : array-like, optional
        Given cluster centres, used in place of clustering.
    calibration : bool, default True
        Calibrate the gates' probabilities by cross-validation.
    cv : int, default 3
        Folds of that calibration.
    feature_names, cluster_features, gating_features : list of str, optional
        Column names, and the columns that define the clusters and that the gates read.
    ltc_baseline_n_estimators, ltc_baseline_max_depth, ltc_n_estimators, ltc_max_depth : int
        Settings of "ltc" clustering (300, 2, 100 and 5).
    expert : {"xgboost", "lightgbm", "catboost"}, default "xgboost"
        The experts' family.
    **kwargs
        Build the expert template: they go to the library estimator.
"""


def _template(expert, regression, kwargs):
    # An unknown family builds no template; fit refuses it (a constructor checks nothing).
    if not isinstance(expert, str) or expert not in _EXPERTS:
        return None
    module, regressor, classifier = _EXPERTS[expert]
    name = regressor if regression else classifier
    what = f"{'VtMoERegressor' if regression else 'VtMoEClassifier'} with expert={expert!r} ({name})"
    wrapper = getattr(import_optional(module, what), name)
    return wrapper(**kwargs)


class _MoEEstimator(MoE):
    """Construction and raw read-out shared by the two public classes."""

    def __init__(self, name=None, n_clusters=10, cluster_method="kmeans", centroids=None, calibration=True, cv=3,
                 feature_names=None, cluster_features=None, gating_features=None, ltc_baseline_n_estimators=300,
                 ltc_baseline_max_depth=2, ltc_n_estimators=100, ltc_max_depth=5, expert="xgboost", **kwargs):
        self.name = name
        self.expert = expert
        estimator = _template(expert, is_regressor(self), kwargs)
        super().__init__(estimator=estimator, n_clusters=n_clusters, cluster_method=cluster_method,
                         centroids=centroids, calibration=calibration, cv=cv, feature_names=feature_names,
                         cluster_features=cluster_features, gating_features=gating_features,
                         ltc_baseline_n_estimators=ltc_baseline_n_estimators,
                         ltc_baseline_max_depth=ltc_baseline_max_depth, ltc_n_estimators=ltc_n_estimators,
                         ltc_max_depth=ltc_max_depth)

    def _raw(self, X):
        return self.get_raw_output(X)


class VtMoERegressor(BoundRegressorMixin, _MoEEstimator, ModelBaseRegressor):
    __doc__ = "Mixture of boosted experts for regression, weighted by cluster gates.\n" + _PARAMETERS_DOC

    def _predict(self, X):
        return self._raw(X)


class VtMoEClassifier(BinaryClassifierMixin, BoundClassifierMixin, TwoClassLogitHooks, _MoEEstimator, ModelBaseClassifier):
    __doc__ = ("Mixture of boosted experts for two classes; the gates weight the experts' logits.\n"
               + _PARAMETERS_DOC)
