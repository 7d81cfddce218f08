"""Every model refuses a malformed call before any work, and its two-class outputs agree in sign."""

import pickle

import numpy as np
import pandas as pd
import pytest
from sklearn.base import clone, is_classifier

import vantor.models as vm

pytest.importorskip("torch")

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
CLASSIFIERS = [name for name in FAMILIES if "Classifier" in name or name == "VtLogisticRegression"]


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
