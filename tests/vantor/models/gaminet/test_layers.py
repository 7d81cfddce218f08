"""GAMI-Net network modules: batched subnetworks, effect blocks, the network and its penalties."""

import pytest

# Before the package's GAMI-Net modules, which need PyTorch to import.
torch = pytest.importorskip("torch")
nn = torch.nn

from vantor.models.gaminet.layers import (
    TensorLayer,
    UnivariateOneHotEncodingLayer,
    pyGAMINet,
    pyGAMNet,
    pyInteractionNet,
)


CPU = "cpu"


def _num(tensor):
    return tensor.detach().item()


@pytest.fixture(autouse=True)
def _seeded():
    torch.manual_seed(0)


def _sequential(layer, k, activation):
    """A plain network built from subnetwork k's slices: the peer of the batched pass."""
    modules = []
    for index, (weight, bias) in enumerate(zip(layer.all_weights, layer.all_biases)):
        linear = nn.Linear(weight.shape[1], weight.shape[2])
        with torch.no_grad():
            linear.weight.copy_(weight[k].T)
            linear.bias.copy_(bias[k])
        modules.append(linear)
        if index < layer.n_hidden_layers:
            modules.append(activation)
    return nn.Sequential(*modules)


def _network(p=3, categorical=(), num_classes=(), main=(6,), interaction=(4,), activation=None,
             clip=False, mono_inc=(), mono_dec=(), mu=None, std=None, low=None, high=None):
    categorical = list(categorical)
    numerical = [j for j in range(p) if j not in categorical]
    return pyGAMINet(
        nfeature_index_list=numerical, cfeature_index_list=categorical, num_classes_list=list(num_classes),
        subnet_size_main_effect=list(main), subnet_size_interaction=list(interaction),
        activation_func=activation or nn.Tanh(), heredity=True, mono_increasing_list=list(mono_inc),
        mono_decreasing_list=list(mono_dec), boundary_clip=clip,
        min_value=torch.full((p,), -1.0) if low is None else low,
        max_value=torch.full((p,), 1.0) if high is None else high,
        mu_list=torch.zeros(p) if mu is None else mu, std_list=torch.ones(p) if std is None else std,
        device=CPU,
    )


# ---------------------------------------------------------------- batched subnetworks


def test_tensor_layer_parameters_in_registration_order():
    layer = TensorLayer(4, [8], 1, nn.ReLU(), CPU)
    shapes = [tuple(p.shape) for p in layer.parameters()]
    assert shapes == [(4, 8), (4, 1), (4, 1, 8), (4, 8, 1)]
    assert all(p.dtype == torch.float32 and p.requires_grad for p in layer.parameters())
    assert all(torch.count_nonzero(b) == 0 for b in layer.all_biases)


@pytest.mark.parametrize("arch, d0, weight_shapes", [
    ([8], 1, [(5, 1, 8), (5, 8, 1)]),
    ([20, 20], 1, [(5, 1, 20), (5, 20, 20), (5, 20, 1)]),
    ([3], 6, [(5, 6, 3), (5, 3, 1)]),
    ([], 3, [(5, 3, 1)]),
])
def test_weight_slices_are_semi_orthogonal(arch, d0, weight_shapes):
    layer = TensorLayer(5, arch, d0, nn.ReLU(), CPU)
    assert [tuple(w.shape) for w in layer.all_weights] == weight_shapes
    for weight in layer.all_weights:
        for w in weight.detach():
            gram = w.T @ w if w.shape[0] >= w.shape[1] else w @ w.T
            assert torch.allclose(gram, torch.eye(gram.shape[0]), atol=1e-5)


def test_same_seed_same_initial_weights():
    torch.manual_seed(3)
    first = TensorLayer(3, [4], 2, nn.ReLU(), CPU)
    torch.manual_seed(3)
    second = TensorLayer(3, [4], 2, nn.ReLU(), CPU)
    assert all(torch.equal(a, b) for a, b in zip(first.parameters(), second.parameters()))


