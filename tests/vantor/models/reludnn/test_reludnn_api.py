"""The public ReLU network estimators under the model contract, the model zoo and the interpreter."""

import os
import pickle
import subprocess
import sys

import numpy as np
import pytest
import torch
from scipy.special import expit
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.models import VtReLUDNNClassifier, VtReLUDNNRegressor, reludnn
from vantor.testsuite.interpret.ombrix import InterpretReLUDNN

SMALL = dict(hidden_layer_sizes=(8,), max_epochs=3)
DEFAULTS = dict(hidden_layer_sizes=(40, 40), max_epochs=1000, learning_rate=0.001, batch_size=500, l1_reg=1e-05,
                val_ratio=0.2, n_epoch_no_change=20, device=None, n_jobs=10, verbose=False, random_state=0)


@pytest.fixture(scope="module")
def fitted(datasets):
    """Regressor and classifier, each fitted on the training split of its data set."""
    models = {}
    for task, cls in (("Regression", VtReLUDNNRegressor), ("Classification", VtReLUDNNClassifier)):
        X, y, _ = datasets[task].get_X_y_data(dataset="train")
        models[task] = cls(name=f"relu-{task}", **SMALL).fit(X, y)
    return models


@pytest.mark.parametrize("cls", [VtReLUDNNRegressor, VtReLUDNNClassifier])
def test_parameters_names_and_clone(cls):
    model = cls()
    assert model.get_params() == {"name": None, **DEFAULTS}
    assert model.name == cls.__name__ and "loss_fn" not in model.get_params()
    named = cls("mine", (4,), 5)
    assert named.name == named.get_params()["name"] == "mine" and named.max_epochs == 5
    twin = clone(named)
    assert twin.get_params() == named.get_params()
    assert type(twin.loss_fn) is type(named.loss_fn) and twin.loss_fn is not named.loss_fn
    assert twin.loss_fn.reduction == "none"


def test_losses_are_unreduced_per_row():
    z, t = torch.tensor([0.5, -2.0]), torch.tensor([1.0, 0.0])
    torch.testing.assert_close(VtReLUDNNRegressor().loss_fn(z, t), (z - t) ** 2)
    bce = torch.clamp(z, min=0) - z * t + torch.log1p(torch.exp(-z.abs()))
    torch.testing.assert_close(VtReLUDNNClassifier().loss_fn(z, t), bce)


def test_classifier_probabilities(rows):
    X, _, labels = rows
    model = VtReLUDNNClassifier(**SMALL).fit(X, labels)
    assert list(model.classes_) == ["no", "yes"]
    logit = model._decision_function(X)
    proba = model.predict_proba(X)
    assert proba.dtype == np.float32 and logit.dtype == np.float32
    np.testing.assert_allclose(proba[:, 1], expit(logit), rtol=1e-5, atol=1e-6)
    np.testing.assert_array_equal(model.predict(X), np.where(proba[:, 1] > proba[:, 0], "yes", "no"))
    extreme = VtReLUDNNClassifier()
    extreme._decision_function = lambda X: np.array([-100.0, 0.0, 100.0], dtype=np.float32)
    proba = extreme._predict_proba(None)
    assert np.isfinite(proba).all()
    np.testing.assert_allclose(proba.sum(axis=1), 1.0)
    np.testing.assert_allclose(proba[1], [0.5, 0.5])
    assert proba[0, 1] < 1e-40 and proba[2, 1] == pytest.approx(1.0)


@pytest.mark.parametrize("cls", [VtReLUDNNRegressor, VtReLUDNNClassifier])
def test_refusals(cls, rows):
    X, y, labels = rows
    model = cls(**SMALL)
    calls = [model.predict, model.decision_function, model.predict_proba] if cls is VtReLUDNNClassifier \
        else [model.predict]
    for call in calls:
        with pytest.raises(NotFittedError):
            call(X)
    model.fit(X, labels if cls is VtReLUDNNClassifier else y)
    holed = X.copy()
    holed[3, 2] = np.nan
    with pytest.raises(ValueError):
        model.predict(holed)


