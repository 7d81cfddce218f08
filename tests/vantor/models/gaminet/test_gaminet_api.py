"""The public GAMI-Net regressor and classifier, fitted for real on small tables."""

import pickle
import subprocess
import sys

import numpy as np
import pandas as pd
import pytest

# Before the package's GAMI-Net modules, which need PyTorch to import.
torch = pytest.importorskip("torch")
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

from vantor.data.base import DataSetBase
from vantor.models.gaminet.api import VtGAMINetClassifier, VtGAMINetRegressor
from vantor.models.gaminet.interaction_screening import _measure_interactions as measure
from vantor.testsuite.interpret.fanova.base import InterpretFANOVA


TYPES = ["numerical", "numerical", "numerical", "categorical"]
SMALL = dict(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), max_epochs=(5, 5, 5),
             mlp_sample_size=50, n_jobs=1)
QUICK = dict(SMALL, warm_start=False, max_epochs=(2, 2, 2))
FITTED = dict(SMALL, feature_types=TYPES, interact_num=2, include_interaction_list=[("X2", "X0")])
DEFAULTS = {
    "name": None, "feature_names": None, "feature_types": None, "interact_num": 10,
    "subnet_size_main_effect": (20,), "subnet_size_interaction": (20, 20), "activation_func": "ReLU",
    "max_epochs": (1000, 1000, 1000), "learning_rates": (0.001, 0.001, 0.0001),
    "early_stop_thres": ("auto", "auto", "auto"), "batch_size": 1000, "batch_size_inference": 10000,
    "max_iter_per_epoch": 100, "val_ratio": 0.2, "warm_start": True, "gam_sample_size": 5000,
    "mlp_sample_size": 1000, "heredity": True, "reg_clarity": 0.1, "loss_threshold": 0.01, "reg_mono": 0.1,
    "mono_increasing_list": (), "mono_decreasing_list": (), "mono_sample_size": 1000,
    "include_interaction_list": (), "boundary_clip": True, "normalize": True, "verbose": False, "n_jobs": 10,
    "device": "cpu", "random_state": 0,
}


def _table(n=300, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, 4))
    X[:, 3] = rng.integers(0, 3, n)
    y = X[:, 0] + X[:, 1] ** 2 + 2 * X[:, 0] * X[:, 2] + 0.3 * X[:, 3] + 0.1 * rng.normal(size=n)
    return X, y


@pytest.fixture(scope="module")
def data():
    X, y = _table()
    weights = np.ones(len(y))
    weights[[3, 50, 120]] = 0.0
    return X, y, weights


@pytest.fixture(scope="module")
def fitted(data):
    """A warm-started regressor with a forced pair and rows of weight 0, and the caller's threads."""
    X, y, weights = data
    threads = torch.get_num_threads()
    torch.set_num_threads(3)
    try:
        model = VtGAMINetRegressor(**FITTED).fit(X, y, sample_weight=weights)
        after = torch.get_num_threads()
    finally:
        torch.set_num_threads(threads)
    return model, after


@pytest.fixture(scope="module")
def classifier(data):
    """A warm-started classifier on labels "no" and "yes", with the screening's objectives seen."""
    X, y, _ = data
    objectives = []
    rank = measure.rank_interactions

    def spy(**kwargs):
        objectives.append(kwargs["objective"])
        return rank(**kwargs)

    with pytest.MonkeyPatch.context() as patch:
        patch.setattr(measure, "rank_interactions", spy)
        model = VtGAMINetClassifier(**SMALL, feature_types=TYPES).fit(X, np.where(y > np.median(y), "yes", "no"))
    return model, objectives


# ------------------------------------------------------------------ parameters


def test_parameters_defaults_and_clone():
    assert VtGAMINetRegressor().get_params() == DEFAULTS
    assert VtGAMINetClassifier().get_params() == DEFAULTS and VtGAMINetClassifier().name == "VtGAMINetClassifier"
    model = VtGAMINetRegressor(name="gam", interact_num=3, max_epochs=(1, 2, 3), mono_increasing_list=["X0"])
    copy = clone(model)
    assert copy.get_params() == model.get_params() and copy.name == "gam"
    assert isinstance(copy.loss_fn, torch.nn.MSELoss) and copy.loss_fn is not model.loss_fn
    assert isinstance(VtGAMINetClassifier().loss_fn, torch.nn.BCEWithLogitsLoss)


_WITHOUT_TORCH = """
import sys


class NoTorch:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] == "torch":
            raise ImportError("No module named 'torch'")


sys.meta_path.insert(0, NoTorch())
import vantor.models as M

assert "VtGAMINetRegressor" in M.__all__ and "VtGAMINetClassifier" in M.__all__
try:
    M.VtGAMINetClassifier
except ImportError as error:
    print(error)
"""


