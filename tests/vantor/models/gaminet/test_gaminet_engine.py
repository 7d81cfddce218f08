"""The GAMI-Net engine's rules on set-up networks: preparation, stages, pruning, screening, outputs."""

import numpy as np
import pytest
from kernel_paths import result_without

# Before the package's GAMI-Net modules, which need PyTorch to import.
torch = pytest.importorskip("torch")

from vantor.models.gaminet import base
from vantor.models.gaminet.api import VtGAMINetClassifier, VtGAMINetRegressor
from vantor.models.gaminet.base import GAMINet


SMALL = dict(subnet_size_main_effect=(4,), subnet_size_interaction=(4,), mlp_sample_size=50, n_jobs=1)


def _data(n=120, p=4, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, p))
    y = X[:, 0] - X[:, 1] + X[:, 0] * X[:, 1] + 0.1 * rng.normal(size=n)
    return X, y


def _setup(X=None, y=None, sample_weight=None, **params):
    """A regressor after `_init_fit`: data prepared, network built, nothing trained."""
    if X is None:
        X, y = _data()
    model = VtGAMINetRegressor(**{**SMALL, **params})
    with base._caller_threads():
        model._init_fit(X, y, sample_weight)
    return model


def _with_interactions(model, pairs):
    model.interaction_list_ = list(pairs)
    model.n_interactions_ = len(pairs)
    model.net_.init_interaction_blocks(model.interaction_list_)
    return model


def _constant_loss(model, monkeypatch, value=1.0):
    monkeypatch.setattr(model, "_evaluate", lambda **kw: np.float32(value))
    monkeypatch.setattr(base.CompiledEpochs, "validation_loss", lambda self: np.float32(value))


def _autograd_only(monkeypatch):
    """Run the gradient stages by autograd, as on a device the compiled core does not serve."""
    monkeypatch.setattr(base.CompiledEpochs, "build", classmethod(lambda cls, *args: None))


# ------------------------------------------------------------------ preparation


def test_preparation_splits_types_and_scales():
    rng = np.random.default_rng(1)
    X = np.column_stack([rng.normal(size=49), np.where(np.arange(49) % 2, 2.0, 0.0), np.full(49, 3.0)])
    X[5, 0] = 50.0
    model = _setup(X, X[:, 0], feature_types=["numerical", "categorical", "numerical"],
                   include_interaction_list=[("X2", "X0"), ("X0", "X1"), ("X2", "X0"), ("X0", "X2")])
    assert model.feature_names_ == ["X0", "X1", "X2"]
    assert model.validation_generator_.dataset_len == 9 and model.training_generator_.dataset_len == 40
    assert model.num_classes_list_ == [3] and list(model.dummy_values_["X1"]) == [0, 1, 2]
    assert model.nfeature_index_list_ == [0, 2] and model.cfeature_index_list_ == [1]
    # the constant column keeps scale 1 and the categorical one 0 and 1
    assert model.std_list_.tolist()[1:] == [1.0, 1.0] and model.mu_list_.tolist()[1:] == [0.0, 3.0]
    assert model.mu_list_[0].item() == pytest.approx(X[:, 0].mean(), rel=1e-5)
    assert model.std_list_[0].item() == pytest.approx(X[:, 0].std(), rel=1e-5)
    # all rows count for the range, validation rows included
    assert model.max_value_[0].item() == 50.0
    assert model.include_interaction_list_index_ == [(2, 0), (0, 1)]
    assert np.isfinite(model.predict_main_effect(X)).all()


def test_preparation_without_normalisation_and_small_ratio():
    X, y = _data(n=30)
    model = _setup(X, y, normalize=False, val_ratio=0.0, batch_size=1000, batch_size_inference=10000)
    assert model.mu_list_.tolist() == [0.0] * 4 and model.std_list_.tolist() == [1.0] * 4
    assert model.validation_generator_.dataset_len == 1
    assert len(model.training_generator_) == 1 and model.training_generator_.batch_size == 29