@pytest.mark.parametrize("arch", [[8], [5, 3]])
def test_batched_pass_matches_single_and_separate_networks(arch):
    activation = nn.ReLU()
    layer = TensorLayer(4, arch, 2, activation, CPU)
    with torch.no_grad():
        for bias in layer.all_biases:
            bias.normal_()
    x = torch.randn(4, 10, 2)
    out = layer(x)
    assert out.shape == (10, 4)
    for k in range(4):
        assert torch.allclose(out[:, [k]], layer.individual_forward(x[k], k), atol=1e-6)
        assert torch.allclose(out[:, [k]], _sequential(layer, k, activation)(x[k]), atol=1e-5)


def test_single_subnetwork_training_touches_only_its_row():
    layer = TensorLayer(4, [8], 1, nn.ReLU(), CPU)
    layer.individual_forward(torch.randn(12, 1), 2).pow(2).sum().backward()
    for tensor in layer.parameters():
        others = torch.cat([tensor.grad[:2], tensor.grad[3:]])
        assert torch.count_nonzero(others) == 0
    assert torch.count_nonzero(layer.all_weights[1].grad[2]) > 0


def test_empty_architecture_is_linear():
    class Forbidden(nn.Module):
        def forward(self, x):
            raise AssertionError("no activation in a layer without hidden layers")

    layer = TensorLayer(2, [], 3, Forbidden(), CPU)
    x = torch.randn(2, 5, 3)
    expected = torch.stack([x[k] @ layer.all_weights[0][k] + layer.all_biases[0][k] for k in range(2)], 1)[..., 0]
    assert torch.allclose(layer(x), expected) and layer.individual_forward(x[1], 1).shape == (5, 1)


def test_shapes_of_one_row_and_one_subnetwork():
    assert TensorLayer(3, [4], 1, nn.ReLU(), CPU)(torch.randn(3, 1, 1)).shape == (1, 3)
    assert TensorLayer(1, [4], 1, nn.ReLU(), CPU)(torch.randn(1, 7, 1)).shape == (7, 1)


def test_batched_pass_refuses_wrong_shapes():
    layer = TensorLayer(3, [4], 2, nn.ReLU(), CPU)
    with pytest.raises(RuntimeError):
        layer(torch.randn(2, 5, 2))
    with pytest.raises(IndexError):
        layer.individual_forward(torch.randn(5, 2), 3)


# ---------------------------------------------------------------- categorical tables


def test_category_lookup():
    layer = UnivariateOneHotEncodingLayer([3], CPU)
    assert torch.count_nonzero(layer(torch.tensor([[0.0], [2.0]]))) == 0
    with torch.no_grad():
        layer.class_bias[0].copy_(torch.tensor([[0.5], [-1.0], [2.0]]))
        layer.global_bias[0].fill_(0.25)
    out = layer(torch.tensor([[0.0], [1.0], [2.0], [1.7]]))
    assert out.shape == (4, 1)
    assert torch.allclose(out[:, 0], torch.tensor([0.75, -0.75, 2.25, -0.75]))
    assert layer(torch.tensor([[2.0]])).shape == (1, 1)
    with pytest.raises(RuntimeError):
        layer(torch.tensor([[3.0]]))


def test_tables_are_registered_and_the_class_values_train():
    layer = UnivariateOneHotEncodingLayer([3, 2], CPU)
    names = [name for name, _ in layer.named_parameters()]
    assert names == ["class_bias.0", "class_bias.1", "global_bias.0", "global_bias.1"]
    assert set(layer.state_dict()) == set(names)
    assert all(b.requires_grad for b in layer.class_bias) and not any(b.requires_grad for b in layer.global_bias)
    optimiser = torch.optim.Adam(layer.parameters(), lr=0.1)
    out = layer(torch.tensor([[0.0, 1.0], [2.0, 0.0]]))
    (out - 1).pow(2).sum().backward()
    optimiser.step()
    assert torch.count_nonzero(layer.class_bias[0]) == 2 and torch.count_nonzero(layer.global_bias[0]) == 0
    assert layer.to(torch.float64).class_bias[0].dtype == torch.float64


# ---------------------------------------------------------------- effect blocks


