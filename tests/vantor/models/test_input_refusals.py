"""Every model refuses a malformed call before any work, and its two-class outputs agree in sign."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier

import vantor.models as vm

pytestmark = pytest.mark.pandas3

_XGB = {"n_estimators": 5, "max_depth": 2, "n_jobs": 1}
_NET = {"hidden_layer_sizes": (8,), "max_epochs": 5}
_GAMI = {"max_epochs": (1, 1, 1), "max_iter_per_epoch": 2, "warm_start": False, "interact_num": 1,
         "subnet_size_main_effect": (4,), "subnet_size_interaction": (4,), "n_jobs": 1}
_FUSED = {"use_spectral": False, "gbdt_params": {"n_estimators": 5, "max_depth": 2, "n_jobs": 1}}

# Model factories by name; a factory gets the training rows for the models built on a fitted ensemble.
FAMILIES = {
    "VtXGBRegressor": lambda X, y: vm.VtXGBRegressor(**_XGB),
    "VtXGBClassifier": lambda X, y: vm.VtXGBClassifier(**_XGB),
    "VtElasticNet": lambda X, y: vm.VtElasticNet(alpha=0.01),
    "VtLogisticRegression": lambda X, y: vm.VtLogisticRegression(),
    "VtGLMTreeRegressor": lambda X, y: vm.VtGLMTreeRegressor(max_depth=1, min_samples_leaf=20),
    "VtGLMTreeClassifier": lambda X, y: vm.VtGLMTreeClassifier(max_depth=1, min_samples_leaf=20),
    "VtGLMTreeBoostRegressor": lambda X, y: vm.VtGLMTreeBoostRegressor(n_estimators=2, min_samples_leaf=20),
    "VtGLMTreeBoostClassifier": lambda X, y: vm.VtGLMTreeBoostClassifier(n_estimators=2, min_samples_leaf=20),
    "VtNeuralTreeRegressor": lambda X, y: vm.VtNeuralTreeRegressor(nn_max_epochs=2, n_estimators=2,
                                                                   min_samples_leaf=20),
    "VtNeuralTreeClassifier": lambda X, y: vm.VtNeuralTreeClassifier(nn_max_epochs=2, n_estimators=2,
                                                                     min_samples_leaf=20),
    "VtReLUDNNRegressor": lambda X, y: vm.VtReLUDNNRegressor(**_NET),
    "VtReLUDNNClassifier": lambda X, y: vm.VtReLUDNNClassifier(**_NET),
    "VtMoERegressor": lambda X, y: vm.VtMoERegressor(n_clusters=2, n_estimators=3, n_jobs=1),
    "VtMoEClassifier": lambda X, y: vm.VtMoEClassifier(n_clusters=2, n_estimators=3, n_jobs=1),
    "VtGAMINetRegressor": lambda X, y: vm.VtGAMINetRegressor(**_GAMI),
    "VtGAMINetClassifier": lambda X, y: vm.VtGAMINetClassifier(**_GAMI),
    "VtFuseKernelRegressor": lambda X, y: vm.VtFuseKernelRegressor(**_FUSED),
    "VtFuseKernelClassifier": lambda X, y: vm.VtFuseKernelClassifier(**_FUSED),
    "VtDirectRSRegressor": lambda X, y: vm.VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB).fit(X, y)),
    "VtDirectRSClassifier": lambda X, y: vm.VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB).fit(X, y)),
    "VtDirectRSICLRegressor": lambda X, y: vm.VtDirectRSICLRegressor(
        vm.VtDirectRSRegressor(vm.VtXGBRegressor(**_XGB).fit(X, y)).fit(X, y), k=10),
    "VtDirectRSICLClassifier": lambda X, y: vm.VtDirectRSICLClassifier(
        vm.VtDirectRSClassifier(vm.VtXGBClassifier(**_XGB).fit(X, y)).fit(X, y), k=10),
    "VtGBDTKernelRegressor": lambda X, y: vm.VtGBDTKernelRegressor(vm.VtXGBRegressor(**_XGB).fit(X, y),
                                                                   kernel_topk=10, n_clusters=2),
    "VtGBDTKernelClassifier": lambda X, y: vm.VtGBDTKernelClassifier(vm.VtXGBClassifier(**_XGB).fit(X, y),
                                                                     kernel_topk=10, n_clusters=2),
}
# Without torch (the newest releases' step has none) the families built on it are left out, and
# each of their cases is skipped saying so; the other families are tested as ever.
_NO_TORCH = "needs torch, which is not installed (the 'torch' extra)"
ABSENT = set()
try:
    import torch  # noqa: F401
except ImportError:
    ABSENT = {name for name in FAMILIES if name.startswith(("VtNeuralTree", "VtReLUDNN", "VtGAMINet", "VtFuseKernel"))}
    for _name in ABSENT:
        del FAMILIES[_name]
CLASSIFIERS = [name for name in FAMILIES if "Classifier" in name or name == "VtLogisticRegression"]


@pytest.fixture(autouse=True)
def _skip_absent_families(request):
    callspec = getattr(request.node, "callspec", None)
    name = callspec.params.get("name") if callspec is not None else None
    if name in ABSENT:
        pytest.skip(f"{name} {_NO_TORCH}")


def _require_torch():
    if ABSENT:
        pytest.skip(f"the test fits a network, which {_NO_TORCH}")


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(200, 5))
    y = X[:, 0] - 0.5 * X[:, 1] + X[:, 2] * X[:, 3] + 0.1 * rng.normal(size=200)
    return X, y, np.where(y > 0, "yes", "no")


@pytest.fixture(scope="module")
def fitted(data):
    X, y, labels = data
    models = {}
    for name, factory in FAMILIES.items():
        target = labels if name in CLASSIFIERS else y
        models[name] = factory(X, target).fit(X, target)
    return models


@pytest.mark.parametrize("name", list(FAMILIES))
def test_another_width_is_refused_naming_both(fitted, data, name):
    X = data[0]
    model = fitted[name]
    methods = ["predict"] + (["predict_proba", "decision_function"] if name in CLASSIFIERS else [])
    for width in (4, 6, 50):
        wrong = np.resize(X, (len(X), width))
        for method in methods:
            with pytest.raises(ValueError, match=f"X has {width} features, but .* is expecting 5 features"):
                getattr(model, method)(wrong)


@pytest.mark.parametrize("name", list(FAMILIES))
def test_a_target_of_another_length_is_refused_naming_both(data, name):
    X, y, labels = data
    target = labels if name in CLASSIFIERS else y
    model = FAMILIES[name](X, target)
    with pytest.raises(ValueError, match=r"inconsistent numbers of samples: \[200, 150\]"):
        model.fit(X, target[:150])


@pytest.mark.parametrize("name", CLASSIFIERS)
def test_decision_sign_agrees_with_predict(fitted, data, name):
    X = data[0]
    model = fitted[name]
    assert list(model.classes_) == ["no", "yes"]
    np.testing.assert_array_equal(model.decision_function(X) > 0, model.predict(X) == model.classes_[1])


@pytest.mark.parametrize("name", [name for name in FAMILIES if not name.startswith("VtXGB")])
def test_nan_and_inf_are_refused_where_the_model_cannot_take_them(fitted, data, name):
    X = data[0].copy()
    X[3, 2] = np.nan
    with pytest.raises(ValueError, match="NaN"):
        fitted[name].predict(X)
    X[3, 2] = np.inf
    with pytest.raises(ValueError, match="infinity"):
        fitted[name].predict(X)


def test_xgboost_takes_nan(fitted, data):
    X = data[0].copy()
    X[3, 2] = np.nan
    assert np.isfinite(fitted["VtXGBRegressor"].predict(X)).all()


@pytest.mark.parametrize("name", ["VtXGBRegressor", "VtXGBClassifier", "VtDirectRSRegressor",
                                  "VtDirectRSICLClassifier", "VtGBDTKernelRegressor", "VtFuseKernelRegressor",
                                  "VtGLMTreeBoostRegressor", "VtNeuralTreeRegressor"])
@pytest.mark.parametrize("weights, message", [
    (np.zeros(200), "sums to zero"), (np.r_[-1.0, np.ones(199)], "non-negative"), (np.ones(199), "one per row"),
])
def test_invalid_weights_are_refused(data, name, weights, message):
    X, y, labels = data
    target = labels if name in CLASSIFIERS else y
    model = FAMILIES[name](X, target)
    with pytest.raises(ValueError, match=message):
        model.fit(X, target, sample_weight=weights)


@pytest.mark.parametrize("name", [name for name in FAMILIES if not name.startswith(("VtDirectRS", "VtGBDT"))])
def test_unfitted_models_raise_not_fitted(data, name):
    from sklearn.exceptions import NotFittedError

    X, y, labels = data
    model = FAMILIES[name](X, y)
    methods = ["predict"] + (["predict_proba", "decision_function"] if name in CLASSIFIERS else [])
    for method in methods:
        with pytest.raises(NotFittedError):
            getattr(model, method)(X)


@pytest.mark.parametrize("name", [name for name in FAMILIES if name.startswith(("VtDirectRS", "VtGBDT"))])
def test_fitted_base_models_refuse_an_unfitted_base_and_work_like_estimators(fitted, data, name):
    X, y, labels = data
    target = labels if name in CLASSIFIERS else y
    model = fitted[name]
    twin = clone(model)
    assert twin.get_params() == model.get_params()
    again = pickle.loads(pickle.dumps(twin.fit(X, target)))
    np.testing.assert_allclose(again.predict(X[:20]) == model.predict(X[:20]), True)
    base_key = "directrs_model" if "ICL" in name else "base_model"
    unfitted = clone(model).set_params(**{base_key: clone(model.get_params()[base_key])})
    with pytest.raises(ValueError, match=f"{base_key} .*must be fitted before"):
        unfitted.fit(X, target)


@pytest.mark.parametrize("name", list(FAMILIES))
def test_names_read_back_as_given(data, name):
    X, y, labels = data
    model = FAMILIES[name](X, labels if name in CLASSIFIERS else y)
    assert model.get_params()["name"] is None and clone(model).get_params()["name"] is None
    assert isinstance(model.name, str) and model.name
    named = clone(model).set_params(name="mine")
    assert named.name == clone(named).name == clone(named).get_params()["name"] == "mine"


def test_single_class_zero_and_one_row_fits_are_refused(data):
    _require_torch()
    X, y, _ = data
    with pytest.raises(ValueError, match="only one class"):
        vm.VtReLUDNNClassifier(**_NET).fit(X, np.ones(len(X)))
    with pytest.raises(ValueError, match="0 sample"):
        vm.VtXGBRegressor(**_XGB).fit(X[:0], y[:0])
    with pytest.raises(ValueError, match="1 sample"):
        vm.VtGAMINetRegressor(**_GAMI).fit(X[:1], y[:1])


@pytest.mark.parametrize("convert", [lambda X: pd.DataFrame(X, columns=list("abcde")), lambda X: X.tolist()])
def test_linear_models_take_frames_and_lists(data, convert):
    X, y, labels = data
    regression = vm.VtElasticNet(alpha=0.01).fit(convert(X), y)
    np.testing.assert_allclose(regression.predict(convert(X)), vm.VtElasticNet(alpha=0.01).fit(X, y).predict(X))
    classification = vm.VtLogisticRegression().fit(convert(X), labels)
    assert set(classification.predict(convert(X))) == {"no", "yes"}


def test_classifiers_are_tagged_binary_only_where_they_are():
    from sklearn.utils import get_tags

    for name in CLASSIFIERS:
        model = getattr(vm, name)
        binary_only = not name.startswith(("VtXGB", "VtLogistic", "VtFuseKernel"))
        instance = FAMILIES[name](None, None) if not name.startswith(("VtDirectRS", "VtGBDT")) else model(None)
        assert is_classifier(instance)
        assert get_tags(instance).classifier_tags.multi_class is not binary_only, name


# The catalogue's other models, which take their rows as fitted models of a library do.
LIBRARY_MODELS = {
    **{name: (lambda X, y, name=name: getattr(vm, name)()) for name in (
        "VtDecisionTreeRegressor", "VtDecisionTreeClassifier", "VtGradientBoostingRegressor",
        "VtGradientBoostingClassifier")},
    "VtRandomForestRegressor": lambda X, y: vm.VtRandomForestRegressor(n_estimators=5),
    "VtRandomForestClassifier": lambda X, y: vm.VtRandomForestClassifier(n_estimators=5),
    "VtLGBMRegressor": lambda X, y: vm.VtLGBMRegressor(n_estimators=5, verbose=-1),
    "VtLGBMClassifier": lambda X, y: vm.VtLGBMClassifier(n_estimators=5, verbose=-1),
    "VtCatBoostRegressor": lambda X, y: vm.VtCatBoostRegressor(iterations=5, verbose=0, thread_count=1),
    "VtCatBoostClassifier": lambda X, y: vm.VtCatBoostClassifier(iterations=5, verbose=0, thread_count=1),
    "VtSKLearnRegressor": lambda X, y: vm.VtSKLearnRegressor(__import__("sklearn.pipeline").pipeline.make_pipeline(
        __import__("sklearn.preprocessing").preprocessing.StandardScaler(),
        __import__("sklearn.ensemble").ensemble.GradientBoostingRegressor(n_estimators=5))),
    "VtSKLearnClassifier": lambda X, y: vm.VtSKLearnClassifier(
        __import__("sklearn.ensemble").ensemble.HistGradientBoostingClassifier(max_iter=5)),
}
# Models whose rows go, as given, to the user's functions or to stored scores: no fitted width.
ROWS_AS_GIVEN = {"VtRegressor", "VtClassifier", "VtScoredRegressor", "VtScoredClassifier"}
# Methods that train on the rows they get rather than read rows of the fit.
TRAINING = ("cost_complexity_pruning_path", "grid_search", "path", "randomized_search", "select_features")

_WALK = """
import inspect, json, sys
import numpy as np
sys.path.insert(0, {folder!r})
import test_input_refusals as t

