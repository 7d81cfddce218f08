"""The neural tree: a boosted ensemble of depth-one GLM trees rewritten as a network of soft
splits and fine-tuned by gradient descent, optionally under certified monotonicity constraints.

`BoostGLMTreeModule` is the network, `NeuralTree` the shared engine (initialisation from the
boosted model, fine-tuning, batched output), `VtNeuralTreeRegressor` and
`VtNeuralTreeClassifier` the public models. Importing the module changes no global setting.
"""

import copy
import sys

import numpy as np
from sklearn.base import BaseEstimator, clone
from sklearn.model_selection import train_test_split
from sklearn.utils.validation import check_is_fitted

try:
    import torch
    from torch import nn
except ImportError as error:  # pragma: no cover - the torch extra is part of the set-up
    raise ImportError("vantor.models.glmtree.neural_tree needs PyTorch; install the extra: "
                      "pip install 'vantor[torch]'") from error

from vantor.models.base import (DEVICE, GLOBAL_SEED, NAME, NON_NEGATIVE, POSITIVE, PREDICTOR, RATE_FROM_ZERO, SHARE,
                                BinaryClassifierMixin,
                                BoundClassifierMixin, BoundRegressorMixin, ModelBaseClassifier, ModelBaseRegressor,
                                SequenceOf, at_least, checks_dataset, checks_rows, rounds, thread_bound, whole_between)
from vantor.models.utils import FastTensorDataLoader, get_torch_device, refuse_diverged_network, set_seed
from vantor.models.glmtree.glmtree import exported_effects, interpret_dataset, two_column_proba
from vantor.models.glmtree.glmtreeboost import BaseGLMTreeBooster, VtGLMTreeBoostClassifier, VtGLMTreeBoostRegressor
from vantor.utils.monotone import constraint_positions, sweep_breaks
from vantor.utils.threads import torch_on_one_thread
from vantor.utils.toolkit_warnings import warn_the_user

_DTYPE = torch.float32
_REG_MONO_CEILING = 100000.0
# Temperatures from its threshold beyond which a gate's slope, e^-40 of its peak, leaves the
# network's output unchanged.
_GATE_REACH = 40.0
# A constrained fit whose validation loss exceeds the unconstrained trees' by more than this
# factor is warned of.
_CONSTRAINT_COST = 1.2

# The public models' own parameters, shared by `get_params`, `set_params` and cloning; every
# other key belongs to the nested boosted model.
_OWN_KEYS = ("name", "estimator", "val_ratio", "verbose", "device", "random_state", "nn_temperature", "nn_lr",
             "nn_max_epochs", "nn_n_epoch_no_change", "nn_batch_size", "feature_names", "reg_mono",
             "mono_sample_size", "mono_increasing_list", "mono_decreasing_list")


def _tensor(values, device):
    return torch.tensor(np.asarray(values, dtype=np.float32), dtype=_DTYPE, device=device)


