"""The neural tree: its network, the initialisation from a boosted model, fine-tuning and the public classes."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")

from sklearn.base import clone  # noqa: E402
from sklearn.exceptions import NotFittedError  # noqa: E402

from vantor.models.glmtree.glmtreeboost import VtGLMTreeBoostClassifier, VtGLMTreeBoostRegressor  # noqa: E402
from vantor.models.glmtree.neural_tree import (BoostGLMTreeModule, VtNeuralTreeClassifier,  # noqa: E402
                                               VtNeuralTreeRegressor)

QUICK = dict(n_estimators=8, min_samples_leaf=20)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, size=(300, 3))
    y = np.where(X[:, 0] > 0.2, 2 * X[:, 1], -X[:, 1]) + X[:, 2] + 0.1 * rng.normal(size=300)
    return X, y, (y > 0).astype(int)


@pytest.fixture(scope="module")
def booster(data):
    return VtGLMTreeBoostRegressor(**QUICK).fit(*data[:2])


def _module(coefs, intercepts, thresholds, features, rates, T=0.1, increasing=(), decreasing=()):
    return BoostGLMTreeModule(2, len(rates), features, thresholds, coefs, intercepts, rates,
                              activation_func=torch.sigmoid, temperature=T, mono_increasing_list=list(increasing),
                              mono_decreasing_list=list(decreasing), device="cpu")


class TestModule:
    def test_gates_leaves_and_tree_weights(self):
        upper, lower = np.array([[1.0], [2.0]]), np.array([[-1.0], [0.5]])
        same = np.array([[0.3], [0.3]])
        net = _module([np.hstack([upper, lower]), np.hstack([same, same])], [np.array([[1.0], [-1.0]]),
                      np.array([[2.0], [2.0]])], [0.5, 0.0], [0, 1], [1.0, 0.5])
        x = torch.tensor([[0.5, 1.0], [5.0, -2.0], [-5.0, 3.0]])
        gates = net.get_segment_indicator(x).detach().numpy()
        assert gates.shape == (3, 4)
        np.testing.assert_allclose(gates[0, :2], [0.5, 0.5])
        np.testing.assert_allclose(gates[1, :2], [1.0, 0.0], atol=1e-6)
        out = net(x).detach().numpy().ravel()
        xs = x.detach().numpy()
        hard_upper, hard_lower = xs @ upper.ravel() + 1.0, xs @ lower.ravel() - 1.0
        duplicated = 0.5 * (xs @ same.ravel() + 2.0)  # a pair of equal leaves ignores its gates
        np.testing.assert_allclose(out[0], 0.5 * (hard_upper[0] + hard_lower[0]) + duplicated[0], rtol=1e-6)
        np.testing.assert_allclose(out[1:], [hard_upper[1] + duplicated[1], hard_lower[2] + duplicated[2]],
                                   rtol=1e-5)
        assert float(net.mono_loss.detach()) == 0.0 and net.mono_loss.requires_grad

    def test_monotonicity_penalty_and_clipping(self):
        # one tree on column 0 with slopes -1 (upper leaf) and +1 (lower leaf) on column 0
        net = _module([np.array([[-1.0, 1.0], [0.0, 0.0]])], [np.zeros((2, 1))], [0.0], [0], [1.0], T=1e-4,
                      increasing=[0])
        x = torch.tensor([[0.5, 0.0], [-0.5, 0.0], [-0.3, 0.0], [-0.7, 0.0]])
        net(x, monotonicity=True)
        assert float(net.mono_loss.detach()) == pytest.approx(0.25, rel=1e-5)  # one of four rows has slope -1
        net(x, monotonicity=True, sample_weight=torch.full((4,), 2.0))
        assert float(net.mono_loss.detach()) == pytest.approx(0.5, rel=1e-5)
        free = _module([np.array([[1.0, 1.0], [0.0, 0.0]])], [np.zeros((2, 1))], [0.0], [0], [1.0], increasing=[0])
        free(x, monotonicity=True)
        assert float(free.mono_loss.detach()) == 0.0
        net.update_pred_minmax(x)
        # bounds of the gated outputs: the lower leaf (x0 itself below 0) spans [-0.7, 0]
        assert net.max_pred.shape == (2,) and float(net.min_pred[1]) == pytest.approx(-0.7, rel=1e-5)
        np.testing.assert_allclose(net(torch.tensor([[-5.0, 0.0]])).detach().numpy(), [[-0.7]], rtol=1e-5)
        assert net(torch.tensor([[0.1, 0.2]])).shape == (1, 1)


class TestInitialisation:
    def test_no_epochs_reproduce_the_booster_away_from_thresholds(self, data, booster, capsys):
        X, y, _ = data
        model = VtNeuralTreeRegressor(estimator=booster, nn_max_epochs=0, verbose=True).fit(X, y)
        lines = capsys.readouterr().out.splitlines()
        assert lines[0] == "#### #### VtNeuralTree Training Stage 1: Use Fitted VtGLMTreeBoost ####"
        assert lines[1:] == ["#### VtNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####",
                             lines[2], "Training is terminated as max_epoch is reached."]
        assert lines[2].startswith("Initial training and validation loss: ")
        assert model.estimator is booster and model.n_estimators_ == len(booster.estimators_)
        assert model.lr_list_ == booster.learning_rates_[:model.n_estimators_]
        gaps = np.min([np.abs(X[:, f] - t) for f, t in zip(model.split_feature_indice_list_,
                                                          model.split_threshold_list_)], axis=0)
        far = gaps > 1e-2
        prediction = model.predict(X)
        assert prediction.dtype == np.float32 and prediction.shape == (300,)
        np.testing.assert_allclose(prediction[far], booster.predict(X)[far], rtol=1e-4, atol=1e-4)
        assert model.train_epoch_loss_ == [] and model.feature_names_ == ["X0", "X1", "X2"]
        assert len(model.training_generator_) == 2 and model.validation_generator_.batch_size == 2000

    def test_own_booster_is_refitted_a_given_one_is_not(self, data):
        X, y, _ = data
        model = VtNeuralTreeRegressor(nn_max_epochs=0, **QUICK).fit(X, y)
        first = [t.tree_[1]["threshold"] for t in model.estimator.estimators_]
        model.fit(X[:150], -y[:150])
        assert [t.tree_[1]["threshold"] for t in model.estimator.estimators_] != first
        assert model.estimator.estimators_[0].x_.shape[0] < 150
        given = VtGLMTreeBoostRegressor(**QUICK).fit(X, y)
        trees = list(given.estimators_)
        VtNeuralTreeRegressor(estimator=given, nn_max_epochs=0).fit(X[:150], -y[:150])
        assert given.estimators_ == trees

    def test_names_monotone_indices_and_errors(self, data):
        X, y, labels = data
        model = VtNeuralTreeRegressor(nn_max_epochs=0, feature_names=["a", "b", "b"], mono_decreasing_list=["b"],
                                      reg_mono=0, **QUICK).fit(X, y)
        assert model.mono_decreasing_list_index_ == [1] and not model.monotonicity_
        for entry in ("missing", 5):
            with pytest.raises(ValueError, match=rf"mono_increasing_list takes feature names, \['X0', 'X1', 'X2'\]; "
                                                 rf"{entry!r} is not one of them"):
                VtNeuralTreeRegressor(mono_increasing_list=[entry], nn_max_epochs=0).fit(X, y)
        with pytest.raises(ValueError, match="integer random_state"):
            VtNeuralTreeRegressor(random_state=None, nn_max_epochs=0).fit(X, y)
        with pytest.raises(ValueError, match="y holds 3 classes"):
            VtNeuralTreeClassifier(nn_max_epochs=0).fit(X, np.arange(300) % 3)


class TestFineTuning:
    def test_epochs_early_stop_and_prediction(self, data):
        X, y, _ = data
        model = VtNeuralTreeRegressor(nn_max_epochs=4, nn_lr=0.01, nn_batch_size=64, **QUICK).fit(X, y)
        assert len(model.train_epoch_loss_) == len(model.valid_epoch_loss_) == 4
        assert model.valid_epoch_loss_[-1] < model.valid_epoch_loss_[0] and model.score(X, y) > 0.8
        assert model.get_sparsity(np.array([[5.0, 5.0, 5.0]])) in (0.0, 0.5, 1.0)
        again = VtNeuralTreeRegressor(nn_max_epochs=4, nn_lr=0.01, nn_batch_size=64, **QUICK).fit(X, y)
        assert again.train_epoch_loss_ == model.train_epoch_loss_
        stuck = VtNeuralTreeRegressor(nn_max_epochs=20, nn_lr=0.0, nn_n_epoch_no_change=2, **QUICK).fit(X, y)
        assert len(stuck.valid_epoch_loss_) == 4 and stuck.no_improved_count_ == 3

    def test_monotone_fit_raises_its_own_weight_only(self, data, monkeypatch, capsys):
        X, y, _ = data
        monkeypatch.setattr(VtNeuralTreeRegressor, "certify_mono", lambda self, n_samples=10000: False)
        with pytest.warns(UserWarning, match=r"do not hold the monotone constraints on \['X2'\]"):
            model = VtNeuralTreeRegressor(nn_max_epochs=4, nn_lr=0.0, nn_n_epoch_no_change=0, reg_mono=0.1,
                                          mono_sample_size=50, mono_increasing_list=["X2"], verbose=True,
                                          **QUICK).fit(X, y)
        assert model.monotonicity_ and model.reg_mono == 0.1
        assert model.reg_mono_ == pytest.approx(0.1 * 1.2 ** 3)
        epochs = [line for line in capsys.readouterr().out.splitlines() if line.startswith("Epoch ")]
        assert len(epochs) == 4 and ", Monotonicity loss " in epochs[0]

    def test_penalty_and_certification_of_the_fitted_network(self, data):
        X, y, _ = data
        model = VtNeuralTreeRegressor(nn_max_epochs=1, nn_batch_size=100, mono_sample_size=50,
                                      mono_increasing_list=["X2"], **QUICK).fit(X, y)
        rows = X[:250]
        plain = model.get_mono_loss(rows)
        assert model.get_mono_loss(rows, sample_weight=np.full(250, 2.0)) == pytest.approx(2 * plain)
        unconstrained = VtNeuralTreeRegressor(nn_max_epochs=0, **QUICK).fit(X, y)
        assert unconstrained.get_mono_loss(rows) == 0.0 and unconstrained.certify_mono()


@pytest.mark.parametrize("increasing,decreasing", [(["X0"], []), (["X0"], ["X1"])])
def test_monotone_constraints_hold_on_the_predictions(increasing, decreasing):
    # X0 rises and falls again, X1 falls and rises: trees and leaves of either sign to hold.
    rng = np.random.default_rng(3)
    X = rng.uniform(-2, 2, size=(400, 3))
    y = 0.5 * X[:, 0] ** 2 + X[:, 0] + np.abs(X[:, 1]) - X[:, 1] + X[:, 2] + 0.1 * rng.normal(size=400)
    model = VtNeuralTreeRegressor(n_estimators=10, nn_max_epochs=5, nn_lr=0.01, mono_increasing_list=increasing,
                                  mono_decreasing_list=decreasing, random_state=0).fit(X, y)
    base = rng.uniform(-2, 2, size=(100, 3))
    for column, sign in [(0, 1), (1, -1)][:len(increasing) + len(decreasing)]:
        rows = np.repeat(base, 60, axis=0)
        rows[:, column] = np.tile(np.linspace(X[:, column].min(), X[:, column].max(), 60), 100)
        steps = sign * np.diff(model.predict(rows).reshape(100, 60), axis=1)
        assert steps.min() >= -1e-5
    assert model.certify_mono()
    # Made to break it: a leaf falling steeply along X0, and the certificate says so.
    with torch.no_grad():
        model.net_.w[0, 0] = -50.0
    assert not model.certify_mono()


class TestPublicClasses:
    def test_construction(self):
        model = VtNeuralTreeRegressor(n_estimators=50, val_ratio=0.3)
        assert type(model.estimator) is VtGLMTreeBoostRegressor and model.estimator.max_depth == 1
        assert (model.estimator.n_estimators, model.estimator.val_ratio, model.val_ratio) == (50, 0.3, 0.3)
        assert model.device is None and model.name == "VtNeuralTreeRegressor"
        # The boosted model's depth is a setting like the others: read back, and refused at fit
        # (naming it) for any depth but one.
        deep = VtNeuralTreeRegressor(max_depth=2)
        assert deep.get_params()["max_depth"] == 2 and deep.estimator.max_depth == 2
        with pytest.raises(ValueError, match=r"'max_depth' parameter of VtNeuralTreeRegressor must be a int among "
                                             r"\{1\}\. Got 2 instead"):
            deep.fit(np.arange(8.0).reshape(4, 2), np.arange(4.0))
        with pytest.raises(ValueError, match=r"^estimator must be an instance of VtGLMTreeBoostRegressor\.$"):
            VtNeuralTreeRegressor(estimator=VtGLMTreeBoostClassifier())
        given = VtGLMTreeBoostClassifier()
        assert VtNeuralTreeClassifier(estimator=given, n_estimators=5).estimator is given
        assert given.n_estimators == 100
        assert VtNeuralTreeClassifier(None, None, ["a"]).feature_names == ["a"]
        assert VtNeuralTreeRegressor(None, None, 0.4).val_ratio == 0.4

    def test_parameters_and_clone(self):
        model = VtNeuralTreeRegressor(feature_names=["a", "b"], mono_increasing_list=["a"], reg_mono=0.5,
                                      reg_lambda=[0.1, 1.0], n_estimators=7)
        params = model.get_params()
        assert list(params)[:16] == ["name", "estimator", "val_ratio", "verbose", "device", "random_state",
                                     "nn_temperature", "nn_lr", "nn_max_epochs", "nn_n_epoch_no_change",
                                     "nn_batch_size", "feature_names", "reg_mono", "mono_sample_size",
                                     "mono_increasing_list", "mono_decreasing_list"]
        assert list(params)[16:] == ["clip_predict", "learning_rate", "max_depth", "min_impurity_decrease",
                                     "min_samples_leaf", "n_epoch_no_change", "n_estimators", "n_feature_search",
                                     "n_screen_grid", "n_split_grid", "reg_lambda", "simplified", "split_custom"]
        assert params["name"] is None and model.name == "VtNeuralTreeRegressor" and params["device"] is None
        assert model.get_params(deep=False) == params
        copy = clone(model)
        assert (copy.feature_names, copy.mono_increasing_list, copy.reg_mono) == (["a", "b"], ["a"], 0.5)
        assert copy.estimator is not model.estimator and copy.estimator.n_estimators == 7
        assert copy.estimator.reg_lambda == [0.1, 1.0] and copy.get_params()["name"] is None
        assert model.set_params(nn_lr=0.01, n_estimators=20, reg_mono=0.2) is model
        assert (model.nn_lr, model.estimator.n_estimators, model.reg_mono) == (0.01, 20, 0.2)
        with pytest.raises(ValueError):
            model.set_params(unknown=1)

    def test_classifier(self, data):
        X, _, labels = data
        model = VtNeuralTreeClassifier(nn_max_epochs=2, nn_lr=0.01, **QUICK).fit(X, np.where(labels, "b", "a"))
        proba = model.predict_proba(X)
        np.testing.assert_allclose(proba.sum(axis=1), 1.0, rtol=1e-6)
        logits = model._decision_function(X)
        assert logits.shape == (300,)
        np.testing.assert_allclose(proba[:, 1], 1 / (1 + np.exp(-logits.astype(float))), rtol=1e-5)
        assert model.score(X, np.where(labels, "b", "a")) > 0.8 and set(model.predict(X)) <= {"a", "b"}
        assert not model.__sklearn_tags__().classifier_tags.multi_class

    def test_unfitted_hooks(self):
        with pytest.raises(ValueError):
            VtNeuralTreeRegressor().predict(np.zeros(3))
        with pytest.raises(NotFittedError):
            VtNeuralTreeClassifier().predict_proba(np.zeros((2, 3)))


def _large_column_rows(n, seed, interaction):
    # X3 of mean 500 and sd 100; the truth rises in X0 everywhere (its slope 2 + 0.005 (X3 - 500) > 0
    # on the rows), with or without a part that makes leaves split on X0 differ in their slope on X3.
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, size=(n, 4))
    X[:, 3] = np.clip(rng.normal(500, 100, n), 200, 800)
    f = 2 * X[:, 0] + np.sin(2 * X[:, 1]) + 0.5 * X[:, 2] ** 2 + np.sin((X[:, 3] - 500) / 60)
    return X, f + interaction * 0.005 * (X[:, 3] - 500) * X[:, 0], rng


@pytest.mark.parametrize("interaction", [0.0, 1.0], ids=["additive", "interacting"])
@pytest.mark.parametrize("task", ["regression", "classification"])
def test_a_monotone_fit_beside_a_column_of_large_values_keeps_the_fit(task, interaction):
    import warnings

    from sklearn.metrics import log_loss, mean_squared_error

    X, f, rng = _large_column_rows(2000, 7, interaction)
    if task == "regression":
        y, build, loss = f + 0.5 * rng.normal(size=len(f)), VtNeuralTreeRegressor, mean_squared_error
    else:
        y, build = (f + 0.5 * rng.logistic(size=len(f)) > np.median(f)).astype(int), VtNeuralTreeClassifier
        loss = lambda truth, model_rows: log_loss(truth, model_rows)  # noqa: E731
    scores = {}
    for constrained in (False, True):
        with warnings.catch_warnings():
            warnings.simplefilter("error", UserWarning)
            model = build(mono_increasing_list=["X0"] if constrained else [], random_state=0).fit(X[:1500], y[:1500])
        output = model.predict(X[1500:]) if task == "regression" else model.predict_proba(X[1500:])[:, 1]
        scores[constrained] = loss(y[1500:], output)
    assert model.certify_mono()
    assert scores[True] <= 1.2 * scores[False]


def test_a_monotone_constraint_the_data_do_not_obey_is_warned_of():
    X, f, rng = _large_column_rows(800, 8, 0.0)
    y = -3 * X[:, 0] + 0.3 * rng.normal(size=len(f))
    with pytest.warns(UserWarning, match=r"the monotone constraints on \['X0'\] cost the fit more than 1.2x: "
                                         r"validation loss [\d.]+ where the boosted trees without them have"):
        model = VtNeuralTreeRegressor(n_estimators=10, mono_increasing_list=["X0"], random_state=0).fit(X, y)
    assert model.certify_mono()
