"""The ReLU network module, its trainer and its read-out, through the public regressor."""

import numpy as np
import pytest
import torch

from vantor.models import VtReLUDNNRegressor
from vantor.models.reludnn.base import pyReLUDNN


def _numpy_pass(weights, biases, X):
    h = np.asarray(X, dtype=np.float32)
    for k, (w, b) in enumerate(zip(weights, biases)):
        h = h @ w + b
        if k < len(weights) - 1:
            h = np.maximum(h, 0)
    return h


@pytest.fixture(scope="module")
def reg(rows):
    X, y, _ = rows
    return VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=3).fit(X, y)


@pytest.mark.parametrize("layers,modules", [
    ([(3, 40), (40, 40), (40, 1)], ["Linear", "ReLU", "Linear", "ReLU"]),
    ([(5, 1)], []),
])
def test_network_layout(layers, modules):
    net = pyReLUDNN(layers)
    assert [type(m).__name__ for m in net.net] == modules
    assert (net.final_layer.in_features, net.final_layer.out_features) == layers[-1]
    net.get_params()
    net.get_params()
    names = [name for name, _ in net.weights]
    assert len(net.weights) == len(net.biases) == len(layers)
    assert names == [f"net.{2 * k}.weight" for k in range(len(layers) - 1)] + ["final_layer.weight"]
    assert all(param is dict(net.named_parameters())[name] for name, param in net.weights)
    x = torch.randn(7, layers[0][0])
    assert net(x).shape == (7, 1)
    hidden = net.forward_last_hidden_layer(x)
    if modules:
        assert hidden.shape == (7, 40) and bool((hidden >= 0).all())
    else:
        assert hidden is x
        torch.testing.assert_close(net(x), x @ net.final_layer.weight.T + net.final_layer.bias)


def test_split_batches_and_repeatable_fits(reg, rows):
    X, y, _ = rows
    assert reg.train_data_loader_.dataset_len == 80 and reg.val_data_loader_.dataset_len == 20
    assert reg.train_data_loader_.batch_size == 80 and len(reg.val_data_loader_) == 1
    assert reg.train_data_loader_.tensors[0].dtype == torch.float32
    assert len(reg.train_epoch_loss_) == len(reg.validation_epoch_loss_) == 3
    assert all(type(v) is float for v in reg.train_epoch_loss_ + reg.validation_epoch_loss_)
    twin = VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=3).fit(X, y)
    assert twin.train_epoch_loss_ == reg.train_epoch_loss_
    assert twin.validation_epoch_loss_ == reg.validation_epoch_loss_
    # Rescaled weights of 2 everywhere train exactly as no weights.
    weighted = VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=3).fit(X, y, sample_weight=np.full(len(y), 2.0))
    assert weighted.train_epoch_loss_ == reg.train_epoch_loss_


def test_every_epoch_trains_in_training_mode_and_validates_in_evaluation_mode(rows, monkeypatch):
    # Each epoch's validation pass leaves the network in evaluation mode: the next epoch's
    # batches must run in training mode again, the network and its layers alike.
    X, y, _ = rows
    seen, forward = [], pyReLUDNN.forward

    def recording(self, inputs):
        seen.append((self.training, self.final_layer.training, self.net[0].training, torch.is_grad_enabled()))
        return forward(self, inputs)

    monkeypatch.setattr(pyReLUDNN, "forward", recording)
    VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=3, batch_size=40).fit(X, y)
    # Two training batches and one validation batch an epoch; the fit's own reads after the
    # training are evaluations too.
    assert seen[:9] == ([(True,) * 4] * 2 + [(False,) * 4]) * 3
    assert all(call == (False,) * 4 for call in seen[9:])


def test_weights_biases_and_raw_output(reg, rows):
    X = rows[0]
    weights, biases = reg.get_weights(), reg.get_biases()
    assert [w.shape for w in weights] == [(5, 8), (8, 1)] and [b.shape for b in biases] == [(8,), (1,)]
    assert all(a.dtype == np.float32 for a in weights + biases)
    prediction = reg.predict(X)
    assert prediction.dtype == np.float32 and prediction.shape == (100,)
    np.testing.assert_allclose(_numpy_pass(weights, biases, X).ravel(), prediction, rtol=1e-5, atol=1e-6)
    raw = reg.get_raw_output(X[:4])
    assert isinstance(raw, torch.Tensor) and raw.shape == (4, 1)
    for wrong in (X[:4].ravel(), X[0], X[:4, :4], np.hstack([X[:4], X[:4]])):
        with pytest.raises(ValueError, match="features|2D array"):
            reg.get_raw_output(wrong)
    hidden = reg.predict_last_hidden_layer(X)
    assert hidden.shape == (100, 8) and hidden.min() >= 0
    with pytest.raises(ValueError):
        reg.predict_last_hidden_layer(X[0])
    with pytest.raises(ValueError):
        reg.get_raw_output(X[:3, :4].ravel()[:7])


