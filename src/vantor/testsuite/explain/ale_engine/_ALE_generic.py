"""The ALE entry: checks its arguments, decides the feature type and computes the effect."""

import logging

import pandas as pd

from ._src.ALE_1D import aleplot_1D_categorical, aleplot_1D_continuous, aleplot_1D_discrete
from ._src.ALE_2D import aleplot_2D_continuous

logger = logging.getLogger(__name__)
logger.setLevel(logging.INFO)
logging.basicConfig(format="%(name)s:%(levelname)s: %(message)s")

_FEATURE_TYPES = ("auto", "numerical", "discrete", "categorical")


def _decide_type(X, feature, distinct):
    logger.debug("Detecteing feature type ....")
    if X[feature].dtype.kind in "iuf":
        if distinct <= 10 or distinct / X.shape[0] <= 0.002:
            logger.info("Discrete feature detected.")
            return "discrete"
        logger.info("numerical feature detected.")
        return "numerical"
    logger.info("categorical feature detected.")
    return "categorical"


def ale(X, predict_func, feature, feature_type="auto", grid_size=20, include_CI=True, C=0.95,
        encode_fun=None, predictors=None, plot=True, contour=False, fig=None, ax=None):
    """Accumulated local effect of one feature (a frame with "eff", "size" and the band
    columns) or of a pair of features (a centred grid). ``plot``, ``contour``, ``fig`` and
    ``ax`` are accepted and ignored: nothing is drawn."""
    if not isinstance(X, pd.DataFrame):
        raise Exception("The arguemnt 'X' must be a pandas DataFrame")
    if not isinstance(feature, list) or not all(isinstance(f, str) for f in feature) or len(feature) > 2:
        raise Exception("The arguemnt 'feature' must be a list of at most two feature names (strings)")
    missing = [f for f in feature if f not in X.columns]
    if missing:
        raise Exception("Feature(s) {} was(were) not found in the column names of X".format(missing))
    if feature_type not in _FEATURE_TYPES:
        print(feature_type)
        raise Exception("The argument 'feature_type' should be 'auto', 'numerical', 'discrete', "
                        "or 'categorical'")
    if not feature:
        raise Exception("The arguemnt 'feature' must be a list of at most two feature names (strings)")
    if len(feature) == 2:
        return aleplot_2D_continuous(X=X, predict_func=predict_func, features=feature,
                                     grid_size=grid_size)
    name = feature[0]
    distinct = X[name].nunique(dropna=False)
    if include_CI and not 0 <= C <= 1:
        raise Exception("The argument 'C' (confidence level) should be a value between 0 and 1")
    if feature_type == "auto":
        feature_type = _decide_type(X, name, distinct)
    if feature_type == "numerical":
        return aleplot_1D_continuous(X=X, predict_func=predict_func, feature=name,
                                     grid_size=grid_size, include_CI=include_CI, C=C)
    if feature_type == "discrete":
        return aleplot_1D_discrete(X=X, predict_func=predict_func, feature=name,
                                   include_CI=include_CI, C=C)
    if encode_fun is None:
        raise Exception("Argument 'encode_fun' not given. With categorical/string features, an "
                        "encoding function should be provided.")
    if predictors is None:
        raise Exception("Argument 'predictors' not given. With categorical/string features, a "
                        "list of predictors (column names) should be provided.")
    return aleplot_1D_categorical(X=X, predict_func=predict_func, feature=name,
                                  encode_fun=encode_fun, predictors=predictors,
                                  include_CI=include_CI, C=C)
