import copy
import pickle

import numpy as np
import pytest
from xgboost import XGBRegressor

from vantor.models.wrappers.builtin.xgboost import VtXGBRegressor
from vantor.testsuite.interpret.fanova.tree_constant.extractor.catboost import InterpretCATBoost
from vantor.testsuite.interpret.fanova.tree_constant.extractor.gradientboosting import (
    InterpretGBDTClassifier, InterpretGBDTRegressor)
from vantor.testsuite.interpret.fanova.tree_constant.extractor.lightgbm import InterpretLGBM
from vantor.testsuite.interpret.fanova.tree_constant.extractor.randomforest import (
    InterpretRFClassifier, InterpretRFRegressor)
from vantor.testsuite.interpret.fanova.tree_constant.extractor.xgboost import InterpretXGBoot
from vantor.testsuite.interpret.fanova.tree_ensemble import InterpretEnsembleTree
from vantor.testsuite.interpret.fanova.tree_linear.extractor.glmtreeboost import InterpretBGLMTree
from vantor.testsuite.interpret.fanova.tree_linear.extractor.lightgbm import InterpretLGBMLinear
from vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree

DEPTH_2 = "Does not support max_depth > 2."
DEPTH_1 = "Does not support max_depth > 1."


def _stand_in(name, **params):
    """An object of the given class name whose `get_params` returns ``params``."""
    return type(name, (), {"get_params": lambda self: dict(params)})()


def _build(model, **kwargs):
    return InterpretEnsembleTree(model, ["a", "b"], ["numerical"] * 2, **kwargs)


@pytest.mark.parametrize("name,params,expected", [
    ("VtCatBoostRegressor", {"depth": 2, "max_depth": 9}, InterpretCATBoost),
    ("VtCatBoostClassifier", {"max_depth": 2}, InterpretCATBoost),
    ("VtXGBRegressor", {"max_depth": 1}, InterpretXGBoot),
    ("VtXGBClassifier", {"max_depth": 2}, InterpretXGBoot),
    ("VtLGBMRegressor", {"max_depth": 2}, InterpretLGBM),
    ("VtLGBMClassifier", {"max_depth": 2, "linear_tree": True}, InterpretLGBMLinear),
    ("VtLGBMRegressor", {"max_depth": 1, "linear_trees": True}, InterpretLGBMLinear),
    ("VtGLMTreeBoostRegressor", {"max_depth": 1}, InterpretBGLMTree),
    ("VtNeuralTreeClassifier", {"max_depth": 1}, InterpretNeuralTree),
    ("VtRandomForestRegressor", {"max_depth": 2}, InterpretRFRegressor),
    ("VtRandomForestClassifier", {"max_depth": 2}, InterpretRFClassifier),
    ("VtGradientBoostingRegressor", {"max_depth": 2}, InterpretGBDTRegressor),
    ("VtGradientBoostingClassifier", {"max_depth": 1}, InterpretGBDTClassifier),
])
def test_class_name_and_depth_choose_the_unwrapper(name, params, expected):
    model = _stand_in(name, **params)
    dispatcher = _build(model, purification=False, tolerance=0.01, sample_size=77)
    unwrapper = dispatcher.__unp__
    assert type(unwrapper) is expected and unwrapper.model is model
    assert unwrapper.sample_size == 77 and unwrapper.purification is False
    # Only the constant-leaf unwrappers take a tolerance.
    assert getattr(unwrapper, "tolerance", None) == (None if expected in (
        InterpretLGBMLinear, InterpretBGLMTree, InterpretNeuralTree) else 0.01)


@pytest.mark.parametrize("name,params,message", [
    ("VtXGBRegressor", {"max_depth": None}, DEPTH_2),
    ("VtXGBClassifier", {"max_depth": 0}, DEPTH_2),
    ("VtXGBRegressor", {"max_depth": 3}, DEPTH_2),
    ("VtLGBMRegressor", {"max_depth": -1}, DEPTH_2),
    ("VtLGBMClassifier", {"max_depth": 0}, DEPTH_2),
    ("VtLGBMRegressor", {"max_depth": 3, "linear_tree": True}, DEPTH_2),
    ("VtRandomForestClassifier", {"max_depth": None}, DEPTH_2),
    ("VtGradientBoostingRegressor", {"max_depth": 3}, DEPTH_2),
    ("VtCatBoostRegressor", {}, DEPTH_2),
    ("VtCatBoostClassifier", {"depth": None, "max_depth": 2}, DEPTH_2),
    ("VtGLMTreeBoostClassifier", {"max_depth": 2}, DEPTH_1),
    ("VtNeuralTreeRegressor", {"max_depth": 2}, DEPTH_1),
    ("VtDecisionTreeRegressor", {"max_depth": 1}, "Not supported estimator."),
])
def test_unsupported_models_are_refused(name, params, message):
    with pytest.raises(ValueError, match=message.replace(".", r"\.")):
        _build(_stand_in(name, **params))


def test_subclasses_and_bare_estimators_are_refused():
    class MyXGB(VtXGBRegressor):
        pass

    for model in (MyXGB(max_depth=2), XGBRegressor(max_depth=2)):
        with pytest.raises(ValueError, match="Not supported estimator"):
            _build(model)


@pytest.fixture(scope="module")
def xgb_fit():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(300, 3))
    y = X[:, 0] * X[:, 1] + X[:, 2] ** 2 + rng.normal(scale=0.1, size=300)
    return X, VtXGBRegressor(max_depth=2, n_estimators=40, n_jobs=2).fit(X, y)


def test_dispatcher_forwards_to_its_unwrapper_and_survives_copies(xgb_fit):
    X, model = xgb_fit
    dispatcher = InterpretEnsembleTree(model, ["a", "b", "c"], ["numerical"] * 3)
    dispatcher.fit(X)
    assert dispatcher.effects_ is dispatcher.__unp__.effects_
    assert dispatcher.intercept_ == dispatcher.__unp__.intercept_
    dispatcher.note = 1
    assert not hasattr(dispatcher.__unp__, "note")
    with pytest.raises(AttributeError):
        dispatcher.not_there
    for clone in (copy.deepcopy(dispatcher), pickle.loads(pickle.dumps(dispatcher))):
        np.testing.assert_array_equal(clone._predict_effect(0, X), dispatcher._predict_effect(0, X))
    # Made without the constructor: nothing to forward to, one error at once.
    bare = InterpretEnsembleTree.__new__(InterpretEnsembleTree)
    with pytest.raises(AttributeError, match="no unwrapper"):
        bare.effects_


def test_exported_effects_add_up_to_the_prediction(xgb_fit):
    X, model = xgb_fit
    model.extract_model_info(X, ["a", "b", "c"], ["numerical"] * 3)
    total = model.vantor_intercept_ + sum(model.predict_effect(item["fidx"], X)
                                          for group in model.vantor_effects_.values() for item in group.values())
    np.testing.assert_allclose(total, model.predict(X), rtol=0, atol=1e-5)
    assert set(model.vantor_effects_) == {"main_effect", "interaction"}