class BoostGLMTreeModule(nn.Module):
    """E depth-one GLM trees as one network: soft gates per split, a linear model per leaf.

    Tree k splits column f_k at t_k; its leaves are the columns 2k (weighted by
    g((x[f_k] - t_k) / T), the side above the threshold) and 2k + 1 (weighted by
    g(-(x[f_k] - t_k) / T)) of `w` and `b`; the output layer's weights are the trees' weights.
    `forward` leaves the monotonicity penalty of its inputs in `mono_loss`.
    """

    def __init__(self, n_features, n_estimators, split_feature_indice_list, split_threshold_list, coefs_list,
                 intercepts_list, lr_list, activation_func, temperature, mono_increasing_list, mono_decreasing_list,
                 device):
        super().__init__()
        self.n_features = n_features
        self.n_estimators = n_estimators
        self.activation_func = activation_func
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.max_pred = torch.tensor(np.inf, dtype=_DTYPE, device=device)
        self.min_pred = torch.tensor(-np.inf, dtype=_DTYPE, device=device)
        self.split_weight = torch.zeros((n_features, n_estimators), dtype=_DTYPE, device=device)
        for k, feature in enumerate(split_feature_indice_list):
            self.split_weight[feature, k] = 1.0
        self.split_threshold = nn.Parameter(_tensor(split_threshold_list, device))
        self.w = nn.Parameter(_tensor(np.hstack(coefs_list), device))
        self.b = nn.Parameter(_tensor(np.vstack(intercepts_list).ravel(), device))
        self.temperature = torch.tensor(temperature, dtype=_DTYPE, device=device)
        self.output_layer = nn.Linear(n_estimators, 1, bias=False, device=device)
        with torch.no_grad():
            self.output_layer.weight.copy_(_tensor(np.reshape(lr_list, (1, -1)), device))

    def get_segment_indicator(self, inputs):
        """(rows, 2E) gate weights: tree 0 upper, tree 0 lower, tree 1 upper, ..."""
        xb = torch.matmul(inputs, self.split_weight) - self.split_threshold
        scaled = xb / self.temperature
        gates = self.activation_func(torch.stack([scaled, -scaled], dim=-1))
        return gates.reshape(inputs.shape[0], -1)

    def update_pred_minmax(self, inputs):
        """Bound every leaf's output by the extremes of its gated outputs on `inputs`."""
        with torch.no_grad():
            gated = (torch.matmul(inputs, self.w) + self.b) * self.get_segment_indicator(inputs)
            self.max_pred = gated.max(dim=0).values
            self.min_pred = gated.min(dim=0).values

    def get_mono_loss(self, inputs, outputs=None, monotonicity=False, sample_weight=None):
        """Mean of the wrong-signed slopes of the constrained columns (weighted per row when given)."""
        mono_loss = torch.tensor(0.0, requires_grad=True)
        if not monotonicity:
            return mono_loss
        grad = torch.autograd.grad(torch.sum(outputs), inputs, create_graph=True)[0]
        scale = 1.0 if sample_weight is None else sample_weight.reshape(-1, 1)
        if len(self.mono_increasing_list) > 0:
            mono_loss = mono_loss + torch.mean(torch.relu(-grad[:, self.mono_increasing_list]) * scale)
        if len(self.mono_decreasing_list) > 0:
            mono_loss = mono_loss + torch.mean(torch.relu(grad[:, self.mono_decreasing_list]) * scale)
        return mono_loss

    @torch.no_grad()
    def hold_monotone(self, signs, low, high):
        """Make the network monotone in each column of ``signs`` (+1 increasing, -1 decreasing)
        over the box [``low``, ``high``], changing its output as little as the constraint allows.

        The trees' weights become non-negative and every leaf's slope on a constrained column
        takes its sign. A tree splitting on a constrained column must then have, everywhere in
        the box where its gate rises, the leaf on the side the constraint rises to at or above
        the other: the output's slope on that column is a sum of terms of the constraint's sign,
        the gates' slope times the leaves' gap and gated leaf slopes. Where the gap falls short,
        the gap's slopes are shrunk about the box's centre (each leaf's output there kept) and
        the leaves' intercepts moved apart, in the mix that changes the gap least in mean square
        over the box: a column of large values, whose slopes weigh its whole range, is reined in
        by its slopes rather than by an intercept shift of that size on every row.
        """
        self.output_layer.weight.clamp_(min=0.0)
        split_on = torch.argmax(self.split_weight, dim=0)
        # Every sign first: the gaps below are shrunk in ways that keep the signs of the slopes.
        for column, sign in signs.items():
            self.w[column] = sign * torch.clamp(sign * self.w[column], min=0.0)
        for column, sign in signs.items():
            trees = torch.nonzero(split_on == column).ravel()
            if trees.numel() == 0:
                continue
            # The box, tree by tree, with the constrained column within _GATE_REACH temperatures
            # of the threshold: beyond them the gate's slope is below the float32 resolution of
            # the output.
            box_low = low.reshape(-1, 1).repeat(1, trees.numel())
            box_high = high.reshape(-1, 1).repeat(1, trees.numel())
            reach = _GATE_REACH * self.temperature
            box_low[column] = torch.clamp(self.split_threshold[trees] - reach, min=low[column], max=high[column])
            box_high[column] = torch.clamp(self.split_threshold[trees] + reach, min=low[column], max=high[column])
            centre, half = (box_low + box_high) / 2, (box_high - box_low) / 2
            up, down = 2 * trees, 2 * trees + 1
            slope_gap = self.w[:, up] - self.w[:, down]
            gap_w = sign * slope_gap
            # The signed gap at the centre, its lowest fall from there over the box, and the mean
            # square of that fall's parts over the box (uniform).
            centre_gap = sign * (self.b[up] - self.b[down]) + torch.sum(gap_w * centre, dim=0)
            reach_down = torch.sum(torch.abs(gap_w) * half, dim=0)
            spread = torch.sum((gap_w * half) ** 2, dim=0) / 3
            short = torch.clamp(reach_down - centre_gap, min=0.0)
            # Shrink the gap's slopes by `cut` and shift the intercepts by the rest of the shortfall.
            scale = reach_down ** 2 + spread
            cut = torch.where(scale > 0, reach_down * short / torch.where(scale > 0, scale, 1.0),
                              torch.zeros_like(short)).clamp(0.0, 1.0)
            shift = torch.clamp(short - cut * reach_down, min=0.0)
            moved = cut * slope_gap / 2
            self.w[:, up] -= moved
            self.w[:, down] += moved
            kept = torch.sum(moved * centre, dim=0)
            self.b[up] += kept + sign * shift / 2
            self.b[down] -= kept + sign * shift / 2

    def forward(self, inputs, monotonicity=False, sample_weight=None):
        """(rows, 1) raw outputs: the weighted sum of the trees' gated leaf models."""
        inputs.requires_grad_(True)
        segment_indicator = self.get_segment_indicator(inputs)
        local_linear_output = torch.clamp(torch.matmul(inputs, self.w) + self.b, min=self.min_pred,
                                          max=self.max_pred)
        glmtree_output = (local_linear_output * segment_indicator).reshape(-1, self.n_estimators, 2).sum(dim=-1)
        outputs = self.output_layer(glmtree_output)
        self.mono_loss = self.get_mono_loss(inputs, outputs, monotonicity, sample_weight)
        return outputs


