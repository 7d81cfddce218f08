"""Tensor modules of the GAMI-Net network.

GAMI-Net is an additive model: one small subnetwork per feature (its main
effect) and one per chosen feature pair (its interaction), each scaled by a
trainable weight and gated by a 0/1 switcher, plus an output bias.  All
subnetworks of one kind run as one batched pass (:class:`TensorLayer`);
categorical main effects are lookup tables (:class:`UnivariateOneHotEncodingLayer`).
Every forward pass of :class:`pyGAMINet` also measures the marginal clarity of
the interactions and the monotonicity of the constrained features.

The GAMI-Net estimator builds, trains, prunes and reads these modules and
writes their tensors directly (warm starts, centring of the effects), so
member names, registration orders and tensor layouts are part of their
contract.
"""

from __future__ import annotations

try:
    import torch
    from torch import nn
    from torch.nn import functional as F
except ImportError as error:  # pragma: no cover - the torch extra is part of the set-up
    raise ImportError(
        "vantor.models.gaminet.layers needs PyTorch; install the extra: pip install 'vantor[torch]'"
    ) from error

__all__ = ["TensorLayer", "UnivariateOneHotEncodingLayer", "pyGAMNet", "pyInteractionNet", "pyGAMINet"]

_DTYPE = torch.float32


def _uninitialised(shape, device, requires_grad):
    return nn.Parameter(torch.empty(size=shape, dtype=_DTYPE, device=device, requires_grad=requires_grad))


def _one_hot(column, n_classes):
    # codes are stored as floats; the conversion truncates toward zero
    return F.one_hot(column.to(torch.int64), num_classes=n_classes).to(_DTYPE)


class TensorLayer(nn.Module):
    """``n_subnets`` fully connected networks of one architecture, run as one batched pass.

    Layer l of every subnetwork is stacked into ``all_weights[l]`` of shape
    (S, d_l, d_{l+1}) and ``all_biases[l]`` of shape (S, d_{l+1}); the first
    index is the subnetwork.  Every subnetwork ends in a single output unit.

    Parameters
    ----------
    n_subnets : int
        Number of subnetworks S.
    subnet_arch : list of int
        Hidden-layer widths; may be empty (a purely linear map).
    n_input_nodes : int
        Inputs of every subnetwork.
    activation_func : torch.nn.Module
        Elementwise activation, held as given.
    device : torch.device or str

    Notes
    -----
    Biases start at 0; every weight slice is drawn semi-orthogonal from the
    global random generator, layer by layer and subnetwork by subnetwork.
    """

    def __init__(self, n_subnets, subnet_arch, n_input_nodes, activation_func, device):
        super().__init__()
        self.device = device
        self.n_subnets = n_subnets
        self.n_input_nodes = n_input_nodes
        self.activation_func = activation_func
        self.n_hidden_layers = len(subnet_arch)
        all_biases, all_weights = [], []
        prev = n_input_nodes
        for width in list(subnet_arch) + [1]:
            weight = _uninitialised((n_subnets, prev, width), device, True)
            bias = _uninitialised((n_subnets, width), device, True)
            prev = width
            nn.init.zeros_(bias)
            for k in range(n_subnets):
                nn.init.orthogonal_(weight[k])
            all_biases.append(bias)
            all_weights.append(weight)
        self.all_biases = nn.ParameterList(all_biases)
        self.all_weights = nn.ParameterList(all_weights)

    def forward(self, inputs):
        """Run every subnetwork on its own batch.

        Parameters
        ----------
        inputs : torch.Tensor
            (S, B, d0); ``inputs[k]`` is subnetwork k's batch.

        Returns
        -------
        torch.Tensor
            (B, S); column k is subnetwork k's output.
        """
        x = inputs
        last = self.n_hidden_layers
        for layer in range(last):
            bias = self.all_biases[layer].reshape(self.n_subnets, 1, -1)
            x = self.activation_func(torch.bmm(x, self.all_weights[layer]) + bias)
        out = torch.bmm(x, self.all_weights[last]) + self.all_biases[last].reshape(self.n_subnets, 1, 1)
        return out.transpose(0, 1).squeeze(2)

    def individual_forward(self, inputs, idx):
        """Run subnetwork ``idx`` alone on a (B, d0) batch; return (B, 1)."""
        x = inputs
        last = self.n_hidden_layers
        for layer in range(last):
            x = self.activation_func(x @ self.all_weights[layer][idx] + self.all_biases[layer][idx])
        return x @ self.all_weights[last][idx] + self.all_biases[last][idx]


