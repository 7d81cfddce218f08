"""The one entry that unwraps a fitted tree-ensemble wrapper: picks the unwrapper by the
model's class name and depth, then answers for it."""

import json

import numpy as np

from vantor.testsuite.interpret.fanova.refusals import DepthRefusal, depth_refusal  # noqa: F401 - importable here too
from vantor.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from vantor.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)
from vantor.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from vantor.testsuite.interpret.fanova.tree_constant.extractor.randomforest import (
    InterpretRFClassifier, InterpretRFRegressor)
from vantor.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot
from vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree
from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear
from vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree

_DEPTH_2 = "Does not support max_depth > 2."
_DEPTH_1 = "Does not support max_depth > 1."

_CONSTANT = {
    "VtRandomForestRegressor": InterpretRFRegressor, "VtRandomForestClassifier": InterpretRFClassifier,
    "VtGradientBoostingRegressor": InterpretGBDTRegressor,
    "VtGradientBoostingClassifier": InterpretGBDTClassifier,
}


def _check_depth(limit, message, unlimited_below=None, model=None, key="max_depth"):
    """Refuse trees deeper than `limit`, as fitted (`fitted_setting`): the refusal names the
    setting, or the fitted depth where the setting was changed since the fit."""
    # XGBoost and LightGBM read 0 (LightGBM any negative) as "no limit".
    def refused(value):
        return value is None or (unlimited_below is not None and value < unlimited_below) or value > limit

    fitted = fitted_setting(model, key)
    if refused(fitted):
        setting = model.get_params().get(key)
        raise depth_refusal(message, model, setting if refused(setting) else fitted, key)


_UNREAD = object()


def _first_tree(model):
    trees = getattr(model, "estimators_", None)
    if trees is None:
        return None
    flat = np.ravel(np.asarray(trees, dtype=object)) if not isinstance(trees, list) else trees
    return flat[0] if len(flat) else None


def _tree_depth(node):
    children = node.get("children") or []
    return 1 + max(_tree_depth(child) for child in children) if children else 0


def _booster_setting(model, key):
    """The setting `key` the model's trees were grown with, read from the fitted trees; `_UNREAD`
    where they do not tell it."""
    estimator = getattr(model, "estimator", model)
    name = type(model).__name__
    try:
        if name.startswith("VtXGB"):
            # XGBoost writes a changed setting into the fitted booster too: the trees tell.
            if key != "max_depth":
                return _UNREAD
            # (Read as at least 1: 0 would mean "no limit" as a setting, not trees of a single leaf.)
            dumps = estimator.get_booster().get_dump(dump_format="json")
            return max([1] + [_tree_depth(json.loads(tree)) for tree in dumps])
        if name.startswith("VtLGBM"):
            params = estimator.booster_.params
            if key in params:
                return params[key]
            return {"max_depth": -1, "linear_tree": False, "linear_trees": False}.get(key, _UNREAD)
        if name.startswith("VtCatBoost"):
            return estimator.get_all_params()[key]
        tree = _first_tree(model)
        if tree is not None and hasattr(tree, key):
            return getattr(tree, key)
    except Exception:  # an older library or a model read from a file: the settings tell
        return _UNREAD
    return _UNREAD


def fitted_setting(model, key):
    """The setting `key` that the fitted trees of `model` were grown with: the trees' own record
    where they keep one, else the model's setting (the two differ once a setting is changed
    after the fit, and the trees are what the effects are read from)."""
    found = _booster_setting(model, key)
    return model.get_params().get(key) if found is _UNREAD else found


class InterpretEnsembleTree:
    """Unwrapper of a fitted tree-ensemble model, chosen by its class name and depth.

    Every attribute it lacks (`fit`, `effects_`, `intercept_`, `_predict_effect`, ...) is the
    chosen unwrapper's.

    Raises
    ------
    ValueError
        "Not supported estimator." for any other class name (subclasses included), "Does not
        support max_depth > 2." (or "> 1." for GLM and neural trees) when the depth is unset,
        unlimited or too large.
    """

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000):
        name = model.__class__.__name__
        common = dict(model=model, feature_names=feature_names, feature_types=feature_types,
                      purification=purification, sample_size=sample_size)
        if name in ("VtCatBoostRegressor", "VtCatBoostClassifier"):
            params = model.get_params()
            key = "depth" if "depth" in params else "max_depth"
            _check_depth(2, _DEPTH_2, model=model, key=key)
            unwrapper = InterpretCATBoost(tolerance=tolerance, **common)
        elif name in ("VtXGBRegressor", "VtXGBClassifier"):
            _check_depth(2, _DEPTH_2, unlimited_below=1, model=model)
            unwrapper = InterpretXGBoot(tolerance=tolerance, **common)
        elif name in _CONSTANT:
            _check_depth(2, _DEPTH_2, model=model)
            unwrapper = _CONSTANT[name](tolerance=tolerance, **common)
        elif name in ("VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier"):
            _check_depth(1, _DEPTH_1, model=model)
            unwrapper = InterpretBGLMTree(is_boost=True, **common)
        elif name in ("VtNeuralTreeRegressor", "VtNeuralTreeClassifier"):
            _check_depth(1, _DEPTH_1, model=model)
            unwrapper = InterpretNeuralTree(**common)
        elif name in ("VtLGBMRegressor", "VtLGBMClassifier"):
            _check_depth(2, _DEPTH_2, unlimited_below=1, model=model)
            if fitted_setting(model, "linear_tree") or fitted_setting(model, "linear_trees"):
                unwrapper = InterpretLGBMLinear(**common)
            else:
                unwrapper = InterpretLGBM(tolerance=tolerance, **common)
        else:
            raise ValueError("Not supported estimator.")
        self.__unp__ = unwrapper

    def __getattr__(self, attr):
        # Reached only for names the dispatcher lacks; a copy made without the constructor has
        # no unwrapper, and looking it up here again would recurse.
        try:
            unwrapper = self.__dict__["__unp__"]
        except KeyError:
            raise AttributeError(f"'InterpretEnsembleTree' has no unwrapper to answer {attr!r}.") from None
        return getattr(unwrapper, attr)
