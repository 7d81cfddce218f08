"""The one entry that unwraps a fitted tree-ensemble wrapper: picks the unwrapper by the
model's class name and depth, then answers for it."""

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


def _check_depth(depth, limit, message, unlimited_below=None):
    # XGBoost and LightGBM read 0 (LightGBM any negative) as "no limit".
    if depth is None or (unlimited_below is not None and depth < unlimited_below) or depth > limit:
        raise ValueError(message)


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
            depth = params["depth"] if "depth" in params else params.get("max_depth")
            _check_depth(depth, 2, _DEPTH_2)
            unwrapper = InterpretCATBoost(tolerance=tolerance, **common)
        elif name in ("VtXGBRegressor", "VtXGBClassifier"):
            _check_depth(model.get_params().get("max_depth"), 2, _DEPTH_2, unlimited_below=1)
            unwrapper = InterpretXGBoot(tolerance=tolerance, **common)
        elif name in _CONSTANT:
            _check_depth(model.get_params().get("max_depth"), 2, _DEPTH_2)
            unwrapper = _CONSTANT[name](tolerance=tolerance, **common)
        elif name in ("VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier"):
            _check_depth(model.get_params().get("max_depth"), 1, _DEPTH_1)
            unwrapper = InterpretBGLMTree(is_boost=True, **common)
        elif name in ("VtNeuralTreeRegressor", "VtNeuralTreeClassifier"):
            _check_depth(model.get_params().get("max_depth"), 1, _DEPTH_1)
            unwrapper = InterpretNeuralTree(**common)
        elif name in ("VtLGBMRegressor", "VtLGBMClassifier"):
            params = model.get_params()
            _check_depth(params.get("max_depth"), 2, _DEPTH_2, unlimited_below=1)
            if params.get("linear_tree") or params.get("linear_trees"):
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
