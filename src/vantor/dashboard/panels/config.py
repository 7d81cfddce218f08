"""The dashboard's model catalogue: the 26 model classes of its training, tuning and
leaderboard panels, their families, and the settings a user may give each class.

Loading this module imports every model family.
"""

import vantor.models as _models

REGRESSOR = [
    "VtXGBRegressor", "VtElasticNet", "VtDecisionTreeRegressor", "VtGradientBoostingRegressor",
    "VtRandomForestRegressor", "VtLGBMRegressor", "VtCatBoostRegressor", "VtGAMINetRegressor",
    "VtReLUDNNRegressor", "VtGLMTreeRegressor", "VtGLMTreeBoostRegressor", "VtNeuralTreeRegressor",
    "VtMoERegressor",
]

CLASSIFIER = [
    "VtXGBClassifier", "VtLogisticRegression", "VtDecisionTreeClassifier", "VtGradientBoostingClassifier",
    "VtRandomForestClassifier", "VtLGBMClassifier", "VtCatBoostClassifier", "VtGAMINetClassifier",
    "VtReLUDNNClassifier", "VtGLMTreeClassifier", "VtGLMTreeBoostClassifier", "VtNeuralTreeClassifier",
    "VtMoEClassifier",
]

MODEL_DICT = {name: getattr(_models, name) for name in REGRESSOR + CLASSIFIER}

# Short key -> (regressor, classifier, display name).
_FAMILIES = (
    ("dt", "VtDecisionTreeRegressor", "VtDecisionTreeClassifier", "DecisionTree"),
    ("xgb", "VtXGBRegressor", "VtXGBClassifier", "XGBoost"),
    ("linear", "VtElasticNet", "VtLogisticRegression", "GLM"),
    ("gbdt", "VtGradientBoostingRegressor", "VtGradientBoostingClassifier", "GBDT"),
    ("rf", "VtRandomForestRegressor", "VtRandomForestClassifier", "RandomForest"),
    ("lgbm", "VtLGBMRegressor", "VtLGBMClassifier", "LightGBM"),
    ("catboost", "VtCatBoostRegressor", "VtCatBoostClassifier", "CatBoost"),
    ("gaminet", "VtGAMINetRegressor", "VtGAMINetClassifier", "GAMINet"),
    ("reludnn", "VtReLUDNNRegressor", "VtReLUDNNClassifier", "ReluDNN"),
    ("glmtree", "VtGLMTreeRegressor", "VtGLMTreeClassifier", "GLMTree"),
    ("glmtreeboost", "VtGLMTreeBoostRegressor", "VtGLMTreeBoostClassifier", "GLMTreeBoost"),
    ("neuraltree", "VtNeuralTreeRegressor", "VtNeuralTreeClassifier", "NeuralTree"),
    ("moe", "VtMoERegressor", "VtMoEClassifier", "MOE"),
)

MODEL_NAME_DICT = {key: [regressor, classifier] for key, regressor, classifier, _ in _FAMILIES}
MODEL_NAME_GENERAL = {key: display for key, _, _, display in _FAMILIES}


def _number(default, type_, label, step, minimum, maximum):
    return {"default": default, "type": type_, "label": label, "info": {"step": step, "min": minimum, "max": maximum}}


def _choice(default, label, choices):
    return {"default": default, "type": str, "label": label, "info": list(choices)}


def _features(label):
    # The model panels fill `info` with their data set's feature names.
    return {"default": [], "type": list, "label": label, "info": []}


def _depth(default="2"):
    return _number(default, int, "Max Depth", 1, 1, 10)


def _estimators():
    return _number("100", int, "n_estimators", 1, 1, 1000)


def _rate(default, step=0.1):
    return _number(default, float, "Learning Rate", step, 0, 1)


def _reg(default, label, step=0.1):
    return _number(default, float, label, step, 0, 10)


def _seed():
    return _number("0", int, "Random State", 1, 0, 10000)


def _batch(default, label="Batch Size"):
    return _number(default, int, label, 1, 1, 10000)


def _epochs():
    return _number("1000", int, "Max Epochs", 1, 1, 100000)


def _monotonic():
    return {"mono_increasing_list": _features("Increasing Features"),
            "mono_decreasing_list": _features("Decreasing Features")}


_TREE_REGRESSION = ("squared_error", "friedman_mse", "absolute_error", "poisson")
_FOREST_REGRESSION = ("squared_error", "absolute_error", "friedman_mse", "poisson")
_TREE_CLASSIFICATION = ("gini", "entropy", "log_loss")


def _xgb():
    return {"max_depth": _depth(), "n_estimators": _estimators(), "eta": _rate("0.3"),
            "reg_alpha": _reg("0", "L1 Regularization"), "reg_lambda": _reg("1", "L2 Regularization"),
            "random_state": _seed(), **_monotonic()}


def _decision_tree(default, choices):
    return {"max_depth": _depth(), "criterion": _choice(default, "Criterion", choices), "random_state": _seed()}


def _gradient_boosting(loss_default, losses, with_alpha):
    params = {"max_depth": _depth(), "n_estimators": _estimators(), "learning_rate": _rate("0.3"),
              "loss": _choice(loss_default, "Loss", losses)}
    if with_alpha:
        params["alpha"] = _number("0.9", float, "Alpha", 0.01, 0, 1)
    params["random_state"] = _seed()
    return params


def _random_forest(default, choices):
    return {"max_depth": _depth(), "n_estimators": _estimators(), "criterion": _choice(default, "Criterion", choices),
            "random_state": _seed()}