def test_main_effect_block_columns():
    block = pyGAMNet([0, 2], [1], [3], [4], nn.Tanh(), CPU)
    x = torch.tensor([[0.5, 2.0, -1.0], [1.5, 0.0, 0.3]])
    out = block(x)
    assert out.shape == (2, 3) and torch.count_nonzero(out[:, 1]) == 0
    for k, column in enumerate([0, 2]):
        assert torch.allclose(out[:, [column]], block.nsubnets.individual_forward(x[:, [column]], k), atol=1e-6)
    out.sum().backward()
    assert block.nsubnets.all_weights[0].grad is not None


def test_main_effect_block_members_follow_the_feature_lists():
    numerical = pyGAMNet([0, 1], [], [], [4], nn.ReLU(), CPU)
    assert not hasattr(numerical, "csubnets") and hasattr(numerical, "nsubnets")
    categorical = pyGAMNet([], [0], [2], [4], nn.ReLU(), CPU)
    assert not hasattr(categorical, "nsubnets")
    gap = pyGAMNet([0], [], [], [4], nn.ReLU(), CPU)
    assert torch.count_nonzero(gap(torch.randn(5, 2))[:, 1]) == 0
    assert torch.count_nonzero(pyGAMNet([], [], [], [4], nn.ReLU(), CPU)(torch.randn(3, 2))) == 0


def test_interaction_block_worked_example():
    block = pyInteractionNet([(0, 1), (1, 3), (0, 2)], [0, 2], [1, 3], [3, 4], [4], nn.ReLU(), CPU)
    assert (block.n_inputs1, block.n_inputs2, block.max_n_inputs) == ([1, 3, 1], [3, 4, 1], 7)
    x = torch.tensor([[0.5, 2.0, -1.2, 0.0], [1.0, 0.0, 2.0, 3.0]])
    rows = block.preprocessing(x)
    assert rows.shape == (2, 21)
    assert torch.allclose(rows[0], torch.tensor([
        0.5, 0, 0, 1, 0, 0, 0,
        0, 0, 1, 1, 0, 0, 0,
        0.5, -1.2, 0, 0, 0, 0, 0,
    ]))
    out = block(x)
    assert out.shape == (2, 3)
    for i in range(3):
        expected = block.subnets.individual_forward(rows[:, 7 * i:7 * (i + 1)], i)
        assert torch.allclose(out[:, [i]], expected, atol=1e-6)


def test_numerical_pairs_use_their_raw_values():
    block = pyInteractionNet([(0, 2), (2, 1)], [0, 1, 2], [], [], [4], nn.ReLU(), CPU)
    x = torch.randn(3, 3)
    assert block.max_n_inputs == 2
    assert torch.equal(block.preprocessing(x), x[:, [0, 2, 2, 1]])
    assert block(x[:1]).shape == (1, 2)


def test_interaction_block_needs_a_pair():
    with pytest.raises(ValueError):
        pyInteractionNet([], [0], [], [], [4], nn.ReLU(), CPU)


# ---------------------------------------------------------------- the network


def test_network_members_and_registration():
    net = _network(p=3, categorical=[1], num_classes=[3])
    assert net.n_features == 3 and net.interaction_status is False
    own = [name for name, _ in net.named_parameters(recurse=False)]
    assert own == ["main_effect_weights", "main_effect_switcher", "output_bias"]
    assert list(net.named_children())[:2] == [("activation_func", net.activation_func),
                                               ("main_effect_blocks", net.main_effect_blocks)]
    assert "main_effect_blocks.csubnets.class_bias.0" in dict(net.named_parameters())
    assert net.output_bias.shape == (1,) and _num(net.output_bias.detach()) == 0
    assert torch.equal(net.main_effect_weights, torch.ones(3, 1)) and net.main_effect_switcher.requires_grad
    assert "mu_list" not in dict(net.named_buffers()) and isinstance(net.activation_func, nn.Tanh)