class _Progress:
    """The fine-tuning's printed lines (standard output) and epoch bar (standard error), when verbose."""

    def __init__(self, verbose, total):
        self.verbose = verbose
        self.bar = None
        if verbose:
            from vantor.utils.progress_bars import tqdm

            self.bar = tqdm(total=max(int(total), 0), desc="VtNeuralTree epochs", file=sys.stderr)

    def say(self, text):
        if self.verbose:
            print(text)

    def step(self):
        if self.bar is not None:
            self.bar.update(1)

    def close(self):
        if self.bar is not None:
            self.bar.close()


def _is_fitted(estimator):
    try:
        check_is_fitted(estimator)
    except Exception:
        return False
    return True


def _leaf_pair(tree):
    """(split feature, threshold, p x 2 coefficients, 2 x 1 intercepts) of a depth-one tree, upper leaf first."""
    if len(tree.tree_) == 3:
        models = [m for m in tree.leaf_estimators_.values() if m is not None]
        return (tree.tree_[1]["feature"], tree.tree_[1]["threshold"],
                np.column_stack([np.ravel(m.coef_) for m in models]),
                np.vstack([np.ravel(m.intercept_) for m in models]))
    # A tree that never split: both leaves are the root's model, whatever the gates say.
    root = tree.leaf_estimators_[1]
    coef, intercept = np.ravel(root.coef_), np.ravel(root.intercept_)
    return 0, 0.0, np.column_stack([coef, coef]), np.vstack([intercept, intercept])