@pytest.mark.parametrize("params, message", [
    (dict(feature_types=["numerical", "ordinal", "numerical", "numerical"]), "'X1' has the type 'ordinal'"),
    (dict(feature_types=["numerical"] * 3), "feature_types has 3 entries, but X has 4 columns"),
    (dict(mono_increasing_list=["nope"]), "mono_increasing_list takes feature names, ['X0', 'X1', 'X2', 'X3']; "
                                          "'nope' is not one of them."),
    (dict(mono_decreasing_list=[2]), "mono_decreasing_list takes feature names, ['X0', 'X1', 'X2', 'X3']; "
                                     "2 is not one of them."),
    (dict(activation_func="relu"), "The activation 'relu' is not supported. Supported activations are "
                                   "['ReLU', 'Sigmoid', 'Tanh']."),
])
def test_preparation_refuses(params, message):
    with pytest.raises(ValueError) as error:
        _setup(**params)
    assert message in str(error.value)
    if "ordinal" in message:
        assert "'numerical' and 'categorical'" in str(error.value)


# ---------------------------------------------------------------- stage rules


@pytest.mark.parametrize("p, n_batches, batch_size, patience", [
    (10, 100, 1000, 5), (300, 100, 1000, 15), (5000, 100, 1000, 100), (10, 3, 1000, 16),
])
def test_auto_patience(p, n_batches, batch_size, patience):
    model = VtGAMINetRegressor(batch_size=batch_size)
    model.n_features_in_ = p
    assert model._patience(0, n_batches) == patience
    model.early_stop_thres = (7, 7, 7)
    assert model._patience(2, n_batches) == 7


@pytest.mark.parametrize("stage, records", [
    ("_fit_main_effect", "err_val_main_effect_training_"),
    ("_fit_interaction", "err_val_interaction_training_"),
    ("_fine_tune_all", "err_val_tuning_"),
])
@pytest.mark.parametrize("compiled", [True, False])
def test_stage_ends_when_patience_runs_out(monkeypatch, stage, records, compiled):
    if not compiled:
        _autograd_only(monkeypatch)
    model = _with_interactions(_setup(max_epochs=(20, 20, 20), early_stop_thres=(5, 5, 5)), [(0, 1)])
    _constant_loss(model, monkeypatch)
    before = model.get_raw_output(model.training_generator_.tensors[0]).clone()
    getattr(model, stage)()
    assert len(getattr(model, records)) == 7 and len(getattr(model, records.replace("val", "train"))) == 7
    assert not torch.equal(before, model.get_raw_output(model.training_generator_.tensors[0]))


_STAGE_RECORDS = ("err_train_main_effect_training_", "err_val_main_effect_training_", "err_train_interaction_training_",
                  "err_val_interaction_training_", "err_train_tuning_", "err_val_tuning_")


def _staged(cls, X, y, w, pruned, **params):
    """A network with three pairs (one of them pruned, and one main effect, when `pruned`) after the three stages."""
    model = cls(**{**SMALL, **params})
    with base._caller_threads():
        model._init_fit(X, y, w, stratified=cls is VtGAMINetClassifier)
    _with_interactions(model, [(0, 1), (1, 3), (2, 3)])
    if pruned:
        model._set_switches(model.net_.main_effect_switcher, 4, [0, 1, 3])
        model._set_switches(model.net_.interaction_switcher, 3, [0, 2])
    torch.manual_seed(0)
    model._fit_main_effect()
    model._fit_interaction()
    model._fine_tune_all()
    return model, torch.get_rng_state()