def test_fresh_network_adds_up_the_main_effects():
    mu, std = torch.tensor([1.0, -2.0, 0.5]), torch.tensor([2.0, 0.5, 1.0])
    net = _network(mu=mu, std=std)
    x = torch.randn(6, 3)
    expected = net.main_effect_blocks((x - mu) / std).sum(1, keepdim=True)
    out = net(x, interaction=False)
    assert out.shape == (6, 1) and torch.allclose(out, expected, atol=1e-6)
    assert torch.allclose(net(x), out) and x.requires_grad  # no interactions yet
    with torch.no_grad():
        net.output_bias.fill_(0.7)
    assert torch.allclose(net(x, main_effect=False, interaction=False), torch.full((6, 1), 0.7))
    assert net(x[:1]).shape == (1, 1)


def test_interactions_join_only_for_a_non_empty_pair_list():
    net = _network()
    net.init_interaction_blocks([])
    assert net.interaction_status is False and not hasattr(net, "interaction_blocks")
    with pytest.raises(AttributeError):
        net.forward_interaction(torch.randn(4, 3))
    net.init_interaction_blocks([(0, 2)])
    x = torch.randn(4, 3)
    inter = net.forward_interaction(x)
    assert inter.shape == (4, 1) and net.n_interactions == 1
    assert torch.allclose(net(x), net(x, interaction=False) + inter, atol=1e-6)
    own = [name for name, _ in net.named_parameters(recurse=False)]
    assert own[-2:] == ["interaction_weights", "interaction_switcher"]


def test_switched_off_feature_leaves_the_output_blind_to_it():
    net = _network()
    with torch.no_grad():
        net.main_effect_switcher[1] = 0
    x = torch.randn(5, 3)
    moved = x.clone()
    moved[:, 1] += 3
    assert torch.count_nonzero(net.forward_main_effect(x)[:, 1]) == 0
    assert torch.allclose(net(x), net(moved))
    x.requires_grad_(True)
    net(x).sum().backward()
    assert torch.all(x.grad[:, 1] == 0) and torch.all(x.grad[:, [0, 2]].abs().sum(dim=0) > 0)


@pytest.mark.parametrize("clip", [True, False])
def test_boundary_clip(clip):
    net = _network(clip=clip)
    at_max = torch.tensor([[1.0, 0.0, 0.0]])
    above = torch.tensor([[4.0, 0.0, 0.0]])
    assert torch.allclose(net(above), net(at_max)) is clip


def test_effect_outputs_leave_the_input_alone():
    net = _network()
    x = torch.randn(3, 3)
    net.forward_main_effect(x)
    assert not x.requires_grad
    net(x)
    assert x.requires_grad


# ---------------------------------------------------------------- penalties


@pytest.fixture
def paired():
    net = _network(p=3, interaction=[4])
    net.init_interaction_blocks([(0, 1), (1, 2)])
    return net


def _clarity_by_hand(net, x, weights=None):
    m, q = net.forward_main_effect(x), net.forward_interaction(x)
    w = torch.ones(len(x)) if weights is None else weights
    return sum(abs(_num((m[:, k] * q[:, i] * w).mean()))
               for i, pair in enumerate(net.interaction_blocks.interaction_list) for k in pair)


def test_clarity_penalty(paired):
    x = torch.randn(20, 3)
    paired(x, clarity=True)
    assert paired.clarity_loss.dim() == 0
    assert _num(paired.clarity_loss) == pytest.approx(_clarity_by_hand(paired, x), rel=1e-5)
    weights = torch.rand(20)
    paired(x, clarity=True, sample_weight=weights)
    weighted = _num(paired.clarity_loss)
    assert weighted == pytest.approx(_clarity_by_hand(paired, x, weights), rel=1e-5)
    paired(x, clarity=True, sample_weight=(2 * weights).reshape(-1, 1))
    assert _num(paired.clarity_loss) == pytest.approx(2 * weighted, rel=1e-5)
    paired(x, clarity=True, sample_weight=torch.ones(20))
    assert _num(paired.clarity_loss) == pytest.approx(_clarity_by_hand(paired, x), rel=1e-5)


def test_clarity_penalty_moves_only_the_interactions(paired):
    paired(torch.randn(20, 3), clarity=True)
    paired.clarity_loss.backward()
    main = list(paired.main_effect_blocks.parameters()) + [paired.main_effect_weights]
    assert all(p.grad is None for p in main)
    assert all(p.grad is not None for p in paired.interaction_blocks.parameters())