class UnivariateOneHotEncodingLayer(nn.Module):
    """Main effects of categorical features: one value per category plus one offset per feature.

    Parameters
    ----------
    num_classes_list : list of int
        Number of categories of each categorical feature, in column order.
    device : torch.device or str

    Notes
    -----
    ``class_bias[k]`` (C_k, 1) and ``global_bias[k]`` (1, 1) start at 0.  Both
    are registered parameter lists, so they move with the module and live in
    its state; the class biases are trained, the global biases are written
    only by the estimator's centring (no gradient tracking).
    """

    def __init__(self, num_classes_list, device):
        super().__init__()
        self.class_bias = nn.ParameterList()
        self.global_bias = nn.ParameterList()
        self.num_classes_list = num_classes_list
        for n_classes in num_classes_list:
            class_bias = _uninitialised((n_classes, 1), device, True)
            global_bias = nn.Parameter(torch.empty(size=(1, 1), dtype=_DTYPE, device=device), requires_grad=False)
            nn.init.zeros_(class_bias)
            nn.init.zeros_(global_bias)
            self.class_bias.append(class_bias)
            self.global_bias.append(global_bias)

    def forward(self, inputs):
        """Look up the effect of each row's category codes.

        Parameters
        ----------
        inputs : torch.Tensor
            (B, m) category codes (whole numbers stored as floats).

        Returns
        -------
        torch.Tensor
            (B, m) effects.
        """
        effects = [
            _one_hot(inputs[:, k], n_classes) @ self.class_bias[k] + self.global_bias[k]
            for k, n_classes in enumerate(self.num_classes_list)
        ]
        return torch.squeeze(torch.cat(effects, 1)).reshape(len(inputs), -1)


class pyGAMNet(nn.Module):
    """Main-effect block: one output column per feature, in column order.

    Numerical features run through one :class:`TensorLayer` of single-input
    subnetworks (``nsubnets``), categorical ones through one
    :class:`UnivariateOneHotEncodingLayer` (``csubnets``); a member whose
    feature list is empty is not created.
    """

    def __init__(self, nfeature_index_list, cfeature_index_list, num_classes_list, subnet_arch,
                 activation_func, device):
        super().__init__()
        self.device = device
        self.nfeature_index_list = nfeature_index_list
        self.cfeature_index_list = cfeature_index_list
        self.num_classes_list = num_classes_list
        self.subnet_arch = subnet_arch
        self.activation_func = activation_func
        if len(nfeature_index_list) > 0:
            self.nsubnets = TensorLayer(len(nfeature_index_list), subnet_arch, 1, activation_func, device)
        if len(cfeature_index_list) > 0:
            self.csubnets = UnivariateOneHotEncodingLayer(num_classes_list, device)

    def forward(self, inputs):
        """Return (B, p): column j is feature j's main-effect output (0 for a feature in neither list)."""
        output = torch.zeros(size=(inputs.shape[0], inputs.shape[1]), dtype=_DTYPE, device=self.device)
        if len(self.nfeature_index_list) > 0:
            numerical = inputs[:, self.nfeature_index_list].transpose(0, 1).unsqueeze(2)
            output[:, self.nfeature_index_list] = self.nsubnets(numerical)
        if len(self.cfeature_index_list) > 0:
            output[:, self.cfeature_index_list] = self.csubnets(inputs[:, self.cfeature_index_list])
        return output