# The compiled stages against the autograd loop from one start: the same steps to float32
# rounding, the same draws from torch's generator, the loader left in the same row order.
@pytest.mark.parametrize("cls, activation, weighted, pruned, batches", [
    (VtGAMINetRegressor, "ReLU", True, False, 2),
    (VtGAMINetRegressor, "Tanh", False, True, 3),
    (VtGAMINetClassifier, "Sigmoid", True, True, 3),
])
def test_compiled_stages_follow_the_autograd_loop(monkeypatch, cls, activation, weighted, pruned, batches):
    rng = np.random.default_rng(7)
    X = np.column_stack([rng.integers(0, 3, 150), rng.normal(size=150), rng.integers(1, 4, 150),
                         rng.uniform(-1, 1, 150)]).astype(float)
    y = X[:, 1] + X[:, 3] * (X[:, 0] == 1) + 0.1 * rng.normal(size=150)
    if cls is VtGAMINetClassifier:
        y = (y > np.median(y)).astype(int)
    w = rng.uniform(0.5, 1.5, 150) if weighted else None
    params = dict(feature_types=["categorical", "numerical", "categorical", "numerical"], activation_func=activation,
                  subnet_size_main_effect=(5,), subnet_size_interaction=(4, 3), max_epochs=(12, 12, 12),
                  learning_rates=(0.01, 0.01, 0.01), early_stop_thres=(50, 50, 50), batch_size=48,
                  max_iter_per_epoch=batches, n_jobs=2)
    built = []
    build = base.CompiledEpochs.build.__func__
    with monkeypatch.context() as patch:
        patch.setattr(base.CompiledEpochs, "build", classmethod(lambda c, *a: built.append(build(c, *a)) or built[-1]))
        ours, state = _staged(cls, X, y, w, pruned, **params)
    assert len(built) == 3 and all(stage is not None for stage in built)
    with monkeypatch.context() as patch:
        _autograd_only(patch)
        reference, expected = _staged(cls, X, y, w, pruned, **params)
    for a, b in zip(ours.net_.parameters(), reference.net_.parameters()):
        torch.testing.assert_close(a.detach(), b.detach(), rtol=1e-4, atol=1e-5)
    for name in _STAGE_RECORDS:
        assert len(getattr(ours, name)) == 12
        np.testing.assert_allclose(getattr(ours, name), getattr(reference, name), rtol=1e-4)
    assert torch.equal(state, expected)
    assert all(torch.equal(a, b) for a, b in zip(ours.training_generator_.tensors, reference.training_generator_.tensors))
    if pruned:  # a switched-off effect gets no gradient: its class values keep their start
        assert not ours.net_.main_effect_blocks.csubnets.class_bias[1].detach().any()


def test_stage_with_no_epochs_changes_nothing(monkeypatch):
    model = _setup(max_epochs=(0, 0, 0))
    norm = model.main_effect_norm_.copy()
    model._fit_main_effect()
    model._fine_tune_all()
    assert model.err_val_main_effect_training_ == [] and model.err_val_tuning_ == []
    assert model.time_cost_["fit_main_effect"] == 0 and np.array_equal(norm, model.main_effect_norm_)


@pytest.mark.parametrize("certified, epochs, raises", [(False, 10, 7), (True, 4, 0)])
def test_monotonicity_escalation(monkeypatch, certified, epochs, raises):
    model = _setup(max_epochs=(10, 10, 10), early_stop_thres=(2, 2, 2), mono_increasing_list=["X0"],
                   mono_sample_size=20)
    assert model.monotonicity_
    _constant_loss(model, monkeypatch)
    monkeypatch.setattr(model, "certify_mono", lambda: certified)
    model._fit_main_effect()
    assert len(model.err_val_main_effect_training_) == epochs
    assert model.reg_mono_ == pytest.approx(0.1 * 1.2 ** raises) and model.reg_mono == 0.1


@pytest.mark.parametrize("reg_clarity, reg_mono, mono, clarity, monotonicity", [
    (0.0, 0.1, ["X0"], False, True), (-1.0, 0.0, ["X0"], False, False), (0.5, 0.1, [], True, False),
])
def test_penalty_switches(reg_clarity, reg_mono, mono, clarity, monotonicity):
    model = _setup(reg_clarity=reg_clarity, reg_mono=reg_mono, mono_decreasing_list=mono)
    assert (model.clarity_, model.monotonicity_) == (clarity, monotonicity)


# ------------------------------------------------------------- ranking, pruning


