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


class DepthRefusal(ValueError):
    """A depth refusal, knowing the interpretation the refit would give (`interpreter_class`):
    an operation that interpretation lacks is refused as unsupported instead, since no refit
    would lead to it. `limit`, `depth` and `key` are the refused setting, read by a model that
    holds the refused one as a part and refuses in its own name."""

    def __init__(self, interpreter_class, text, message=None, depth=None, key="max_depth"):
        super().__init__(text)
        self.interpreter_class = interpreter_class
        self.message, self.depth, self.key = message, depth, key


def _who(model):
    name = getattr(model, "name", None)
    return f"{name!r} ({type(model).__name__})" if name is not None else type(model).__name__


def depth_refusal(message, model, depth, key="max_depth", part_of=None, interpreter_class=None):
    """The refusal of a tree model too deep to interpret: the limit, then the model, its setting
    and what works instead.

    `part_of` is the model the user fitted when `model` is one of its parts (a mixture's
    expert): the refusal names it, the setting it hands its parts and its interpretation
    (`interpreter_class`), since that model is the one to refit.
    """
    limit = message.rstrip(".").rsplit(" ", 1)[-1]
    setting = "no depth limit" if depth is None else f"{key}={depth}"
    if interpreter_class is None:
        from vantor.testsuite.interpret.fanova import InterpretFANOVA as interpreter_class
    if part_of is None:
        subject = f"The model {_who(model)} has {setting}, and its effects are read from trees"
        remedy = f"Refit it with {key}={limit} (or less) to interpret it"
    else:
        subject = (f"The experts of the model {_who(part_of)} are {type(model).__name__} models with {setting}, "
                   f"and their effects are read from trees")
        remedy = f"Refit {_who(part_of)} with {key}={limit} (or less), which it hands its experts, to interpret it"
    return DepthRefusal(interpreter_class,
        f"{message} {subject} of depth {limit} at most. {remedy}; the explain_* explainers "
        "(explain_pfi, explain_pdp, explain_ale, explain_shap, explain_lime) and the diagnose_* tests work "
        "at any depth.", message=message, depth=depth, key=key,
    )


def _check_depth(depth, limit, message, unlimited_below=None, model=None, key="max_depth"):
    # XGBoost and LightGBM read 0 (LightGBM any negative) as "no limit".
    if depth is None or (unlimited_below is not None and depth < unlimited_below) or depth > limit:
        raise depth_refusal(message, model, depth, key)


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
            _check_depth(params.get(key), 2, _DEPTH_2, model=model, key=key)
            unwrapper = InterpretCATBoost(tolerance=tolerance, **common)
        elif name in ("VtXGBRegressor", "VtXGBClassifier"):
            _check_depth(model.get_params().get("max_depth"), 2, _DEPTH_2, unlimited_below=1, model=model)
            unwrapper = InterpretXGBoot(tolerance=tolerance, **common)
        elif name in _CONSTANT:
            _check_depth(model.get_params().get("max_depth"), 2, _DEPTH_2, model=model)
            unwrapper = _CONSTANT[name](tolerance=tolerance, **common)
        elif name in ("VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier"):
            _check_depth(model.get_params().get("max_depth"), 1, _DEPTH_1, model=model)
            unwrapper = InterpretBGLMTree(is_boost=True, **common)
        elif name in ("VtNeuralTreeRegressor", "VtNeuralTreeClassifier"):
            _check_depth(model.get_params().get("max_depth"), 1, _DEPTH_1, model=model)
            unwrapper = InterpretNeuralTree(**common)
        elif name in ("VtLGBMRegressor", "VtLGBMClassifier"):
            params = model.get_params()
            _check_depth(params.get("max_depth"), 2, _DEPTH_2, unlimited_below=1, model=model)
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