class NeuralTree(BaseEstimator):
    """Engine of the neural tree: initialisation from the boosted model, fine-tuning, batched output.

    The public classes supply the loss (`loss_fn`, one value per row) and the defaults; every
    argument is stored unchanged; `device` is resolved into `device_` at each fit.
    """

    # The network computes in float32.
    _float32 = True
    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "val_ratio": [SHARE], "verbose": ["verbose"], "random_state": GLOBAL_SEED, "nn_temperature": [POSITIVE],
        "nn_lr": [RATE_FROM_ZERO], "nn_max_epochs": [rounds(0)], "nn_n_epoch_no_change": [at_least(0)],
        "nn_batch_size": [at_least(1)], "reg_mono": [NON_NEGATIVE], "mono_sample_size": [at_least(1)],
        "name": NAME, "estimator": [None, PREDICTOR], "feature_names": [None, SequenceOf(str)], "device": DEVICE,
        "mono_increasing_list": [SequenceOf([str, at_least(0)])], "mono_decreasing_list": [SequenceOf([str, at_least(0)])],
        # The nested boosted model's settings, which `get_params` lists too; the network is
        # built from trees of one split each.
        **BaseGLMTreeBooster._parameter_constraints, "max_depth": [whole_between(1, 1)],
    }

    def __init__(self, loss_fn, estimator, feature_names, nn_temperature, nn_lr, nn_max_epochs, nn_n_epoch_no_change,
                 nn_batch_size, reg_mono, mono_sample_size, mono_increasing_list, mono_decreasing_list, val_ratio,
                 verbose, device, random_state):
        super().__init__()
        self.loss_fn = loss_fn
        self.estimator = estimator
        self.feature_names = feature_names
        self.nn_temperature = nn_temperature
        self.nn_lr = nn_lr
        self.nn_max_epochs = nn_max_epochs
        self.nn_n_epoch_no_change = nn_n_epoch_no_change
        self.nn_batch_size = nn_batch_size
        self.reg_mono = reg_mono
        self.mono_sample_size = mono_sample_size
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.val_ratio = val_ratio
        self.verbose = verbose
        self.device = device
        self.random_state = random_state

    def __setstate__(self, state):
        super().__setstate__(state)
        # Model files written before the fit kept its device in `device_` hold it in `device`.
        if "net_" in self.__dict__ and "device_" not in self.__dict__:
            self.device_ = get_torch_device(self.device)

    def _weighted_loss(self, outputs, targets, weights):
        return torch.mean(self.loss_fn(outputs.ravel(), targets.ravel()) * weights.ravel())

    def _evaluate(self):
        """Weighted loss of the validation rows."""
        x, y, w = self.validation_generator_.tensors
        return float(self._weighted_loss(self.get_aggregate_output(x), y, w))

    def _fit_booster(self, X, y, sample_weight, progress):
        # A booster handed in fitted is used as given; one this model fitted itself is refitted,
        # so that every fit starts from trees of its own data.
        if _is_fitted(self.estimator) and self.__dict__.get("own_booster_") is not self.estimator:
            progress.say("#### #### VtNeuralTree Training Stage 1: Use Fitted VtGLMTreeBoost ####")
            return
        progress.say("#### VtNeuralTree Training Stage 1: Train VtGLMTreeBoost ####")
        self.estimator.fit(X, y, sample_weight)
        self.own_booster_ = self.estimator

    def _init_fit(self, X, y, sample_weight=None, progress=None):
        """Validate, fit or take the boosted model, split the rows and build the network from its trees.

        Raises
        ------
        ValueError
            For a `random_state` that is no integer, inputs the validation rejects, a
            monotone feature missing from the names, a `val_ratio` the split rejects and
            (classifier) a target without exactly two classes.
        """
        self._check_parameters()  # every setting, by name, before any of them is read
        if not isinstance(self.random_state, (int, np.integer)) or isinstance(self.random_state, bool):
            raise ValueError("The neural tree needs an integer random_state to seed its fit; "
                             f"got {self.random_state!r}.")
        progress = progress if progress is not None else _Progress(False, 0)
        self.device_ = get_torch_device(self.device)
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        p = X.shape[1]
        self.feature_names_ = (["X" + str(j) for j in range(p)] if self.feature_names is None
                               else copy.deepcopy(self.feature_names))
        self.min_value_ = _tensor(np.min(X, axis=0), self.device_)
        self.max_value_ = _tensor(np.max(X, axis=0), self.device_)
        self.monotonicity_ = (len(self.mono_increasing_list) + len(self.mono_decreasing_list) > 0
                              and self.reg_mono > 0)
        self.mono_increasing_list_index_ = constraint_positions("mono_increasing_list", self.mono_increasing_list,
                                                                self.feature_names_)
        self.mono_decreasing_list_index_ = constraint_positions("mono_decreasing_list", self.mono_decreasing_list,
                                                                self.feature_names_)
        self._fit_booster(X, y, sample_weight, progress)
        tr_x, val_x, tr_y, val_y, tr_sw, val_sw = train_test_split(X, y, sample_weight, test_size=self.val_ratio,
                                                                   random_state=self.random_state)
        batch_size = min(self.nn_batch_size, tr_x.shape[0])
        self.training_generator_ = FastTensorDataLoader(
            *(_tensor(a, self.device_) for a in (tr_x, tr_y, tr_sw)), batch_size=batch_size, shuffle=True)
        self.validation_generator_ = FastTensorDataLoader(
            *(_tensor(a, self.device_) for a in (val_x, val_y, val_sw)), batch_size=self.nn_batch_size * 10,
            shuffle=False)
        set_seed(self.random_state)
        self.coefs_list_, self.intercepts_list_ = [], []
        self.split_threshold_list_, self.split_feature_indice_list_ = [], []
        self.n_estimators_ = len(self.estimator.estimators_)
        self.lr_list_ = list(self.estimator.learning_rates_[:self.n_estimators_])
        for tree in self.estimator.estimators_:
            feature, threshold, coefs, intercepts = _leaf_pair(tree)
            self.split_feature_indice_list_.append(feature)
            self.split_threshold_list_.append(threshold)
            self.coefs_list_.append(coefs)
            self.intercepts_list_.append(intercepts)
        self.net_ = BoostGLMTreeModule(
            self.n_features_in_, self.n_estimators_, self.split_feature_indice_list_, self.split_threshold_list_,
            self.coefs_list_, self.intercepts_list_, self.lr_list_, activation_func=torch.sigmoid,
            temperature=self.nn_temperature, mono_increasing_list=self.mono_increasing_list_index_,
            mono_decreasing_list=self.mono_decreasing_list_index_, device=self.device_)
        # The boosted trees' own validation loss, before any constraint holds: what the
        # constrained fit is measured against.
        self.unconstrained_loss_ = self._evaluate() if self.monotonicity_ else None
        self._hold_monotone()
        self.best_loss_ = np.inf
        self.no_improved_count_ = 0
        self.train_epoch_loss_ = []
        self.valid_epoch_loss_ = []

    def _check_improvement(self):
        if self.best_loss_ > self.valid_epoch_loss_[-1]:
            self.best_loss_ = self.valid_epoch_loss_[-1]
            self.no_improved_count_ = 0
        else:
            self.no_improved_count_ += 1

    def _uniform_rows(self, rng, n_rows):
        low, high = self.min_value_.cpu().numpy(), self.max_value_.cpu().numpy()
        return rng.uniform(low, high, size=(n_rows, self.n_features_in_))

    @thread_bound
    @checks_rows
    def get_mono_loss(self, x, sample_weight=None):
        """Row-weighted mean monotonicity penalty of the rows of `x` (weights sliced per batch)."""
        self.net_.eval()
        x = _tensor(np.asarray(x).reshape(-1, self.n_features_in_), self.device_)
        tensors = [x]
        if sample_weight is not None:
            weights = sample_weight if torch.is_tensor(sample_weight) else _tensor(np.ravel(sample_weight),
                                                                                   self.device_)
            tensors.append(weights.reshape(-1).to(self.device_))
        total = 0.0
        with torch.enable_grad():
            for batch in FastTensorDataLoader(*tensors, batch_size=int(min(self.nn_batch_size, x.shape[0]))):
                weights = batch[1] if len(batch) > 1 else None
                self.net_(batch[0], sample_weight=weights, monotonicity=True)
                total += batch[0].shape[0] * float(self.net_.mono_loss.detach())
        return total / x.shape[0]

    def _hold_monotone(self):
        """Project the network onto the monotone ones of its constraints (when they are on)."""
        if not self.monotonicity_:
            return
        signs = {j: 1.0 for j in self.mono_increasing_list_index_}
        signs.update({j: -1.0 for j in self.mono_decreasing_list_index_})
        self.net_.hold_monotone(signs, self.min_value_, self.max_value_)

    def certify_mono(self, n_samples=10000):
        """True when the predictions hold every constraint: no row of a uniform sample over the
        training ranges steps against one along a 60-point sweep of its feature."""
        breaks = sweep_breaks(lambda rows: self.get_aggregate_output(rows).cpu().numpy().ravel(),
                              self.min_value_.cpu().numpy(), self.max_value_.cpu().numpy(),
                              self.mono_increasing_list_index_, self.mono_decreasing_list_index_,
                              n_samples=n_samples, rng=self.random_state)
        return breaks == 0

    def _mono_step(self, epoch, batch_no):
        """Back-propagate the penalty of the batch (left by the last forward) and of simulated rows."""
        mono_loss_reg = self.reg_mono_ * self.net_.mono_loss
        rng = np.random.default_rng(self.random_state * epoch + batch_no)
        simu_inputs = _tensor(self._uniform_rows(rng, self.mono_sample_size), self.device_)
        self.net_(simu_inputs, monotonicity=self.monotonicity_)
        mono_loss_reg = mono_loss_reg + self.reg_mono_ * self.net_.mono_loss
        mono_loss_reg.backward(retain_graph=True)
        return mono_loss_reg

    @thread_bound
    @torch_on_one_thread
    def fit(self, X, y, sample_weight=None):
        """Fit (or take) the boosted model, build the network from it and fine-tune; returns the model.

        `reg_mono` stays as given; the penalty weight in use, raised while certification of the
        monotone features fails, is `reg_mono_`.
        """
        progress = _Progress(self.verbose, self.nn_max_epochs)
        try:
            self._init_fit(X, y, sample_weight, progress)
            self._fine_tune(progress)
        finally:
            progress.close()
        refuse_diverged_network(self, self.net_)
        constrained = list(self.mono_increasing_list) + list(self.mono_decreasing_list)
        if self.monotonicity_ and not self.certify_mono():
            warn_the_user(f"{type(self).__name__}: the predictions do not hold the monotone constraints on "
                          f"{constrained}; certify_mono() is False.")
        if self.monotonicity_:
            loss = self._evaluate()
            if loss > _CONSTRAINT_COST * self.unconstrained_loss_:
                warn_the_user(f"{type(self).__name__}: the monotone constraints on {constrained} cost the fit more "
                              f"than {_CONSTRAINT_COST}x: validation loss {loss:.4g} where the boosted trees without "
                              f"them have {self.unconstrained_loss_:.4g}: the data may not obey them, or the leaves on "
                              "either side of the trees' splits on those columns meet only far from the fit.")
        return self

    def _fine_tune(self, progress):
        self.reg_mono_ = self.reg_mono
        optimizer = torch.optim.Adam(self.net_.parameters(), lr=self.nn_lr)
        if self.verbose:
            train = self._weighted_loss(self.get_aggregate_output(self.training_generator_.tensors[0]),
                                        *self.training_generator_.tensors[1:])
            progress.say("#### VtNeuralTree Training Stage 2: Fine-tuning via Gradient Descent ####")
            progress.say("Initial training and validation loss: %0.4f and %0.4f"
                         % (round(float(train), 4), round(self._evaluate(), 4)))
        for epoch in range(self.nn_max_epochs):
            self.net_.train()
            n_rows, loss_sum, mono_loss_reg = 0, 0.0, None
            for batch_no, (xb, yb, wb) in enumerate(self.training_generator_):
                optimizer.zero_grad(set_to_none=True)
                xb, yb, wb = xb.to(self.device_), yb.to(self.device_).ravel(), wb.to(self.device_).ravel()
                pred = self.net_(xb, sample_weight=wb, monotonicity=self.monotonicity_).ravel()
                if self.monotonicity_:
                    mono_loss_reg = self._mono_step(epoch, batch_no)
                loss = torch.mean(self.loss_fn(pred, yb) * wb)
                loss.backward()
                optimizer.step()
                self._hold_monotone()
                n_rows += xb.shape[0]
                loss_sum += float(loss.detach()) * xb.shape[0]
            valid = self._evaluate()
            self.train_epoch_loss_.append(loss_sum / n_rows)
            self.valid_epoch_loss_.append(valid)
            self._check_improvement()
            line = "Epoch %d: Train loss %0.4f, Validation loss %0.4f" % (epoch, self.train_epoch_loss_[-1], valid)
            if self.monotonicity_:
                line += ", Monotonicity loss %0.4f" % float(mono_loss_reg.detach())
            progress.say(line)
            progress.step()
            if self.no_improved_count_ > self.nn_n_epoch_no_change:
                if not self.monotonicity_ or self.certify_mono():
                    progress.say("Training is terminated as validation loss stops decreasing.")
                    return
                self.reg_mono_ = min(self.reg_mono_ * 1.2, _REG_MONO_CEILING)
        progress.say("Training is terminated as max_epoch is reached.")

    @thread_bound
    @torch_on_one_thread
    @checks_rows
    def get_aggregate_output(self, X):
        """(rows, 1) raw outputs of the network, computed in batches without gradients."""
        self.net_.eval()
        with torch.no_grad():
            X = X if torch.is_tensor(X) else _tensor(X, self.device_)
            batch_size = int(min(10 * self.nn_batch_size, X.shape[0]))
            outputs = [self.net_(batch).detach() for (batch,) in FastTensorDataLoader(X, batch_size=batch_size)]
        return torch.vstack(outputs)

    @thread_bound
    @torch_on_one_thread
    @checks_rows
    def get_sparsity(self, x):
        """Share of the split memberships of the rows of `x` that are exactly 0 or exactly 1."""
        self.net_.eval()
        with torch.no_grad():
            gates = self.net_.get_segment_indicator(_tensor(x, self.device_)).cpu().numpy()
        return float(np.mean((gates == 0) | (gates == 1)))

    @thread_bound
    @checks_rows
    def extract_model_info(self, X, feature_names, feature_types):
        """Unwrap the soft-split network into main effects and pairs on the ranges of `X`."""
        self._effect_export(X, feature_names, feature_types).write_onto(self)

    def _effect_export(self, X, feature_names, feature_types):
        from vantor.testsuite.interpret.fanova.tree_linear.extractor.neural_tree import InterpretNeuralTree

        extractor = InterpretNeuralTree(model=self, feature_names=feature_names, feature_types=feature_types,
                                        purification=True)
        return exported_effects(extractor, X)

    @checks_dataset
    def interpret(self, dataset):
        """Export the effects on the data set's training rows; returns an `InterpretFANOVA`."""
        return interpret_dataset(self, dataset)