def test_rankings():
    order, scales = GAMINet._rank([1.0, 3.0])
    assert list(order) == [1, 0] and scales == [0.25, 0.75]
    assert GAMINet._rank([0.0, 0.0])[1] == [0.0, 0.0] and GAMINet._rank([np.nan, 1.0])[1] == [0.0, 0.0]
    model = _setup()
    order, scales = model._get_interaction_rank()
    assert len(order) == 0 and scales == []
    assert model._get_all_active_rank()[1] == model._get_main_effect_rank()[1]


@pytest.mark.parametrize("losses, threshold, active", [
    ([1.00, 0.905, 0.90, 0.91], 0.01, [2]),
    ([1.00, 0.905, 0.90, 0.91], 0.0, [2, 0]),
    ([1.00, 0.905, 0.90, 0.91], 0.5, []),
    ([1.00, 0.0, 0.0, 0.5], 0.01, [2]),
])
@pytest.mark.parametrize("kind", ["main_effect", "interaction"])
def test_pruning_keeps_the_fewest_within_tolerance(monkeypatch, losses, threshold, active, kind):
    X, y = _data(p=3)
    model = _with_interactions(_setup(X, y, loss_threshold=threshold), [(0, 1), (0, 2), (1, 2)])
    model.main_effect_norm_ = model.interaction_norm_ = np.array([2.0, 1.0, 3.0])
    sequence = iter(losses)
    monkeypatch.setattr(model, "_evaluate", lambda **kw: np.float32(next(sequence)))
    getattr(model, f"_prune_{kind}")()
    assert list(getattr(model, f"active_{kind}_index_")) == active
    assert getattr(model, f"{kind}_val_loss_") == pytest.approx(losses)
    assert getattr(model.net_, f"{kind}_switcher").sum().item() == len(active)


# ------------------------------------------------------------------ screening


def test_screening_under_heredity(monkeypatch):
    model = _setup(feature_types=["numerical", "numerical", "numerical", "categorical"],
                   X=np.column_stack([_data()[0][:, :3], np.arange(120) % 3]), y=_data()[1])
    calls = []

    def fake(X, y, **kwargs):
        calls.append((X, y, kwargs))
        return [((0, 1), 0.1), ((0, 2), 0.5), ((0, 3), 0.5)]

    monkeypatch.setattr(base, "measure_interactions", fake)
    x, y = np.arange(24.0).reshape(6, 4), np.arange(6.0)
    w = np.array([1.0, 0.0, 1.0, 1.0, 0.0, 1.0])
    model.active_main_effect_index_ = np.array([0])
    assert model._interaction_screening(x, y, w, np.arange(6.0).reshape(-1, 1)) == [(0, 2), (0, 3), (0, 1)]
    X_seen, y_seen, kwargs = calls[0]
    assert kwargs["interactions"] == [(0, 1), (0, 2), (0, 3)]
    assert len(X_seen) == 4 and list(y_seen) == [0, 2, 3, 5] and (kwargs["sample_weight"] > 0).all()
    assert kwargs["init_score"].shape == (4,)
    assert kwargs["feature_types"] == ["continuous", "continuous", "continuous", "nominal"]
    model.active_main_effect_index_ = np.array([], dtype=int)
    model.time_cost_["get_interaction_list"] = 0
    assert model._interaction_screening(x, y, w, np.zeros(6)) == [] and len(calls) == 1
    assert model.time_cost_["get_interaction_list"] == 0
    model.heredity = False
    model._interaction_screening(x, y, w, np.zeros(6))
    assert len(calls[1][2]["interactions"]) == 6
    # A column of one value over the rows of weight (whatever the others hold) pairs with none.
    x[[0, 2, 3, 5], 3] = 7.0
    model._interaction_screening(x, y, w, np.zeros(6))
    assert calls[2][2]["interactions"] == [(0, 1), (0, 2), (1, 2)]