rng = np.random.default_rng(0)
X = rng.normal(size=(200, 5))
y = X[:, 0] - 0.5 * X[:, 1] + 0.1 * rng.normal(size=200)
labels = np.where(y > 0, "yes", "no")
fillers = {{"y": None, "metrics": ["RMSE"]}}
for name, factory in {{**t.FAMILIES, **t.LIBRARY_MODELS}}.items():
    target = labels if name in t.CLASSIFIERS or "Classifier" in name else y
    model = factory(X, target).fit(X, target)
    model.calibrate_interval(X, target)
    for attr in sorted(dir(model)):
        if attr.startswith("_") or "fit" in attr or attr in t.TRAINING:
            continue
        method = getattr(model, attr, None)
        if not callable(method) or inspect.isclass(method):
            continue
        try:
            parameters = inspect.signature(method).parameters.values()
        except (TypeError, ValueError):
            continue
        rows = [p.name for p in parameters if p.name in ("X", "x", "data") or p.name.startswith("X_") or p.name.endswith("_X")]
        if not rows:
            continue
        for width in (6, 200):
            print("CALL", name, attr, width, file=sys.stderr, flush=True)
            arguments = {{p.name: (np.resize(X, (200, width)) if p.name == rows[0] else
                                   target if p.name == "y" else fillers.get(p.name, 0))
                         for p in parameters
                         if p.default is p.empty and p.kind in (p.POSITIONAL_OR_KEYWORD, p.KEYWORD_ONLY)
                         or p.name == rows[0]}}
            try:
                method(**arguments)
                outcome = "answered"
            except ValueError as error:
                expected = f"X has {{width}} features, but {{type(model).__name__}} is expecting 5 features"
                outcome = "refused" if expected in str(error) else f"ValueError: {{error}}"[:300]
            except Exception as error:
                outcome = f"{{type(error).__name__}}: {{error}}"[:300]
            print(json.dumps([name, attr, width, outcome]), flush=True)