def test_catalogue_names_the_extra_without_torch():
    out = subprocess.run([sys.executable, "-c", _WITHOUT_TORCH], check=True, capture_output=True, text=True).stdout
    assert "pip install 'vantor[torch]'" in out


def test_unsupported_activation_fails_at_fit():
    X, y = _table(n=40)
    with pytest.raises(ValueError) as error:
        VtGAMINetRegressor(activation_func="relu").fit(X, y)
    assert str(error.value) == ("The activation 'relu' is not supported. Supported activations are "
                                "['ReLU', 'Sigmoid', 'Tanh'].")


def test_tags():
    tags = VtGAMINetClassifier().__sklearn_tags__()
    assert tags.estimator_type == "classifier" and tags.classifier_tags.multi_class is False
    assert VtGAMINetRegressor().__sklearn_tags__().estimator_type == "regressor"


def test_prediction_needs_a_fit_and_a_table():
    model = VtGAMINetRegressor()
    with pytest.raises(NotFittedError):
        model.predict(np.zeros((2, 3)))
    with pytest.raises(ValueError):
        model.predict(np.zeros(3))


# ------------------------------------------------------------- the real fit


def test_warm_started_fit(fitted, data):
    model, threads_after = fitted
    X = data[0]
    assert threads_after == 3
    assert [key for key, _ in model.time_cost_] != [] and len(model.time_cost_) == 9
    seconds = [value for _, value in model.time_cost_]
    assert seconds == sorted(seconds, reverse=True) and model.is_fitted_
    assert list(model.warm_init_main_effect_data_) == [0, 1, 2, 3]
    assert all(len(model.warm_init_main_effect_data_[c]["x"]) == 100 for c in (0, 1, 2))
    assert list(model.warm_init_main_effect_data_[3]["x"]) == [0, 1, 2]
    assert (2, 0) in model.interaction_list_ and len(model.interaction_list_) <= 2 + 1
    active = set(model.active_main_effect_index_.tolist())
    assert active and all(set(pair) & active for pair in model.interaction_list_ if pair != (2, 0))
    assert len(model.warm_init_interaction_data_) == model.n_interactions_
    prediction = model.predict(X)
    assert np.isfinite(prediction).all() and np.corrcoef(prediction, data[1])[0, 1] > 0.5


def test_export_and_interpretation(fitted, data):
    model, _ = fitted
    X, y, _ = data
    names = ["a", "b", "c", "d"]
    model.extract_model_info(names)
    assert list(model.vantor_effects_["main_effect"]) == names
    assert model.vantor_effects_["interaction"]["c & a"] == {
        "fidx": (2, 0), "interaction_idx": model.interaction_list_.index((2, 0))}
    total = model.vantor_intercept_[0] + sum(
        model.predict_effect(fidx=entry["fidx"], X=X)
        for group in model.vantor_effects_.values() for entry in group.values())
    assert np.allclose(total, model.get_raw_output(X).numpy().ravel(), atol=1e-5)

    # rows of the same law the model never saw: a data set of its own training rows is refused
    new_X, new_y = _table(seed=1)
    frame = pd.DataFrame(new_X, columns=["X0", "X1", "X2", "X3"]).assign(y=new_y)
    ds = DataSetBase(name="gami-data")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split(test_ratio=0.3, random_state=0)
    view = model.interpret(ds)
    assert isinstance(view, InterpretFANOVA) and "X2 & X0" in view.export.vantor_effects_["interaction"]
    assert "c & a" in model.vantor_effects_["interaction"]  # the model's own export stays
    result = view.run_fi(dataset="test")
    assert len(result.value["Name"]) == 4


def test_saved_and_pickled_models_predict_alike(fitted, data, tmp_path):
    model, _ = fitted
    X = data[0]
    path = tmp_path / "gami.pkl"
    model.save(str(path))
    for copy in (model.load(str(path)), pickle.loads(pickle.dumps(model))):
        assert np.array_equal(copy.predict(X), model.predict(X))


def test_same_seed_same_model(fitted, data):
    model, _ = fitted
    X, y, weights = data
    again = VtGAMINetRegressor(**FITTED).fit(X, y, sample_weight=weights)
    assert again.interaction_list_ == model.interaction_list_
    assert np.allclose(again.predict(X), model.predict(X), atol=1e-6)