class _PublicNeuralTree:
    """Parameter access shared by the two public classes: their sixteen own parameters first, then
    the nested boosted model's other parameters."""

    def _own_value(self, key):
        if key == "name":  # as given: None reads back as None, not as the class name
            return self.__dict__.get("_name")
        try:
            return getattr(self, key)
        except AttributeError:
            return None

    def get_params(self, deep=True):
        """The sixteen own parameters, then the nested model's other keys (`deep` changes nothing)."""
        params = {key: self._own_value(key) for key in _OWN_KEYS}
        # An estimator of the wrong kind has no settings to list; the fit refuses it by name.
        nested = self.estimator.get_params() if hasattr(self.estimator, "get_params") else {}
        for key, value in nested.items():
            params.setdefault(key, value)
        return params

    def set_params(self, **params):
        """Own parameters are set on the model, any other key on the nested boosted model."""
        for key, value in params.items():
            if key in _OWN_KEYS:
                setattr(self, key, value)
            else:
                self.estimator.set_params(**{key: value})
        return self

    def __sklearn_clone__(self):
        # The nested model is cloned with its own parameters; the copies of its keys that
        # `get_params` also lists would otherwise be handed to the constructor, which ignores them.
        own = {key: self._own_value(key) for key in _OWN_KEYS}
        own = {key: clone(value) if key == "estimator" else clone(value, safe=False) for key, value in own.items()}
        return type(self)(**own)

    def _raw(self, X):
        return self.get_aggregate_output(X).detach().cpu().numpy().ravel()