@pytest.mark.parametrize("forced, interact_num, ranked, expected", [
    ([("X0", "X1")], 2, [(0, 1), (0, 2), (1, 2), (0, 3)], [(0, 1), (0, 2), (1, 2)]),
    # One pair of features is one interaction: the forced order stands, the screened repeat tops up.
    ([("X1", "X0")], 1, [(0, 1), (0, 2), (1, 2)], [(1, 0), (0, 2)]),
    ([("X0", "X1"), ("X0", "X1")], 0, [(0, 2), (0, 1)], [(0, 1)]),
    ([], 10, [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)], [(0, 1), (0, 2), (0, 3), (1, 2), (1, 3), (2, 3)]),
    ([], 2, [], []),
])
def test_interaction_list_merges_forced_pairs_and_caps(monkeypatch, forced, interact_num, ranked, expected):
    model = _setup(include_interaction_list=forced, interact_num=interact_num)
    monkeypatch.setattr(model, "_get_interaction_list", lambda x, y, w, scores: list(ranked))
    model._add_interaction()
    assert model.interaction_list_ == expected and model.n_interactions_ == len(expected)
    assert model.net_.interaction_status == bool(expected)
    if expected:
        assert model.interaction_norm_.shape == (len(expected),)


# -------------------------------------------------------------------- outputs


@pytest.fixture(scope="module")
def mixed():
    """A set-up network over a categorical, a numerical and a categorical column, with two pairs."""
    rng = np.random.default_rng(3)
    X = np.column_stack([rng.integers(0, 3, 90), rng.normal(size=90), rng.integers(1, 3, 90)]).astype(float)
    model = _setup(X, X[:, 1], feature_types=["categorical", "numerical", "categorical"])
    model = _with_interactions(model, [(0, 1), (1, 2)])
    with torch.no_grad():
        for name, parameter in model.net_.named_parameters():
            if parameter.requires_grad and "switcher" not in name:
                parameter.add_(0.3 * torch.randn_like(parameter))
    return model, X


def test_raw_output_decomposes_into_effects(mixed):
    model, X = mixed
    raw = model.get_raw_output(X).numpy().ravel()
    bias = model.net_.output_bias.item()
    main, pairs = model.predict_main_effect(X), model.predict_interaction(X)
    assert raw.dtype == np.float32 and main.shape == (90, 3) and pairs.shape == (90, 2)
    assert np.allclose(raw, bias + main.sum(axis=1) + pairs.sum(axis=1), atol=1e-5)
    assert np.allclose(model.get_raw_output(X, main_effect=False, interaction=False).numpy(), bias)
    model.batch_size_inference = 7
    try:
        assert np.allclose(model.get_raw_output(X).numpy().ravel(), raw, atol=1e-6)
        assert model.get_raw_output(X[:1]).shape == (1, 1)
    finally:
        model.batch_size_inference = 10000
    with pytest.raises(ValueError, match="X has 2 features, but VtGAMINetRegressor is expecting 3 features"):
        model.get_raw_output(X[:, :2])
    # The network's own tensors skip the model's row checks; the engine still checks their width.
    with pytest.raises(ValueError) as error:
        model.get_raw_output(torch.from_numpy(np.asarray(X[:, :2], dtype=np.float32)))
    assert str(error.value) == ("The number of features in predict is\n                     "
                                "different from the number of features in fit")


def test_effect_lookup(mixed):
    model, X = mixed
    model.extract_model_info(["a", "b", "c"])
    assert model.vantor_effects_["interaction"] == {
        "a & b": {"fidx": (0, 1), "interaction_idx": 0}, "b & c": {"fidx": (1, 2), "interaction_idx": 1}}
    column = model.predict_main_effect(X)[:, 1]
    for fidx in (1, [1], (1,), np.int64(1)):
        assert np.array_equal(model.predict_effect(fidx, X), column)
    assert np.array_equal(model.predict_effect((1, 2), X), model.predict_interaction(X)[:, 1])
    reversed_pair = model.predict_effect((2, 1), X)
    assert reversed_pair.dtype == np.float64 and not reversed_pair.any()
    assert model.vantor_intercept_.shape == (1,) and model.vantor_intercept_.dtype == np.float32


def test_no_interactions_gives_an_empty_block():
    model = _setup()
    X = _data()[0]
    empty = model.predict_interaction(X)
    assert empty.shape == (120, 0) and empty.dtype == np.float64
    assert np.allclose(model.get_raw_output(X).numpy().ravel(),
                       model.net_.output_bias.item() + model.predict_main_effect(X).sum(axis=1), atol=1e-5)