def test_constant_column_and_zero_weight():
    rng = np.random.default_rng(5)
    X = np.column_stack([rng.uniform(-1, 1, 200), rng.uniform(-1, 1, 200), np.full(200, 4.0)])
    y = X[:, 0] * X[:, 1] + X[:, 0]
    weights = np.ones(200)
    weights[:5] = 0.0
    model = VtGAMINetRegressor(**SMALL, interact_num=3).fit(X, y, sample_weight=weights)
    assert model.std_list_[2].item() == 1.0
    assert np.isfinite(model.predict(X)).all()
    assert all(np.isfinite(record["gaminet"]).all() for record in model.warm_init_main_effect_data_.values())


def test_refit_starts_from_the_given_monotonicity_weight():
    X, y = _table(n=150)
    # a frozen network that breaks the constraint: every check after the patience fails
    params = dict(QUICK, max_epochs=(8, 0, 0), learning_rates=(0.0, 0.0, 0.0), early_stop_thres=(1, 1, 1),
                  mono_increasing_list=["X0", "X1"], mono_sample_size=50)
    model = VtGAMINetRegressor(**params).fit(X, y)
    raised = model.reg_mono_
    assert model.reg_mono == 0.1 and raised == pytest.approx(0.1 * 1.2 ** 6)
    assert model.fit(X, y).reg_mono_ == raised


def test_threads_come_back_after_a_failed_fit():
    X, y = _table(n=40)
    threads = torch.get_num_threads()
    with pytest.raises(ValueError):
        VtGAMINetRegressor(**{**QUICK, "n_jobs": threads + 1}, mono_increasing_list=["nope"]).fit(X, y)
    assert torch.get_num_threads() == threads


@pytest.mark.parametrize("verbose", [False, True])
def test_verbose_output(capsys, verbose):
    X, y = _table(n=80)
    VtGAMINetRegressor(**QUICK, verbose=verbose).fit(X, y)
    out, err = capsys.readouterr()
    if verbose:
        assert "#### VtGAMINet Training Stage 1: Main Effect Training ####\nEpoch 0: Train loss" in out
        assert "Fine-tuning is terminated as max_epoch is reached." in out and "main effects" in err
    else:
        assert out == "" and err == ""


def test_long_stages_show_their_bars_without_verbose(capsys, monkeypatch):
    from vantor.models.gaminet import base

    monkeypatch.setattr(base, "_BAR_DELAY", 1e-6)  # every stage counts as long
    X, y = _table(n=80)
    VtGAMINetRegressor(**SMALL).fit(X, y)
    out, err = capsys.readouterr()
    assert out == ""
    for stage in ("warm start, main effects", "\rmain effects", "warm start, interactions", "\rinteractions",
                  "fine-tuning"):
        assert stage + ":" in err


# ----------------------------------------------------------------- classifier


def test_classifier(classifier, data):
    model, objectives = classifier
    X = data[0]
    assert list(model.classes_) == ["no", "yes"] and objectives == ["log_loss"]
    proba = model.predict_proba(X)
    assert proba.shape == (300, 2) and np.allclose(proba.sum(axis=1), 1.0, atol=1e-6)
    assert set(model.predict(X)) <= {"no", "yes"}
    logit = model.get_raw_output(X).numpy().ravel()
    assert np.allclose(model.decision_function(X), logit, atol=1e-4)
    labels = model.validation_generator_.tensors[1].numpy()
    assert len(labels) == 60 and labels.mean() == pytest.approx(0.5, abs=0.02)


def test_class_probabilities_of_extreme_logits(classifier, monkeypatch):
    model, _ = classifier
    monkeypatch.setattr(model, "_decision_function", lambda X: np.array([0.0, 40.0, -40.0], dtype=np.float32))
    with np.errstate(all="raise"):
        proba = model._predict_proba(None)
    assert proba[0].tolist() == [0.5, 0.5]
    assert np.allclose(proba[1], [0, 1]) and np.allclose(proba[2], [1, 0]) and np.isfinite(proba).all()


def test_classifier_refuses_three_classes():
    X, y = _table(n=60)
    model = VtGAMINetClassifier(**QUICK)
    with pytest.raises(ValueError, match="y holds 3 classes"):
        model.fit(X, np.digitize(y, [-0.5, 0.5]))
    assert not hasattr(model, "net_")


def test_a_fit_that_does_not_hold_its_monotone_constraints_says_so(data):
    X, y, _ = data
    # Falling in X0, under a tiny penalty: the constraint does not hold.
    falling = -3 * X[:, 0] + 0.1 * y
    with pytest.warns(UserWarning, match=r"do not hold the monotone constraints on \['X0'\]; certify_mono\(\) "
                                         r"is False\. A larger reg_mono"):
        model = VtGAMINetRegressor(**dict(QUICK, max_epochs=(20, 20, 20), learning_rates=(0.01, 0.01, 0.01)),
                                   reg_mono=1e-6, mono_increasing_list=["X0"]).fit(X, falling)
    assert not model.certify_mono()