def _nested_model(estimator, expected, val_ratio, verbose, random_state, kwargs):
    if estimator is None:
        # Depth one unless the caller's settings of the boosted model say otherwise.
        return expected(**{"max_depth": 1, **kwargs}, val_ratio=val_ratio, verbose=verbose, random_state=random_state)
    if not isinstance(estimator, expected):
        raise ValueError(f"estimator must be an instance of {expected.__name__}.")
    return estimator


class VtNeuralTreeRegressor(BoundRegressorMixin, _PublicNeuralTree, NeuralTree, ModelBaseRegressor):
    """Neural tree for regression, seeded by a `VtGLMTreeBoostRegressor` of depth one.

    Parameters
    ----------
    name : str or None, default=None
        Model name; None reads as the class name.
    estimator : VtGLMTreeBoostRegressor or None, default=None
        The boosted model the network starts from, fitted or not (used as the object itself);
        None builds one of depth one with `val_ratio`, `verbose`, `random_state` and `kwargs`.
    val_ratio : float, default=0.2
        Share of the rows held out for early stopping.
    verbose : bool, default=False
        Print the stages and epochs (and show an epoch bar on standard error).
    device : str or None, default=None
        Tensor device; None picks "mps", "cuda" or "cpu" by availability at each fit (`device_`).
    random_state : int, default=0
        Seed of the split and of every draw of the fit.
    feature_names : list of str or None, default=None
        Names of the inputs ("X0", "X1", ... when None), which the monotone lists refer to.
    nn_temperature, nn_lr, nn_max_epochs, nn_n_epoch_no_change, nn_batch_size
        Softness of the splits, Adam's learning rate, epochs, early-stop patience, batch size.
    reg_mono : float, default=0.1
        Starting weight of the monotonicity penalty.
    mono_sample_size : int, default=1000
        Simulated rows per batch for the penalty.
    mono_increasing_list, mono_decreasing_list : sequence of str, default=()
        Features whose effect must not decrease, or not increase.
    **kwargs
        Further parameters of the boosted model the constructor builds.
    """

    def __init__(self, name=None, estimator=None, val_ratio=0.2, verbose=False, device=None, random_state=0,
                 feature_names=None, nn_temperature=0.0001, nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10,
                 nn_batch_size=200, reg_mono=0.1, mono_sample_size=1000, mono_increasing_list=(),
                 mono_decreasing_list=(), **kwargs):
        self.name = name
        estimator = _nested_model(estimator, VtGLMTreeBoostRegressor, val_ratio, verbose, random_state,
                                  kwargs)
        super().__init__(estimator=estimator, loss_fn=nn.MSELoss(reduction="none"), feature_names=feature_names,
                         nn_temperature=nn_temperature, nn_lr=nn_lr, nn_max_epochs=nn_max_epochs,
                         nn_n_epoch_no_change=nn_n_epoch_no_change, nn_batch_size=nn_batch_size, reg_mono=reg_mono,
                         mono_sample_size=mono_sample_size, mono_increasing_list=mono_increasing_list,
                         mono_decreasing_list=mono_decreasing_list, val_ratio=val_ratio, verbose=verbose,
                         device=device, random_state=random_state)

    def _predict(self, X):
        return self._raw(X)