def test_centring_keeps_the_output(mixed):
    model, X = mixed
    import copy

    model = copy.deepcopy(model)
    raw = model.get_raw_output(X).numpy().copy()
    hidden = model.net_.main_effect_blocks.nsubnets.all_weights[0].detach().clone()
    rng = np.random.default_rng(0)
    model._center_main_effects(rng.normal(size=3))
    model._center_interactions(rng.normal(size=2))
    assert np.allclose(model.get_raw_output(X).numpy(), raw, atol=1e-5)
    assert torch.equal(hidden, model.net_.main_effect_blocks.nsubnets.all_weights[0])
    # with weight times switch 1, the training mean moves into the bias, by feature index
    model.net_.main_effect_weights.data = torch.ones(3, 1)
    model.net_.interaction_weights.data = torch.ones(2, 1)
    model._center_main_effect_outputs()
    model._center_interaction_outputs()
    rows = model.training_generator_.tensors[0]
    assert np.allclose(model.predict_main_effect(rows).mean(axis=0), 0.0, atol=1e-5)
    assert np.allclose(model.predict_interaction(rows).mean(axis=0), 0.0, atol=1e-5)


def test_penalties(mixed):
    model, X = mixed
    assert model.get_mono_loss(X) == 0.0 and model.certify_mono()
    assert model.get_clarity_loss(X) > 0.0
    assert model.get_clarity_loss(X, sample_weight=np.ones(90)) == pytest.approx(model.get_clarity_loss(X))
    monotone = _setup(mono_increasing_list=["X0"], mono_decreasing_list=["X1"])
    X = _data()[0]
    with torch.no_grad():
        for parameter in monotone.net_.main_effect_blocks.parameters():
            parameter.add_(0.5 * torch.randn_like(parameter))
    loss = monotone.get_mono_loss(X)
    assert loss > 0 and not monotone.certify_mono()
    assert monotone.get_mono_loss(X, sample_weight=torch.ones(120)) == pytest.approx(loss)
    assert monotone.get_mono_loss(X[:3].ravel()) == pytest.approx(monotone.get_mono_loss(X[:3]))
    monotone.batch_size_inference = 50
    assert monotone.get_mono_loss(X) == pytest.approx(loss, rel=1e-5)


def test_certificate_reads_the_predictions(monkeypatch):
    # Slopes that hold everywhere do not certify predictions that step down along X0.
    monotone = _setup(mono_increasing_list=["X0"])
    with torch.no_grad():
        for parameter in monotone.net_.main_effect_blocks.parameters():
            parameter.zero_()
    assert monotone.certify_mono()
    monkeypatch.setattr(monotone, "get_raw_output", lambda rows: torch.tensor(-np.floor(4 * rows[:, :1])))
    assert monotone.get_mono_loss(_data()[0]) == 0.0 and not monotone.certify_mono()


# ---------------------------------------------------------------- warm starts


def test_member_fit_touches_only_its_slice():
    model = _setup()
    block = model.net_.main_effect_blocks.nsubnets
    before = [p.detach().clone() for p in block.parameters()]
    rng = np.random.default_rng(0)
    x = rng.uniform(size=(40, 1))
    model._fit_individual_subnet(x, np.sin(3 * x).ravel(), block, 2, torch.nn.MSELoss(reduction="none"),
                                 max_epochs=0)
    assert all(torch.equal(a, b) for a, b in zip(before, block.parameters()))
    model._fit_individual_subnet(x, np.sin(3 * x).ravel(), block, 2, torch.nn.MSELoss(reduction="none"),
                                 max_epochs=30)
    for old, new in zip(before, block.parameters()):
        changed = (old != new.detach()).reshape(len(old), -1).any(axis=1)
        assert changed.tolist() == [False, False, True, False]