"""


def test_every_method_reading_rows_refuses_another_width(tmp_path):
    import json
    import os
    import subprocess
    import sys

    walked = set(FAMILIES) | ABSENT | set(LIBRARY_MODELS) | ROWS_AS_GIVEN
    models = {name for name in vm.__all__ if name.startswith("Vt")}
    assert models == walked, models ^ walked
    script = _WALK.format(folder=os.path.dirname(__file__))
    result = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=900,
                            env={**os.environ, "MLFLOW_HOME": str(tmp_path / "store")})
    last_call = [line for line in result.stderr.splitlines() if line.startswith("CALL")][-1:]
    assert result.returncode == 0, (result.returncode, last_call, result.stderr[-2000:])
    outcomes = [json.loads(line) for line in result.stdout.splitlines() if line.startswith("[")]
    assert {name for name, *_ in outcomes} == set(FAMILIES) | set(LIBRARY_MODELS)
    failures = [o for o in outcomes if o[3] != "refused"]
    assert failures == [], "\n".join(map(str, failures))
    walked_methods = {(name, attr) for name, attr, *_ in outcomes}
    for must in [("VtXGBRegressor", "apply"), ("VtXGBClassifier", "apply"),
                 ("VtCatBoostClassifier", "predict_log_proba"), ("VtCatBoostClassifier", "staged_predict_proba"),
                 ("VtGAMINetRegressor", "predict_main_effect"), ("VtGLMTreeRegressor", "decision_path"),
                 ("VtGBDTKernelRegressor", "predict_with_context"), ("VtGBDTKernelClassifier", "nominate_head")]:
        assert must in walked_methods or must[0] in ABSENT


@pytest.mark.parametrize("name, setting, accepts", [
    ("VtGLMTreeBoostRegressor", {"n_estimators": 0}, r"an int in the range \[1, 100000\]"),
    ("VtGLMTreeRegressor", {"max_depth": -1}, r"an int in the range \[0, 2147483647\]"),
    ("VtGLMTreeRegressor", {"max_depth": "3"}, "an int"),
    ("VtGLMTreeClassifier", {"min_samples_leaf": 0}, r"an int in the range \[1, 2147483647\]"),
    ("VtReLUDNNRegressor", {"hidden_layer_sizes": (0,)}, r"a list or tuple, each entry an int in the range \[1, 2147483647\]"),
    ("VtReLUDNNClassifier", {"val_ratio": 1.5}, r"a float in the range \(0(.0)?, 1(.0)?\)"),
    ("VtGLMTreeBoostClassifier", {"val_ratio": 1.5}, r"a float in the range \(0(.0)?, 1(.0)?\)"),
    ("VtGAMINetRegressor", {"subnet_size_interaction": (4, 0)}, r"a list or tuple, each entry an int in the range"),
    ("VtGAMINetRegressor", {"max_epochs": (-1, 1, 1)}, r"a list or tuple of 3 entries, each entry an int in"),
    ("VtGAMINetRegressor", {"early_stop_thres": ("auto", "soon", 3)},
     r"a list or tuple of 3 entries, each entry a str among"),
    ("VtGLMTreeRegressor", {"split_custom": 5}, "an instance of 'dict' or None"),
    ("VtNeuralTreeRegressor", {"nn_batch_size": 0}, r"an int in the range \[1, 2147483647\]"),
    ("VtMoERegressor", {"n_clusters": 0}, r"an int in the range \[1, 2147483647\]"),
    ("VtFuseKernelRegressor", {"use_xgb": "yes"}, "an instance of 'bool'"),
    ("VtDirectRSICLRegressor", {"tau": 0.0}, r"a float in the range \(0(.0)?, 10000000000(.0)?\]"),
    ("VtGBDTKernelClassifier", {"kernel_topk": 0}, r"an int in the range \[1, 2147483647\]"),
])
def test_bad_settings_are_kept_and_refused_at_fit_naming_them(data, name, setting, accepts):
    X, y, labels = data
    target = labels if name in CLASSIFIERS else y
    model = FAMILIES[name](X, target).set_params(**setting)
    (key, value), = setting.items()
    assert model.get_params()[key] == value
    with pytest.raises(ValueError, match=f"The '{key}' parameter of {name} must be {accepts}"):
        model.fit(X, target)


def test_layer_widths_given_as_an_array_are_taken(data):
    _require_torch()
    X, y, _ = data
    model = vm.VtReLUDNNRegressor(hidden_layer_sizes=np.array([4, 2]), max_epochs=1, n_jobs=1).fit(X, y)
    assert model.predict(X[:2]).shape == (2,)
    with pytest.raises(ValueError, match="The 'hidden_layer_sizes' parameter"):
        vm.VtReLUDNNRegressor(hidden_layer_sizes=np.array([4, 0])).fit(X, y)


@pytest.mark.parametrize("model", [vm.VtXGBClassifier(**_XGB), vm.VtLGBMClassifier(n_estimators=3, verbose=-1),
                                   vm.VtDecisionTreeClassifier(), vm.VtRandomForestClassifier(n_estimators=3)],
                         ids=lambda model: type(model).__name__)
def test_library_classifiers_refuse_one_class(data, model):
    X = data[0]
    expected = rf"{type(model).__name__} needs two classes in y, it holds only one class: \[1\]"
    with pytest.raises(ValueError, match=expected):
        model.fit(X, np.ones(len(X), dtype=int))


def _frame(X, **extra):
    frame = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    return frame.assign(**{key: value[:len(X)] for key, value in extra.items()})


_TEXT = np.array(["a", "b"] * 100)
_DATES = pd.Series(pd.date_range("2020-01-01", periods=200))


@pytest.mark.parametrize("name, make_x, make_y, message", [
    ("VtReLUDNNRegressor", lambda X: X * 1e300, None, "Column 3 of X holds values too large .* float32"),
    ("VtReLUDNNRegressor", None, lambda y: y * 1e300, "The target y holds values too large .* float32"),
    ("VtReLUDNNRegressor", lambda X: X * 1e30, None, "VtReLUDNNRegressor's training diverged"),
    ("VtGLMTreeRegressor", lambda X: X * 1e300, None, "Column 3 of X holds values too large .* sums of squares"),
    ("VtGAMINetRegressor", lambda X: X * 1e300, None, "Column 3 of X holds values too large .* float32"),
    ("VtMoERegressor", lambda X: X * 1e40, None, "Column 3 of X holds values too large .* float32"),
    ("VtFuseKernelRegressor", lambda X: X * 1e40, None, "Column 3 of X holds values too large .* float32"),
    ("VtXGBRegressor", None, lambda y: _DATES, "The target y holds dates or times: VtXGBRegressor is a regressor"),
    ("VtXGBRegressor", lambda X: _frame(X, t=_TEXT), None, "Column 't' of X holds text \\(such as 'a'\\)"),
    ("VtXGBClassifier", lambda X: _frame(X, t=_TEXT), None, "Column 't' of X holds text"),
    ("VtReLUDNNRegressor", None, lambda y: _TEXT, "The target y holds text \\(such as 'a'\\): VtReLUDNNRegressor"),
    ("VtGLMTreeRegressor", None, lambda y: _TEXT, "The target y holds text"),
    ("VtGAMINetRegressor", lambda X: _frame(X, c=pd.Categorical(_TEXT)), None,
     "Column 'c' of X is categorical with text categories \\(such as 'a'\\)"),
    ("VtGLMTreeRegressor", lambda X: _frame(X, t=_TEXT), None, "Column 't' of X holds text"),
    # Libraries that read a frame by its dtypes: a column they refuse is named before they are called.
    ("VtXGBClassifier", lambda X: _frame(X, c=pd.Categorical(_TEXT)), None,
     "Column 'c' of X is categorical: VtXGBClassifier takes categorical columns only when told to: build the "
     "model with enable_categorical=True"),
    ("VtXGBRegressor", lambda X: _frame(X, c=pd.Categorical(np.arange(200) % 3)), None,
     "Column 'c' of X is categorical: VtXGBRegressor takes"),
    ("VtXGBRegressor", lambda X: _frame(X, n=X[:, 0].astype(str)), None,
     "Column 'n' of X holds numbers stored as (object|str): VtXGBRegressor reads a frame's columns by their dtype"),
])
def test_extreme_values_and_odd_columns_get_one_clear_error(data, name, make_x, make_y, message):
    X, y, labels = data
    target = labels if name in CLASSIFIERS else y
    model = FAMILIES[name](X, target)
    X, target = (make_x or (lambda v: v))(X), (make_y or (lambda v: v))(target)
    with pytest.raises(ValueError, match=message):
        model.fit(X, target)
    if "diverged" in message:  # no network of NaN is kept
        from sklearn.exceptions import NotFittedError

        with pytest.raises(NotFittedError):
            model.predict(X)


@pytest.mark.parametrize("wrapper, library", [("VtXGBClassifier", "XGBClassifier"),
                                              ("VtXGBRegressor", "XGBRegressor")])
def test_the_xgboost_wrappers_refuse_categories_where_the_release_takes_them_by_default(data, monkeypatch, wrapper,
                                                                                    library):
    # XGBoost 3.5 builds its models with enable_categorical on: the wrappers still take
    # categorical columns only when told to, as on the releases before it.
    from vantor.models.wrappers.builtin import xgboost as wrappers

    base = getattr(wrappers, library)

    class Newest(base):
        def __init__(self, *, enable_categorical=True, **kwargs):
            super().__init__(enable_categorical=enable_categorical, **kwargs)

    monkeypatch.setattr(wrappers, library, Newest)
    X, y, labels = data
    categorical = _frame(X, c=pd.Categorical(np.arange(200) % 3))
    target = labels if "Classifier" in wrapper else y
    with pytest.raises(ValueError, match=f"Column 'c' of X is categorical: {wrapper} takes categorical columns only "
                                         "when told to"):
        getattr(vm, wrapper)(**_XGB).fit(categorical, target)
    told = getattr(vm, wrapper)(enable_categorical=True, tree_method="hist", **_XGB).fit(categorical, target)
    assert told.predict(categorical).shape == (len(X),)


def test_categorical_and_text_columns_reach_a_library_only_where_it_takes_them(data):
    X, y, labels = data
    categorical = _frame(X, c=pd.Categorical(_TEXT))
    model = vm.VtXGBClassifier(enable_categorical=True, tree_method="hist", **_XGB).fit(categorical, labels)
    assert model.predict(categorical).shape == (len(X),)
    lgbm = vm.VtLGBMRegressor(n_estimators=3, verbose=-1, n_jobs=1)
    assert lgbm.fit(categorical, y).predict(categorical).shape == (len(X),)
    with pytest.raises(ValueError, match="Column 'n' of X holds numbers stored as (object|str): VtLGBMRegressor reads"):
        lgbm.fit(_frame(X, n=X[:, 0].astype(str)), y)
    catboost = vm.VtCatBoostClassifier(iterations=3, verbose=0, thread_count=1)
    for rows, message in [(categorical, "Column 'c' of X is categorical: VtCatBoostClassifier takes a categorical "
                                        "column only among its cat_features; name it there \\(cat_features=\\['c'\\]\\)"),
                          (_frame(X, t=_TEXT), "Column 't' of X holds text \\(such as 'a'\\): VtCatBoostClassifier "
                                               "reads a column as numbers unless it is among its cat_features")]:
        with pytest.raises(ValueError, match=message):
            catboost.fit(rows, labels)
    for declared in (["c"], [5]):  # by name or by position
        catboost = vm.VtCatBoostClassifier(iterations=3, verbose=0, thread_count=1, cat_features=declared)
        assert catboost.fit(categorical, labels).predict(categorical).shape == (len(X),)


@pytest.mark.parametrize("name", ["VtReLUDNNRegressor", "VtReLUDNNClassifier", "VtNeuralTreeRegressor"])
def test_rows_beyond_float32_are_refused_at_predict_instead_of_answering_nan(fitted, data, name):
    model, X = fitted[name], data[0]
    with pytest.raises(ValueError, match=f"Column 2 of X holds values too large for {name}, which computes in float32"):
        (model.predict_proba if "Classifier" in name else model.predict)(X[:3] * np.array([1, 1, 1e300, 1, 1]))


def test_leaf_kernel_context_rows_are_checked_too(fitted, data):
    X, y = data[0], data[1]
    with pytest.raises(ValueError, match="X has 6 features, but VtGBDTKernelRegressor is expecting 5 features"):
        fitted["VtGBDTKernelRegressor"].predict_with_context(X[:3], np.resize(X, (50, 6)), y[:50])