@pytest.mark.parametrize("kwargs", [{"interaction": False}, {"main_effect": False}, {"clarity": False}])
def test_clarity_is_zero_without_both_effect_groups(paired, kwargs):
    paired(torch.randn(8, 3), **{"clarity": True, **kwargs})
    assert paired.clarity_loss.dim() == 0 and _num(paired.clarity_loss) == 0


def test_clarity_is_zero_before_interactions_and_for_switched_off_effects(paired):
    fresh = _network()
    fresh(torch.randn(8, 3), clarity=True)
    assert _num(fresh.clarity_loss) == 0
    with torch.no_grad():
        paired.main_effect_switcher[1] = 0
        paired.main_effect_switcher[2] = 0
    x = torch.randn(8, 3)
    paired(x, clarity=True)
    m, q = paired.forward_main_effect(x), paired.forward_interaction(x)
    # only the first pair's first feature is still on
    assert _num(paired.clarity_loss) == pytest.approx(abs(_num((m[:, 0] * q[:, 0]).mean())), rel=1e-5)


def _falling(a):
    """A one-feature network whose output falls with slope a."""
    net = _network(p=1, main=(), mono_inc=[0], activation=nn.ReLU())
    with torch.no_grad():
        net.main_effect_blocks.nsubnets.all_weights[0].fill_(-a)
    return net


def test_monotonicity_penalty_of_a_constant_wrong_slope():
    net = _falling(0.8)
    x = torch.randn(10, 1)
    net(x, monotonicity=True)
    assert net.mono_loss.dim() == 0 and _num(net.mono_loss) == pytest.approx(0.8)
    weights = torch.rand(10)
    net(x, monotonicity=True, sample_weight=weights)
    assert _num(net.mono_loss) == pytest.approx(0.8 * _num(weights.mean()), rel=1e-5)
    net(x, monotonicity=True, sample_weight=2 * weights)
    assert _num(net.mono_loss) == pytest.approx(1.6 * _num(weights.mean()), rel=1e-5)
    rising = _falling(-0.5)
    rising(x, monotonicity=True)
    assert _num(rising.mono_loss) == 0
    net(x)
    assert _num(net.mono_loss) == 0


def test_monotonicity_penalty_matches_the_jacobian_slopes():
    # a column named twice counts twice
    net = _network(p=3, mono_inc=[2, 2], mono_dec=[0])
    net.init_interaction_blocks([(0, 2)])
    x = torch.randn(15, 3)
    net(x.clone(), monotonicity=True)
    penalty = _num(net.mono_loss)
    slopes = torch.autograd.functional.jacobian(lambda z: net(z).sum(), x)
    expected = torch.relu(-slopes[:, [2, 2]]).mean() + torch.relu(slopes[:, [0]]).mean()
    assert penalty > 0 and penalty == pytest.approx(_num(expected), rel=1e-5)


def test_monotonicity_without_constrained_features_is_zero():
    net = _network()
    net(torch.randn(4, 3), monotonicity=True)
    assert net.mono_loss.dim() == 0 and _num(net.mono_loss) == 0


def test_monotonicity_needs_an_effect_group():
    net = _network(mono_inc=[0])
    with pytest.raises(RuntimeError):
        net(torch.randn(4, 3), main_effect=False, interaction=False, monotonicity=True)


def test_training_step_back_propagates_through_the_penalties(paired):
    paired.mono_increasing_list = [0]
    optimiser = torch.optim.Adam(paired.parameters(), lr=0.01)
    x, y = torch.randn(16, 3), torch.randn(16, 1)
    out = paired(x, monotonicity=True, clarity=True)
    penalty = paired.mono_loss + paired.clarity_loss
    penalty.backward(retain_graph=True)
    penalty_grad = paired.main_effect_blocks.nsubnets.all_weights[0].grad.clone()
    (out - y).pow(2).mean().backward()
    optimiser.step()
    assert torch.count_nonzero(penalty_grad) > 0  # through the slopes: a second-order pass