def test_main_warm_start_with_a_teacher(monkeypatch):
    rng = np.random.default_rng(2)
    # codes 1 and 2 only: the class biases still hold the teacher's effect of codes 0, 1 and 2
    X = np.column_stack([rng.integers(1, 3, 100), rng.uniform(-2, 2, 100), rng.uniform(0, 5, 100)])
    model = _setup(X, X[:, 1], feature_types=["categorical", "numerical", "numerical"])
    teachers = [lambda z: 10 * z[:, 0] + 1, lambda z: z[:, 1], lambda z: -z[:, 2]]
    monkeypatch.setattr(model, "_build_teacher_main_effect", lambda: (teachers, 0.5))
    model._warm_start_main_effect()
    records = model.warm_init_main_effect_data_
    assert list(records) == [1, 2, 0]
    assert len(records[1]["x"]) == 100 and records[1]["x"][0] == pytest.approx(X[:, 1].min(), rel=1e-6)
    assert list(records[0]["x"]) == [0, 1, 2] and list(records[0]["gam"]) == [1, 11, 21]
    assert model.net_.main_effect_blocks.csubnets.class_bias[0].detach().ravel().tolist() == [1, 11, 21]
    # the teacher and the member are compared on the standardised grid
    assert np.allclose(records[1]["gam"], (records[1]["x"] - X[:, 1].mean()) / X[:, 1].std(), atol=1e-5)
    assert np.corrcoef(records[2]["gam"], records[2]["gaminet"])[0, 1] > 0.9
    assert model.time_cost_["warm_start_main_effect"] >= 0


def test_interaction_warm_start_records(monkeypatch):
    rng = np.random.default_rng(4)
    X = np.column_stack([rng.uniform(-1, 1, 100), rng.integers(0, 3, 100), rng.uniform(0, 2, 100)])
    model = _setup(X, X[:, 0], feature_types=["numerical", "categorical", "numerical"])
    _with_interactions(model, [(0, 2), (0, 1)])
    teachers = [lambda z: z[:, 0] - 2 * z[:, 2], lambda z: z[:, 0] * (z[:, 1] == 2)]
    monkeypatch.setattr(model, "_build_teacher_interaction", lambda: (teachers, 0.0))
    model._warm_start_interaction()
    records = model.warm_init_interaction_data_
    assert list(records) == [0, 1]
    assert records[0]["x"].shape == (400, 2) and records[1]["x"].shape == (60, 2)
    # the first feature varies fastest, in raw units
    assert records[1]["x"][1, 1] == records[1]["x"][0, 1] and records[1]["x"][20, 1] == 1.0
    assert records[0]["x"][:, 0].max() == pytest.approx(X[:, 0].max(), rel=1e-6)
    assert np.corrcoef(records[0]["gam"], records[0]["gaminet"])[0, 1] > 0.9
    assert model.interaction_norm_.shape == (2,)


@pytest.mark.parametrize("max_epochs, main, pair", [((2, 3, 0), 2, 3), ((5000, 0, 7), 1000, 0)])
def test_warm_starts_keep_to_their_stage_epochs(monkeypatch, max_epochs, main, pair):
    model = _with_interactions(_setup(max_epochs=max_epochs), [(0, 1)])
    budgets = []
    fit = model._fit_members
    monkeypatch.setattr(model, "_fit_members",
                        lambda xs, ys, subnet, loss_fn, epochs: budgets.append(epochs) or fit(xs, ys, subnet, loss_fn, 0))
    teacher = [lambda z: z[:, 0]] * model.n_features_in_
    monkeypatch.setattr(model, "_build_teacher_main_effect", lambda: (teacher, 0.0))
    monkeypatch.setattr(model, "_build_teacher_interaction", lambda: (teacher[:1], 0.0))
    model._warm_start_main_effect()
    model._warm_start_interaction()
    assert budgets == [main, pair]


def _member_block(kind, activation):
    if kind == "main":
        model = _setup(activation_func=activation)
        return model, model.net_.main_effect_blocks.nsubnets
    model = _with_interactions(_setup(activation_func=activation, subnet_size_interaction=(4, 3)),
                               [(0, 1), (1, 2), (2, 3)])
    return model, model.net_.interaction_blocks.subnets