class pyInteractionNet(nn.Module):
    """Pairwise-interaction block: one output column per pair, in pair order.

    Each pair's two features are encoded side by side (a numerical feature
    as its value, a categorical one as its one-hot vector) and padded with
    zeros to ``max_n_inputs`` columns, so that all pairs share one
    :class:`TensorLayer` (``subnets``).
    """

    def __init__(self, interaction_list, nfeature_index_list, cfeature_index_list, num_classes_list,
                 subnet_arch, activation_func, device):
        super().__init__()
        self.interaction_list = interaction_list
        self.n_interactions = len(interaction_list)
        self.nfeature_index_list = nfeature_index_list
        self.cfeature_index_list = cfeature_index_list
        self.num_classes_list = num_classes_list
        self.subnet_arch = subnet_arch
        self.activation_func = activation_func
        self.device = device
        self.n_inputs1 = []
        self.n_inputs2 = []
        for k1, k2 in interaction_list:
            self.n_inputs1.append(self._width(k1))
            self.n_inputs2.append(self._width(k2))
        self.max_n_inputs = max(a + b for a, b in zip(self.n_inputs1, self.n_inputs2))
        self.subnets = TensorLayer(self.n_interactions, subnet_arch, self.max_n_inputs, activation_func, device)

    def _input_layout(self):
        """Columns of [inputs, one-hot blocks of the categorical features, 0] that make the pairs' rows."""
        p = 1 + max([*self.nfeature_index_list, *self.cfeature_index_list, *(k for pair in self.interaction_list
                                                                             for k in pair)])
        offsets, start = {}, p
        for column, n_classes in zip(self.cfeature_index_list, self.num_classes_list):
            offsets[column], start = start, start + n_classes
        layout = []
        for k1, k2 in self.interaction_list:
            row = []
            for k in (k1, k2):
                row += list(range(offsets[k], offsets[k] + self._width(k))) if k in offsets else [k]
            layout += row + [start] * (self.max_n_inputs - len(row))
        return p, torch.as_tensor(layout, dtype=torch.long)

    def _width(self, column):
        if column in self.cfeature_index_list:
            return self.num_classes_list[self.cfeature_index_list.index(column)]
        return 1

    def preprocessing(self, inputs):
        """Return (B, K * max_n_inputs): every pair's input row, pair 0 first."""
        if "_layout" not in self.__dict__:  # built on first use, so networks saved before it load as well
            self._layout = self._input_layout()
        p, layout = self._layout
        parts = [inputs[:, :p]]
        parts += [_one_hot(inputs[:, column], n_classes)
                  for column, n_classes in zip(self.cfeature_index_list, self.num_classes_list)]
        parts.append(torch.zeros(size=(inputs.shape[0], 1), dtype=_DTYPE, device=self.device))
        return torch.cat(parts, 1)[:, layout.to(inputs.device)]

    def forward(self, inputs):
        """Return (B, K): column i is pair i's interaction output."""
        rows = self.preprocessing(inputs).reshape(inputs.shape[0], self.n_interactions, self.max_n_inputs)
        return self.subnets(rows.transpose(0, 1))


