"""The epochs of a GAMI-Net gradient stage run by the compiled core.

On the CPU a stage's cost is the per-step overhead of many small torch operations (a forward of
every subnetwork, autograd, two Adam updates, a validation pass), not their arithmetic. The
compiled core runs the same steps on the network's own tensors, in place: the same forward
pass, data loss, clarity penalty, gradients and Adam update in float32, summed in another order,
so a stage agrees with the autograd loop to float32 rounding. The epoch loop stays with the
engine: each epoch's row order is drawn from torch's generator as the training loader draws it,
and the loader ends holding its rows in the order of the last epoch, as after the autograd loop.

The monotonicity penalty takes slopes by autograd; a stage under it, or on another device, runs
in torch.
"""

import numpy as np

try:
    import torch
except ImportError as error:  # pragma: no cover - the torch extra is part of the set-up
    raise ImportError(
        "vantor.models.gaminet needs PyTorch; install the extra: pip install 'vantor[torch]'"
    ) from error

from vantor import _native

__all__ = ["CompiledEpochs"]

_ADAM_DEFAULTS = dict(betas=(0.9, 0.999), eps=1e-8, weight_decay=0, amsgrad=False, maximize=False)


def _loss_name(loss_fn):
    if getattr(loss_fn, "reduction", None) != "none":
        return None
    if type(loss_fn) is torch.nn.MSELoss:
        return "squared_error"
    if type(loss_fn) is torch.nn.BCEWithLogitsLoss and loss_fn.weight is None and loss_fn.pos_weight is None:
        return "logistic"
    return None


def _in_place(tensor):
    """A NumPy view of `tensor`'s own memory (the core writes through it), or None when there is none."""
    if tensor.device.type != "cpu" or tensor.dtype != torch.float32 or not tensor.is_contiguous():
        return None
    return tensor.detach().numpy()


def _values(tensor):
    return np.ascontiguousarray(tensor.detach().cpu().numpy().ravel(), dtype=np.float32)


def _block_tensors(block):
    if block is None:
        return [], []
    return list(block.all_weights), list(block.all_biases)


def _trained_groups(net, optimizers, interaction):
    """(main effects, pairs, output bias) trained, and the learning rate; None when the optimisers
    train another set of tensors or with settings other than Adam's defaults at one rate."""
    groups = [group for optimizer in optimizers for group in optimizer.param_groups]
    if any(type(optimizer) is not torch.optim.Adam for optimizer in optimizers) or not groups:
        return None
    if any(group.get(key) != value for group in groups for key, value in _ADAM_DEFAULTS.items()):
        return None
    rates = {float(group["lr"]) for group in groups}
    if len(rates) != 1:
        return None
    trained = {id(p) for group in groups for p in group["params"] if p.requires_grad}
    main = [p for p in net.main_effect_blocks.parameters() if p.requires_grad] + [net.main_effect_weights]
    pairs = []
    if net.interaction_status:
        pairs = [p for p in net.interaction_blocks.parameters() if p.requires_grad] + [net.interaction_weights]
    flags = []
    for tensors in (main, pairs, [net.output_bias]):
        inside = [id(p) in trained for p in tensors]
        if any(inside) and not all(inside):
            return None
        flags.append(all(inside) and bool(inside))
    if len(trained) != sum(len(t) for t, flag in zip((main, pairs, [net.output_bias]), flags) if flag):
        return None
    if flags[1] and not interaction:
        return None
    return flags, rates.pop()