# The compiled member fits and the batched torch loop, each against torch's one-by-one fits.
@pytest.mark.parametrize("kind, activation, compiled", [
    ("main", "ReLU", True), ("main", "ReLU", False), ("pairs", "Tanh", True), ("pairs", "Sigmoid", True),
])
def test_members_fitted_together_equal_their_fits_one_by_one(monkeypatch, kind, activation, compiled):
    model, block = _member_block(kind, activation)
    monkeypatch.setattr(model, "_compiled_members", lambda *args: compiled)
    start = [p.detach().clone() for p in block.parameters()]
    rng = np.random.default_rng(0)
    width = block.n_input_nodes
    xs = [rng.uniform(size=(300, width)) for _ in range(block.n_subnets)]
    ys = [np.sin((k + 1) * x.sum(axis=1)) for k, x in enumerate(xs)]
    loss = torch.nn.MSELoss(reduction="none")
    for k in range(block.n_subnets):  # patience 3 of 60 epochs: the members stop at different epochs
        model._reseed()
        model._fit_individual_subnet(xs[k], ys[k], block, k, loss, max_epochs=60, early_stop_thres=3)
    one_by_one, generator = [p.detach().clone() for p in block.parameters()], torch.get_rng_state()
    with torch.no_grad():
        for param, value in zip(block.parameters(), start):
            param.copy_(value)
    model._fit_members(xs, ys, block, loss, 60, early_stop_thres=3)
    for a, b in zip(one_by_one, block.parameters()):
        torch.testing.assert_close(b.detach(), a, rtol=1e-5, atol=1e-6)
    assert torch.equal(torch.get_rng_state(), generator)
    with pytest.raises(ValueError, match=f"expected inputs for each of the block's {block.n_subnets} members, got 1"):
        model._fit_members(xs[:1], ys[:1], block, loss, 1)


# Member fits on the processor's widest vectors, on AVX2 alone and on the baseline build: the
# same weights to the bit, for each activation and for one layer, two and three.
_MEMBER_FIT = """
W, B = [a.copy() for a in args[3:3 + n]], [a.copy() for a in args[3 + n:]]
epochs = _native.gaminet_fit_members(args[0], args[1], W, B, args[2], kind, 64, 0.01, 2, n_threads=2)
result = np.concatenate([epochs.astype(np.float32)] + [t.ravel() for t in W + B])
"""


@pytest.mark.parametrize("activation, widths", [("ReLU", [12, 6]), ("Sigmoid", [7]), ("Tanh", [9, 5, 3])])
def test_compiled_member_fits_equal_on_every_vector_width(tmp_path, activation, widths):
    from vantor import _native

    rng = np.random.default_rng(3)
    members, rows = 3, 203  # the last batch of 11 rows: vectors and a tail
    x = rng.normal(size=(members, rows, 2)).astype(np.float32)
    y = np.sin(3 * x[:, :, 0] - x[:, :, 1]).astype(np.float32)
    dims = [2, *widths, 1]
    weights = [(rng.normal(size=(members, a, b)) / np.sqrt(a)).astype(np.float32) for a, b in zip(dims, dims[1:])]
    biases = [(0.1 * rng.normal(size=(members, b))).astype(np.float32) for b in dims[1:]]
    orders = np.stack([rng.permutation(rows) for _ in range(4)])
    args = [x, y, orders, *weights, *biases]
    statements = f"n, kind = {len(weights)}, {activation!r}\n" + _MEMBER_FIT
    here = {}
    exec(statements, {"_native": _native, "np": np, "args": args}, here)
    for off in ("avx512f", "avx2,avx512f"):
        assert np.array_equal(here["result"], result_without(off, statements, args, tmp_path))


def test_torch_runs_on_one_thread_and_the_compiled_stages_within_the_thread_setting(monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "2")
    X, y = _data()
    model = VtGAMINetRegressor(**{**SMALL, "n_jobs": 10})
    with base._caller_threads():
        model._init_fit(X, y, None)
        assert torch.get_num_threads() == 1 and model._fit_threads() == 2