def test_inference_batches_cover_rows_in_order(rows):
    X, y, _ = rows
    model = VtReLUDNNRegressor(hidden_layer_sizes=(4,), max_epochs=1, batch_size=4).fit(X, y)
    big = np.random.default_rng(1).normal(size=(95, 5))  # batches of 40, 40 and 15 rows
    np.testing.assert_allclose(model.predict(big), _numpy_pass(model.get_weights(), model.get_biases(), big).ravel(),
                               rtol=1e-5, atol=1e-6)


def test_no_hidden_layer(rows):
    X, y, _ = rows
    model = VtReLUDNNRegressor(hidden_layer_sizes=(), max_epochs=2).fit(X, y)
    assert [w.shape for w in model.get_weights()] == [(5, 1)]
    inputs = model.get_raw_output(X, last_hidden_layer=True)
    assert inputs.dtype == torch.float32
    np.testing.assert_array_equal(inputs.numpy(), X.astype(np.float32))
    l1 = model._calc_l1reg_loss()
    assert l1.ndim == 0 and l1.requires_grad
    assert l1.item() == pytest.approx(1e-05 * np.abs(model.get_weights()[0]).sum(), rel=1e-5)


def test_zero_epochs_prints_banner_and_keeps_initial_network(rows, capsys):
    X, y, _ = rows
    model = VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=0, verbose=True).fit(X, y)
    out = capsys.readouterr()
    assert out.out == "#### VtReLUDNN Training ####\nTraining is terminated as max_epoch is reached.\n"
    assert "it/s" in out.err  # the progress bar goes to standard error
    assert model.train_epoch_loss_ == [] and model.best_loss_ == np.inf
    torch.manual_seed(0)
    fresh = pyReLUDNN([(5, 8), (8, 1)])
    assert all(torch.equal(a, b) for a, b in zip(fresh.parameters(), model.net_.parameters()))
    VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=1).fit(X, y)
    assert capsys.readouterr().out == "" and capsys.readouterr().err == ""


def test_early_stop(rows, capsys):
    X, y, _ = rows
    # A huge step makes the validation loss stop improving quickly.
    model = VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=200, learning_rate=5.0, n_epoch_no_change=0,
                               verbose=True).fit(X, y)
    lines = capsys.readouterr().out.splitlines()
    n = len(model.validation_epoch_loss_)
    assert n < 200 and len(model.train_epoch_loss_) == n and model.no_improved_count_ == 1
    assert lines[1].startswith("Epoch 0: Train loss ") and lines[n].startswith(f"Epoch {n - 1}: ")
    assert lines[-1] == "Training is terminated as validation loss stops decreasing." and len(lines) == n + 2


def test_check_improvement_counts_ties_and_nan():
    model = VtReLUDNNRegressor()
    model.best_loss_, model.no_improved_count_ = np.inf, 0
    model.validation_epoch_loss_ = []
    for loss, best, count in [(2.0, 2.0, 0), (2.0, 2.0, 1), (float("nan"), 2.0, 2), (1.0, 1.0, 0)]:
        model.validation_epoch_loss_.append(loss)
        model._check_improvement()
        assert (model.best_loss_, model.no_improved_count_) == (best, count)


def test_failed_refit_resets_records_and_keeps_network(reg, rows):
    X, y, _ = rows
    model = VtReLUDNNRegressor(hidden_layer_sizes=(8,), max_epochs=2).fit(X, y)
    records, before = list(model.train_epoch_loss_), model.predict(X)
    with pytest.raises(ValueError):
        model.fit(X[:, :2], y[:10])
    # The failed refit leaves the former fit's records and network as they were.
    assert model.train_epoch_loss_ == records
    np.testing.assert_array_equal(model.predict(X), before)
    fresh = VtReLUDNNRegressor(max_epochs=1)
    with pytest.raises(ValueError):
        fresh.fit(X[:, :2], y[:10])
    from sklearn.exceptions import NotFittedError

    with pytest.raises(NotFittedError):
        fresh.predict(X)