class VtNeuralTreeClassifier(BinaryClassifierMixin, BoundClassifierMixin, _PublicNeuralTree, NeuralTree,
                             ModelBaseClassifier):
    """Neural tree for binary classification, seeded by a `VtGLMTreeBoostClassifier` of depth one;
    its raw output is the logit of `classes_[1]`.

    The parameters are those of `VtNeuralTreeRegressor` (`feature_names` comes third here), with
    a `VtGLMTreeBoostClassifier` as `estimator`.
    """

    def __init__(self, name=None, estimator=None, feature_names=None, val_ratio=0.2, verbose=False, device=None,
                 random_state=0, nn_temperature=0.0001, nn_lr=0.0001, nn_max_epochs=200, nn_n_epoch_no_change=10,
                 nn_batch_size=200, reg_mono=0.1, mono_sample_size=1000, mono_increasing_list=(),
                 mono_decreasing_list=(), **kwargs):
        self.name = name
        estimator = _nested_model(estimator, VtGLMTreeBoostClassifier, val_ratio, verbose, random_state,
                                  kwargs)
        super().__init__(estimator=estimator, loss_fn=nn.BCEWithLogitsLoss(reduction="none"),
                         feature_names=feature_names, nn_temperature=nn_temperature, nn_lr=nn_lr,
                         nn_max_epochs=nn_max_epochs, nn_n_epoch_no_change=nn_n_epoch_no_change,
                         nn_batch_size=nn_batch_size, reg_mono=reg_mono, mono_sample_size=mono_sample_size,
                         mono_increasing_list=mono_increasing_list, mono_decreasing_list=mono_decreasing_list,
                         val_ratio=val_ratio, verbose=verbose, device=device, random_state=random_state)

    def _decision_function(self, X):
        return self._raw(X)

    def _predict_proba(self, X):
        return two_column_proba(self._decision_function(X))