def _lgbm():
    return {"max_depth": _depth(), "n_estimators": _estimators(), "learning_rate": _rate("0.1"),
            "boosting_type": _choice("gbdt", "Boosting Type", ("gbdt", "dart", "rf")),
            "reg_alpha": _reg("0", "L1 Regularization"), "reg_lambda": _reg("1", "L2 Regularization"),
            "random_state": _seed(), "monotone_penalty": _reg("0", "Monotone Penalty "), **_monotonic()}


def _catboost():
    return {"max_depth": _depth(), "n_estimators": _estimators(), "learning_rate": _rate("0.1"),
            "random_state": _seed()}


def _gaminet(batch_label):
    return {"interact_num": _number("10", int, "n_interactions", 1, 1, 100),
            "batch_size": _batch("1000", batch_label), "random_state": _seed(), **_monotonic()}


def _reludnn():
    return {"max_epochs": _epochs(), "batch_size": _batch("500"), "learning_rate": _rate("0.001", 0.001),
            "l1_reg": _number("0.00001", float, "L1 Regularization", 0.00001, 0, 1), "random_state": _seed()}


def _glmtree():
    return {"max_depth": _depth("1"), "reg_lambda": _reg("0.1", "L1 Regularization"), "random_state": _seed()}


def _glmtreeboost():
    return {"max_depth": _depth("1"), "n_estimators": _estimators(), "learning_rate": _rate("1.0"),
            "reg_lambda": _reg("0.01", "L1 Regularization", 0.01), "random_state": _seed()}


def _neuraltree():
    return {"n_estimators": _estimators(), "nn_max_epochs": _epochs(), "nn_batch_size": _batch("500"),
            "nn_lr": _rate("0.001", 0.001), "reg_lambda": _reg("0.01", "L1 Regularization", 0.01),
            "nn_temperature": _number("0.0001", float, "Temperature", 0.0001, 0, 1), "random_state": _seed()}


def _moe():
    return {"n_clusters": _number("10", int, "n_clusters", 1, 1, 20), "max_depth": _depth(),
            "n_estimators": _estimators(), "eta": _rate("0.3"), "reg_alpha": _reg("0", "L1 Regularization"),
            "reg_lambda": _reg("1", "L2 Regularization"), "random_state": _seed(), **_monotonic()}


# Every class gets parameter descriptions of its own, so the panels may complete one class's in place.
_PARAMS = {
    "VtXGBRegressor": _xgb,
    "VtElasticNet": lambda: {"alpha": _reg("0.1", "Alpha"), "l1_ratio": _number("0.1", float, "L1 Ratio", 0.1, 0, 1),
                             "random_state": _seed()},
    "VtDecisionTreeRegressor": lambda: _decision_tree("squared_error", _TREE_REGRESSION),
    "VtGradientBoostingRegressor": lambda: _gradient_boosting(
        "squared_error", ("squared_error", "absolute_error", "huber", "quantile"), True),
    "VtRandomForestRegressor": lambda: _random_forest("squared_error", _FOREST_REGRESSION),
    "VtLGBMRegressor": _lgbm,
    "VtCatBoostRegressor": _catboost,
    "VtGAMINetRegressor": lambda: _gaminet("Batch_size"),
    "VtReLUDNNRegressor": _reludnn,
    "VtGLMTreeRegressor": _glmtree,
    "VtGLMTreeBoostRegressor": _glmtreeboost,
    "VtNeuralTreeRegressor": _neuraltree,
    "VtMoERegressor": _moe,
    "VtXGBClassifier": _xgb,
    "VtLogisticRegression": lambda: {"penalty": _choice("l2", "Penalty", ("l1", "l2", "elasticnet")),
                                     "C": _reg("1.0", "C"), "random_state": _seed()},
    "VtDecisionTreeClassifier": lambda: _decision_tree("gini", _TREE_CLASSIFICATION),
    "VtGradientBoostingClassifier": lambda: _gradient_boosting("log_loss", ("log_loss", "exponential"), False),
    "VtRandomForestClassifier": lambda: _random_forest("gini", _TREE_CLASSIFICATION),
    "VtLGBMClassifier": _lgbm,
    "VtCatBoostClassifier": _catboost,
    "VtGAMINetClassifier": lambda: _gaminet("Batch Size"),
    "VtReLUDNNClassifier": _reludnn,
    "VtGLMTreeClassifier": _glmtree,
    "VtGLMTreeBoostClassifier": _glmtreeboost,
    "VtNeuralTreeClassifier": _neuraltree,
    "VtMoEClassifier": _moe,
}

MODEL_PARAM_DICT = {name: _PARAMS[name]() for name in REGRESSOR + CLASSIFIER}

# The argument that sets the threads of a class whose library would otherwise take every core.
_THREAD_ARGUMENT = {
    **{name: "n_jobs" for name in ("VtXGBRegressor", "VtXGBClassifier", "VtLGBMRegressor", "VtLGBMClassifier",
                                   "VtRandomForestRegressor", "VtRandomForestClassifier")},
    "VtCatBoostRegressor": "thread_count",
    "VtCatBoostClassifier": "thread_count",
}


def build_model(class_name, **params):
    """A model of the catalogue's class `class_name` with `params`; its threads come from the
    package's thread setting unless `params` set them."""
    from vantor.utils.threads import model_threads

    argument = _THREAD_ARGUMENT.get(class_name)
    if argument is not None and argument not in params:
        params[argument] = model_threads()
    if class_name == "VtLogisticRegression" and "penalty" in params:
        from vantor.models.wrappers.builtin.linear_model import logistic_penalty_settings

        params.update(logistic_penalty_settings(params.pop("penalty")))
    return MODEL_DICT[class_name](**params)