def test_three_classes_refused_before_training(rows):
    X = rows[0]
    model = VtReLUDNNClassifier(**SMALL)
    with pytest.raises(ValueError, match="3 classes"):
        model.fit(X, np.arange(len(X)) % 3)
    assert "net_" not in model.__dict__


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_clone_pickle_save_load_and_calibration(fitted, datasets, task, tmp_path):
    model = fitted[task]
    X_test, y_test, _ = datasets[task].get_X_y_data(dataset="test")
    path = str(tmp_path / "relu.pkl")
    model.save(path)
    for copy in (pickle.loads(pickle.dumps(model)), model.load(path)):
        np.testing.assert_array_equal(copy.predict(X_test), model.predict(X_test))
    twin = clone(model)
    assert "net_" not in twin.__dict__
    X, y, _ = datasets[task].get_X_y_data(dataset="train")
    np.testing.assert_array_equal(twin.fit(X, y).predict(X_test), model.predict(X_test))
    if task == "Classification":
        calibrated = pickle.loads(pickle.dumps(model))
        calibrated.calibrate_proba(X_test, y_test)
        assert calibrated.calibrator_ is not None
        proba = calibrated.predict_proba(X_test)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0)
        np.testing.assert_array_equal(calibrated.predict_proba(X_test, calibration=False), model.predict_proba(X_test))
    else:
        calibrated = pickle.loads(pickle.dumps(model))
        calibrated.calibrate_interval(X_test, y_test, alpha=0.2)
        band = calibrated.predict_interval(X_test)
        assert band.shape == (len(X_test), 2) and (band[:, 0] <= band[:, 1]).all()


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_model_zoo_ranks_the_network(datasets, task, zoo_board):
    from vantor.models import VtDecisionTreeClassifier, VtDecisionTreeRegressor

    cls, tree = (VtReLUDNNRegressor, VtDecisionTreeRegressor) if task == "Regression" \
        else (VtReLUDNNClassifier, VtDecisionTreeClassifier)
    board, metric = zoo_board(datasets[task], [cls(name="relu", **SMALL), tree(name="tree", max_depth=2)],
                              f"relu-zoo-{task}")
    assert sorted(board.index) == ["relu", "tree"] and np.isfinite(board[metric].astype(float)).all()


@pytest.mark.parametrize("task", ["Regression", "Classification"])
def test_interpret_fits_local_linear_models_on_training_rows(fitted, datasets, task):
    model, ds = fitted[task], datasets[task]
    interpreter = model.interpret(ds)
    assert isinstance(interpreter, InterpretReLUDNN) and interpreter.model is model and interpreter.dataset is ds
    assert len(interpreter.data_conf_idx_) == len(ds.train_x) and interpreter.get_nllms() >= 1
    # Every row's local linear model reproduces the network's raw output.
    coefficients = interpreter.get_all_bias_weight()[interpreter.data_conf_idx_]
    local = coefficients[:, 0] + np.sum(coefficients[:, 1:] * ds.train_x, axis=1)
    np.testing.assert_allclose(local, model.get_raw_output(ds.train_x).numpy().ravel(), rtol=1e-4, atol=1e-4)
    summary = interpreter.run_llm_summary(dataset="test")
    assert summary.key == "llm_summary" and summary.model == model.name and len(summary.table) >= 1


def test_package_exports_and_import_without_torch():
    assert reludnn.__all__ == ["VtReLUDNNRegressor", "VtReLUDNNClassifier"]
    script = (
        "import sys\n"
        "class NoTorch:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'torch':\n"
        "            raise ImportError('no torch here')\n"
        "sys.meta_path.insert(0, NoTorch())\n"
        "import vantor.models as M\n"
        "cls = M.VtReLUDNNRegressor\n"
        "try:\n"
        "    cls()\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                         env={**os.environ}).stdout
    assert "VtReLUDNNRegressor needs PyTorch" in out and "vantor[torch]" in out