class pyGAMINet(nn.Module):
    """The GAMI-Net network: weighted, switched main effects and interactions plus a bias.

    For a row x with clipped and standardised form z, the output is
    ``output_bias + sum_j s_j w_j g_j(z_j) + sum_i t_i v_i h_i(z_k1, z_k2)``.
    Interactions exist once :meth:`init_interaction_blocks` has received a
    non-empty pair list.  Every :meth:`forward` leaves ``mono_loss`` and
    ``clarity_loss`` on the module.

    Parameters
    ----------
    nfeature_index_list, cfeature_index_list : list of int
        Columns of the numerical and the categorical features.
    num_classes_list : list of int
        Categories of each categorical feature.
    subnet_size_main_effect, subnet_size_interaction : list of int
        Hidden-layer widths of the main-effect and the interaction subnetworks.
    activation_func : torch.nn.Module
        Shared by both blocks.
    heredity : bool
        Stored only.
    mono_increasing_list, mono_decreasing_list : list of int
        Columns whose effect must not decrease, or not increase.
    boundary_clip : bool
        Clip inputs into [``min_value``, ``max_value``] before use.
    min_value, max_value, mu_list, std_list : torch.Tensor
        Per-column training range and standardisation (length p).
    device : torch.device or str
    """

    def __init__(self, nfeature_index_list, cfeature_index_list, num_classes_list, subnet_size_main_effect,
                 subnet_size_interaction, activation_func, heredity, mono_increasing_list,
                 mono_decreasing_list, boundary_clip, min_value, max_value, mu_list, std_list, device):
        super().__init__()
        self.n_features = len(nfeature_index_list) + len(cfeature_index_list)
        self.nfeature_index_list = nfeature_index_list
        self.cfeature_index_list = cfeature_index_list
        self.num_classes_list = num_classes_list
        self.subnet_size_main_effect = subnet_size_main_effect
        self.subnet_size_interaction = subnet_size_interaction
        self.activation_func = activation_func
        self.heredity = heredity
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.boundary_clip = boundary_clip
        self.min_value = min_value
        self.max_value = max_value
        self.mu_list = mu_list
        self.std_list = std_list
        self.device = device
        self.interaction_status = False
        self.main_effect_blocks = pyGAMNet(nfeature_index_list, cfeature_index_list, num_classes_list,
                                           subnet_size_main_effect, activation_func, device)
        self.main_effect_weights = _uninitialised((self.n_features, 1), device, True)
        # the switchers are parameters that no optimiser is given; pruning writes them
        self.main_effect_switcher = _uninitialised((self.n_features, 1), device, False)
        self.output_bias = _uninitialised((1,), device, True)
        nn.init.zeros_(self.output_bias)
        nn.init.ones_(self.main_effect_switcher)
        nn.init.ones_(self.main_effect_weights)

    def init_interaction_blocks(self, interaction_list):
        """Start the interaction part for the pairs of ``interaction_list``; an empty list does nothing."""
        if len(interaction_list) == 0:
            return
        self.interaction_status = True
        self.n_interactions = len(interaction_list)
        self.interaction_blocks = pyInteractionNet(interaction_list, self.nfeature_index_list,
                                                   self.cfeature_index_list, self.num_classes_list,
                                                   self.subnet_size_interaction, self.activation_func,
                                                   self.device)
        self.interaction_weights = _uninitialised((self.n_interactions, 1), self.device, True)
        self.interaction_switcher = _uninitialised((self.n_interactions, 1), self.device, False)
        nn.init.ones_(self.interaction_switcher)
        nn.init.ones_(self.interaction_weights)

    def _prepare(self, inputs):
        if self.boundary_clip:
            inputs = torch.max(torch.min(inputs, self.max_value), self.min_value)
        return (inputs - self.mu_list) / self.std_list

    def _main_effects(self, prepared):
        coefficients = (self.main_effect_switcher * self.main_effect_weights).ravel()
        return self.main_effect_blocks(prepared) * coefficients

    def _interactions(self, prepared):
        coefficients = (self.interaction_switcher * self.interaction_weights).ravel()
        return self.interaction_blocks(prepared) * coefficients

    def forward_main_effect(self, inputs):
        """Return (B, p) main-effect outputs, each times its switcher and weight."""
        return self._main_effects(self._prepare(inputs))

    def forward_interaction(self, inputs):
        """Return (B, K) interaction outputs, each times its switcher and weight."""
        return self._interactions(self._prepare(inputs))

    def forward(self, inputs, sample_weight=None, main_effect=True, interaction=True, clarity=False,
                monotonicity=False):
        """Return the raw output (B, 1) and leave the two penalties on the module.

        ``inputs`` is switched to track gradients, so that the slopes of the
        monotonicity penalty can be taken; ``sample_weight`` and ``clarity``
        reach only the penalties.
        """
        main_effect_outputs, interaction_outputs = None, None
        inputs.requires_grad_(True)
        outputs = self.output_bias * torch.ones(inputs.shape[0], 1, device=self.device)
        prepared = self._prepare(inputs)
        if main_effect:
            main_effect_outputs = self._main_effects(prepared)
            outputs = outputs + torch.sum(main_effect_outputs, 1).reshape(-1, 1)
        if interaction and self.interaction_status:
            interaction_outputs = self._interactions(prepared)
            outputs = outputs + torch.sum(interaction_outputs, 1).reshape(-1, 1)
        self.mono_loss = self.get_mono_loss(prepared, outputs, monotonicity, sample_weight)
        # The penalty moves only the interactions: the main effects enter it as constants.
        main_constant = None if main_effect_outputs is None else main_effect_outputs.detach()
        self.clarity_loss = self.get_clarity_loss(main_constant, interaction_outputs, sample_weight, clarity)
        return outputs

    def get_clarity_loss(self, main_effect_outputs=None, interaction_outputs=None, sample_weight=None,
                         clarity=False):
        """Return the sum over pairs of |mean(m_k1 q w)| + |mean(m_k2 q w)|.

        Zero when either output matrix is missing or ``clarity`` is false.
        """
        loss = torch.tensor(0.0, requires_grad=True)
        if main_effect_outputs is None or interaction_outputs is None or not clarity:
            return loss
        # All pairs at once: (B, pairs, 2) products of each pair's output with its two main effects.
        pairs = torch.as_tensor(self.interaction_blocks.interaction_list, dtype=torch.long,
                                device=main_effect_outputs.device).reshape(-1, 2)
        products = main_effect_outputs[:, pairs] * interaction_outputs.unsqueeze(2)
        if sample_weight is not None:
            products = products * sample_weight.reshape(-1, 1, 1)
        return loss + torch.sum(torch.abs(torch.mean(products, dim=0)))

    def get_mono_loss(self, inputs, outputs=None, monotonicity=False, sample_weight=None):
        """Return the mean wrong-way slope along the monotonic features.

        The slopes are taken by autograd with graph creation, so the penalty
        itself can be back-propagated; zero when ``monotonicity`` is false.
        """
        loss = torch.tensor(0.0, requires_grad=True)
        if not monotonicity:
            return loss
        grad = torch.autograd.grad(torch.sum(outputs), inputs, create_graph=True)[0]
        weights = None if sample_weight is None else sample_weight.reshape(-1, 1)
        for columns, sign in ((self.mono_increasing_list, -1), (self.mono_decreasing_list, 1)):
            if len(columns) > 0:
                wrong_way = torch.relu(sign * grad[:, columns])
                if weights is not None:
                    wrong_way = wrong_way * weights
                loss = loss + torch.mean(wrong_way)
        return loss