class CompiledEpochs:
    """Runs the epochs of one gradient stage of `model` in the compiled core.

    Use `build`, which returns None where the stage must run in torch.
    """

    def __init__(self, model, stage, loader, n_batches):
        self._model = model
        self._stage = stage
        self._loader = loader
        self._n_batches = n_batches
        self._order = torch.arange(loader.dataset_len)

    @classmethod
    def build(cls, model, optimizers, interaction, clarity, n_batches):
        """The compiled stage of `model`, or None when the stage must run in torch."""
        net = model.net_
        loss = _loss_name(model.loss_fn)
        if (model.monotonicity_ or loss is None or torch.device(model.device).type != "cpu"
                or type(net.activation_func).__name__ not in model.ACTIVATIONS):
            return None
        found = _trained_groups(net, optimizers, interaction)
        if found is None:
            return None
        (train_main, train_pairs, train_bias), lr = found
        use_pairs = bool(interaction and net.interaction_status)
        main_block = getattr(net.main_effect_blocks, "nsubnets", None)
        pair_block = net.interaction_blocks.subnets if use_pairs else None
        main_weights, main_biases = _block_tensors(main_block)
        pair_weights, pair_biases = _block_tensors(pair_block)
        categorical = getattr(net.main_effect_blocks, "csubnets", None)
        class_biases = [] if categorical is None else list(categorical.class_bias)
        global_biases = (np.zeros(0, dtype=np.float32) if categorical is None
                         else np.array([_values(b)[0] for b in categorical.global_bias], dtype=np.float32))
        trained = [*main_weights, *main_biases, *class_biases, net.main_effect_weights, *pair_weights,
                   *pair_biases, net.output_bias]
        if use_pairs:
            trained.append(net.interaction_weights)
        views = {id(t): _in_place(t) for t in trained}
        if any(view is None for view in views.values()):
            return None
        pairs = np.asarray(net.interaction_blocks.interaction_list if use_pairs else np.zeros((0, 2)),
                           dtype=np.int64).reshape(-1, 2)
        stage = _native.GaminetStage(
            main_weights=[views[id(t)] for t in main_weights], main_biases=[views[id(t)] for t in main_biases],
            main_columns=np.asarray(net.nfeature_index_list, dtype=np.int64),
            class_biases=[views[id(t)] for t in class_biases], global_biases=global_biases,
            category_columns=np.asarray(net.cfeature_index_list, dtype=np.int64),
            main_weight=views[id(net.main_effect_weights)], main_switch=_values(net.main_effect_switcher),
            pair_weights=[views[id(t)] for t in pair_weights], pair_biases=[views[id(t)] for t in pair_biases],
            pair_columns=pairs,
            pair_weight=views[id(net.interaction_weights)] if use_pairs else np.zeros(0, dtype=np.float32),
            pair_switch=_values(net.interaction_switcher) if use_pairs else np.zeros(0, dtype=np.float32),
            output_bias=views[id(net.output_bias)], activation=type(net.activation_func).__name__, loss=loss,
            train_main=train_main, train_pairs=train_pairs, train_bias=train_bias, use_pairs=use_pairs,
            clarity=bool(clarity and use_pairs), reg_clarity=float(model.reg_clarity), lr=lr,
            threads=model._fit_threads())
        for which, loader in enumerate((model.training_generator_, model.validation_generator_)):
            stage.set_rows(which, *_rows(net, loader.tensors, use_pairs))
        return cls(model, stage, model.training_generator_, n_batches)

    def train_epoch(self, epoch):
        """One epoch of steps; returns its training data loss and the monotonicity term (none here)."""
        # the loader's own draw: torch's generator advances as it does under the autograd loop
        self._order = self._order[torch.randperm(self._loader.dataset_len)]
        total, seen = self._stage.epoch(self._order.numpy(), self._loader.batch_size, self._n_batches)
        return total / seen, 0.0

    def validation_loss(self):
        """The validation data loss of the network as it stands, as `_evaluate` gives it."""
        return np.float32(self._stage.loss(1))

    def close(self):
        """Leave the loader's rows in the order of the last epoch and the network in evaluation mode."""
        self._loader.tensors = [tensor[self._order] for tensor in self._loader.tensors]
        self._model.net_.eval()


@torch.no_grad()
def _rows(net, tensors, use_pairs):
    """A loader's rows as the network's members see them: (main inputs, codes, pair rows, y, w)."""
    x, y, w = tensors[:3]
    prepared = net._prepare(x.detach())
    n = prepared.shape[0]
    main_x = prepared[:, net.nfeature_index_list].T.contiguous()
    codes = prepared[:, net.cfeature_index_list].to(torch.int64).T.contiguous()
    if use_pairs:
        blocks = net.interaction_blocks
        pair_x = blocks.preprocessing(prepared).reshape(n, blocks.n_interactions, blocks.max_n_inputs)
        pair_x = pair_x.transpose(0, 1).contiguous()
    else:
        pair_x = torch.zeros((0, n, 1), dtype=torch.float32)
    return (main_x.numpy(), codes.numpy(), pair_x.numpy(), y.detach().reshape(-1).contiguous().numpy(),
            w.detach().reshape(-1).contiguous().numpy())
