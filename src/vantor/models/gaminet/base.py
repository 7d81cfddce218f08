"""The GAMI-Net engine: parameters, data preparation, the staged fit and the effect outputs.

A GAMI-Net's raw output is a bias plus one small network per feature (main effects) and one
per chosen pair of features (interactions). The fit runs in stages: main effects are
warm-started from a teacher, trained and pruned; pairs are screened by their FAST strength on
top of the main-effect output; the chosen interactions are warm-started, trained under a
clarity penalty and pruned; last, everything is fine-tuned together. Every stage that changes
effects ends by centring them on the training rows, moving their means into the bias.
"""

import copy
import functools
import sys
import time
from contextlib import contextmanager

import numpy as np
from sklearn.base import BaseEstimator
from sklearn.model_selection import train_test_split

try:
    import torch
except ImportError as error:  # pragma: no cover - the torch extra is part of the set-up
    raise ImportError(
        "vantor.models.gaminet needs PyTorch; install the extra: pip install 'vantor[torch]'"
    ) from error

from vantor import _native
from vantor.models.gaminet._compiled_stage import CompiledEpochs
from vantor.models.gaminet.interaction_screening._measure_interactions import measure_interactions
from vantor.models.gaminet.layers import pyGAMINet
from vantor.models.base import (AUTO, DEVICE, FINITE, GLOBAL_SEED, N_JOBS, NAME, NON_NEGATIVE, RATE_FROM_ZERO,
                                SHARE_FROM_ZERO, SequenceOf,
                                at_least, checks_dataset, checks_rows, rounds, thread_bound)
from vantor.models.utils import FastTensorDataLoader, get_torch_device, refuse_diverged_network, set_seed
from vantor.utils.monotone import constraint_positions, sweep_breaks
from vantor.utils.toolkit_warnings import warn_the_user
from vantor.utils.threads import bounded_threads, fit_threads, model_threads
from vantor.utils.constants import CATEGORICAL, NUMERICAL

__all__ = ["GAMINet"]

_STAGES = (
    "warm_start_main_effect", "fit_main_effect", "prune_main_effect", "get_interaction_list",
    "add_interaction", "warm_start_interaction", "fit_interaction", "prune_interaction", "fine_tune_all",
)
_RECORDS = (
    "err_train_main_effect_training_", "err_val_main_effect_training_",
    "err_train_interaction_training_", "err_val_interaction_training_",
    "err_train_tuning_", "err_val_tuning_",
    "active_main_effect_index_", "active_interaction_index_",
    "main_effect_val_loss_", "interaction_val_loss_",
)
_WIDTH_MISMATCH = ("The number of features in predict is\n                     "
                   "different from the number of features in fit")
_MONO_CAP = 100000.0
_MAIN_GRID = 100
_PAIR_GRID = 20
# Most epochs of a warm-started member; the stage it starts caps them further.
_WARM_EPOCHS = 1000
# Seconds a stage runs before its progress bar shows (at once with `verbose`): short fits stay
# silent, long ones never are.
_BAR_DELAY = 5.0


def _adam(params, lr):
    # One multi-tensor update per step: on the CPU torch otherwise loops over the tensors in
    # Python, which costs more than the small subnetworks' arithmetic.
    return torch.optim.Adam(params, lr=lr, foreach=True)


def _elapsed(start):
    return round(time.time() - start, 2)


def _first_occurrences(pairs):
    """The pairs without repeats, each kept where and as it first occurs.

    (j, i) repeats (i, j): one pair of features is one interaction, whatever its order.
    """
    kept = {}
    for pair in pairs:
        pair = tuple(int(k) for k in pair)
        kept.setdefault(frozenset(pair), pair)
    return list(kept.values())


def _host(tensor):
    return tensor.detach().cpu().numpy()


@contextmanager
def _caller_threads():
    """Give torch back the caller's CPU thread count however the block ends."""
    threads = torch.get_num_threads()
    try:
        yield
    finally:
        torch.set_num_threads(threads)


class _AutogradEpochs:
    """The epochs of a gradient stage by autograd and the stage's torch optimisers."""

    def __init__(self, model, optimizers, interaction, clarity, penalised, n_batches):
        self._model = model
        self._optimizers = optimizers
        self._interaction = interaction
        self._clarity = clarity
        self._penalised = penalised
        self._n_batches = n_batches
        self._trained = [param for optimizer in optimizers for group in optimizer.param_groups
                         for param in group["params"] if param.requires_grad]

    def train_epoch(self, epoch):
        """One epoch of steps; returns its training data loss and the last batch's monotonicity term."""
        model, net = self._model, self._model.net_
        monotonicity = model.monotonicity_
        net.train()
        accumulated_size, accumulated_loss = 0, 0.0
        mono_loss_reg = 0.0
        for batch_no, (batch_xx, batch_yy, batch_sw) in enumerate(model.training_generator_):
            if batch_no >= self._n_batches:
                break
            for optimizer in self._optimizers:
                optimizer.zero_grad(set_to_none=True)
            batch_xx = batch_xx.to(model.device)
            batch_yy = batch_yy.to(model.device).ravel()
            batch_sw = batch_sw.to(model.device).ravel()
            pred = net(batch_xx, sample_weight=batch_sw, main_effect=True, interaction=self._interaction,
                       clarity=self._clarity, monotonicity=monotonicity).ravel()
            clarity_loss = net.clarity_loss  # before the monotonicity pass replaces it
            if monotonicity:
                seed = None if model.random_state is None else model.random_state * epoch + batch_no
                rng = np.random.default_rng(seed)
                mono_loss_reg = model.reg_mono_ * net.mono_loss
                simu_inputs = torch.tensor(model._uniform_points(rng, model.mono_sample_size),
                                           dtype=torch.float32, device=model.device)
                net(simu_inputs, main_effect=True, interaction=self._interaction, clarity=self._clarity,
                    monotonicity=monotonicity)
                mono_loss_reg = mono_loss_reg + model.reg_mono_ * net.mono_loss
                mono_loss_reg.backward(retain_graph=True)
            loss = torch.mean(model.loss_fn(pred, batch_yy) * batch_sw)
            # One pass for the data loss and the clarity penalty; the penalty sees the main
            # effects as constants, so only the interactions move by it.
            (loss + model.reg_clarity * clarity_loss if self._penalised else loss).backward(inputs=self._trained)
            for optimizer in self._optimizers:
                optimizer.step()
            accumulated_size += batch_xx.shape[0]
            accumulated_loss += float(_host(loss)) * batch_xx.shape[0]
        net.eval()
        return accumulated_loss / accumulated_size, mono_loss_reg

    def validation_loss(self):
        return self._model._evaluate(main_effect=True, interaction=self._interaction)

    def close(self):
        pass



# The `n_jobs` a fit gets unless the caller chose another.
DEFAULT_N_JOBS = 10
# Cells of X (rows times columns) per thread a fit left at `DEFAULT_N_JOBS` is worth: fits of
# 2,000 and 20,000 rows of 10 columns took longest on more than one thread, quiet or beside a
# busy load (each step waits for its threads, and the steps are small).
GAMINET_CELLS_PER_THREAD = 1_000_000


def gaminet_threads(n_jobs, X):
    """The threads of a fit on `X`: `n_jobs` at most the setting (`model_threads`), or, for
    `n_jobs` left at `DEFAULT_N_JOBS`, as many as the size of `X` is worth (`fit_threads`)."""
    if n_jobs != DEFAULT_N_JOBS:
        return model_threads(n_jobs)
    shape = np.shape(X)
    cells = shape[0] * (shape[1] if len(shape) > 1 else 1)
    return min(model_threads(n_jobs), fit_threads(cells, GAMINET_CELLS_PER_THREAD))

class GAMINet(BaseEstimator):
    """The GAMI-Net engine; the public regressor and classifier derive from it.

    The deriving class supplies `_validate_fit_inputs`, `_build_teacher_main_effect` and
    `_build_teacher_interaction`, and the per-row `loss_fn`. Per-stage settings
    (`max_epochs`, `learning_rates`, `early_stop_thres`) are indexed 0 main effects,
    1 interactions, 2 fine-tuning.

    Parameters
    ----------
    loss_fn : torch.nn.Module
        Per-row loss without reduction, called as ``loss_fn(prediction, target)``.
    feature_names : list of str, optional
        One per column; None gives "X0", "X1", ...
    feature_types : list of str, optional
        "numerical" or "categorical" (integer codes) per column; None makes all numerical.
    interact_num : int
        Interactions chosen by screening on top of the forced pairs.
    subnet_size_main_effect, subnet_size_interaction : sequence of int
        Hidden-layer widths of the subnetworks.
    activation_func : str
        One of `ACTIVATIONS`.
    max_epochs, learning_rates, early_stop_thres : sequences of three
        Epochs, Adam learning rates and patience ("auto" or epochs) of the three stages.
    batch_size, batch_size_inference, max_iter_per_epoch : int
        Training batch, inference batch and most batches per epoch.
    val_ratio : float
        Share of the rows held out for validation (at least one row).
    warm_start : bool
        Start the subnetworks from teacher models; each member's warm start trains for at most
        1000 epochs and at most the `max_epochs` of the stage it starts.
    gam_sample_size, mlp_sample_size : int
        Most rows given to a teacher; points drawn per warm-started subnetwork.
    heredity : bool
        Screen only pairs that touch a kept main effect.
    loss_threshold : float
        Relative tolerance of effect pruning.
    reg_clarity, reg_mono : float
        Weights of the clarity and the monotonicity penalties; the fit raises a copy of
        `reg_mono` (`reg_mono_`) while monotonicity cannot be certified.
    mono_sample_size : int
        Random points per batch for the monotonicity penalty.
    mono_increasing_list, mono_decreasing_list : sequence of str
        Names of the features whose effect must rise, or fall.
    include_interaction_list : sequence of pairs of str
        Pairs always taken as interactions.
    boundary_clip, normalize : bool
        Clip inputs to the training range; standardise numerical features.
    verbose : bool
        Print stage banners and epoch lines. Either way each warm start and gradient stage has
        a progress bar on standard error, shown at once with `verbose` and otherwise once the
        stage has run for five seconds; the environment setting ``TQDM_DISABLE=1`` (read when
        tqdm is first imported) turns them off, as it does every progress bar of the package.
    n_jobs : int
        Threads of the gradient stages and warm starts that run in the compiled core, at most
        the package's thread setting (`vantor.utils.threads.model_threads`). Left at 10, a fit
        takes one thread per million cells of X (`gaminet_threads`), at most that many: smaller
        fits ran fastest on one thread. Torch and the LightGBM teachers run on one thread
        (their sums depend on the thread count; the compiled core's do not), so the model is
        the same whatever the count; torch gets the caller's count back afterwards.
    device : str, optional
        Torch device; None picks "mps", "cuda" or "cpu", whichever is available first.
    random_state : int
        Seed of the generators, the split, the stages and the teachers.
    """

    # The network computes in float32.
    _float32 = True
    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "interact_num": [at_least(0)], "subnet_size_main_effect": [SequenceOf(at_least(1))],
        "subnet_size_interaction": [SequenceOf(at_least(1))], "max_epochs": [SequenceOf(rounds(0), 3)],
        "learning_rates": [SequenceOf(RATE_FROM_ZERO, 3)], "early_stop_thres": [SequenceOf([AUTO, at_least(0)], 3)],
        "batch_size": [at_least(1)], "batch_size_inference": [at_least(1)],
        "max_iter_per_epoch": [rounds(1)], "val_ratio": [SHARE_FROM_ZERO], "warm_start": ["boolean"],
        "gam_sample_size": [at_least(1)], "mlp_sample_size": [at_least(1)], "heredity": ["boolean"],
        "reg_clarity": [FINITE], "loss_threshold": [NON_NEGATIVE], "reg_mono": [FINITE],
        "mono_sample_size": [at_least(1)], "boundary_clip": ["boolean"], "normalize": ["boolean"],
        "verbose": ["verbose"], "random_state": GLOBAL_SEED, "name": NAME, "device": DEVICE, "n_jobs": N_JOBS,
        # Which names are known, the fit says in words of its own (`ACTIVATIONS`).
        "activation_func": [str], "feature_names": [None, SequenceOf(str)],
        "feature_types": [None, SequenceOf(str)], "mono_increasing_list": [SequenceOf([str, at_least(0)])],
        "mono_decreasing_list": [SequenceOf([str, at_least(0)])],
        "include_interaction_list": [SequenceOf(SequenceOf([str, at_least(0)], 2))],
    }

    ACTIVATIONS = ["ReLU", "Sigmoid", "Tanh"]

    def __init__(self, loss_fn, feature_names=None, feature_types=None, interact_num=10,
                 subnet_size_main_effect=(20,), subnet_size_interaction=(20, 20), activation_func="ReLU",
                 max_epochs=(1000, 1000, 1000), learning_rates=(0.001, 0.001, 0.0001),
                 early_stop_thres=("auto", "auto", "auto"), batch_size=1000, batch_size_inference=10000,
                 max_iter_per_epoch=100, val_ratio=0.2, warm_start=True, gam_sample_size=5000,
                 mlp_sample_size=1000, heredity=True, loss_threshold=0.0, reg_clarity=0.1, reg_mono=0.1,
                 mono_sample_size=1000, mono_increasing_list=(), mono_decreasing_list=(),
                 include_interaction_list=(), boundary_clip=True, normalize=True, verbose=False, n_jobs=10,
                 device=None, random_state=0):
        self.loss_fn = loss_fn
        self.feature_names = feature_names
        self.feature_types = feature_types
        self.interact_num = interact_num
        self.subnet_size_main_effect = subnet_size_main_effect
        self.subnet_size_interaction = subnet_size_interaction
        self.activation_func = activation_func
        self.max_epochs = max_epochs
        self.learning_rates = learning_rates
        self.early_stop_thres = early_stop_thres
        self.batch_size = batch_size
        self.batch_size_inference = batch_size_inference
        self.max_iter_per_epoch = max_iter_per_epoch
        self.val_ratio = val_ratio
        self.warm_start = warm_start
        self.gam_sample_size = gam_sample_size
        self.mlp_sample_size = mlp_sample_size
        self.heredity = heredity
        self.loss_threshold = loss_threshold
        self.reg_clarity = reg_clarity
        self.reg_mono = reg_mono
        self.mono_sample_size = mono_sample_size
        self.mono_increasing_list = mono_increasing_list
        self.mono_decreasing_list = mono_decreasing_list
        self.include_interaction_list = include_interaction_list
        self.boundary_clip = boundary_clip
        self.normalize = normalize
        self.verbose = verbose
        self.n_jobs = n_jobs
        self.device = get_torch_device(device)
        self.random_state = random_state

    # ------------------------------------------------------------------ set-up

    def _staged_fit(self, X, y, sample_weight, stratified=False):
        """`_init_fit` then `_fit`, leaving torch with the caller's thread count.

        The stages run inside `bounded_threads` of the fit's own count, so what they call (the
        teachers' effect export, BLAS, the compiled kernels) runs no wider than the fit.
        """
        with _caller_threads():
            self._init_fit(X, y, sample_weight, stratified=stratified)
            self._check_stages()
            with bounded_threads(self._fit_threads()):
                return self._fit()

    def _screened_count(self):
        """How many pairs the interaction stage takes from the screening (beyond the forced ones)."""
        p = self.n_features_in_
        forced = self.include_interaction_list_index_
        return min(self.interact_num + len(forced), int(round(p * (p - 1) / 2))) - len(forced)

    def _check_stages(self):
        """Refuse, before any training, a fit whose stages need a library that is not installed:
        the warm start fits LightGBM teachers ("boost"), the screening loads libebm ("extras").

        Raises
        ------
        ImportError
            Naming the stage, the extra to install and the settings that do without it.
        """
        from vantor.utils.optional import import_optional

        if self.warm_start:
            import_optional("vantor.models.wrappers.builtin.lightgbm", "GAMI-Net's warm start (warm_start=True)")
        if self._screened_count() > 0:
            from vantor.models.gaminet.interaction_screening._native import Native

            try:
                Native.get_native_singleton()
            except (ImportError, OSError) as error:
                raise ImportError(f"GAMI-Net's interaction screening (interact_num={self.interact_num}) needs the "
                                  f"'extras' extra of vantor: {error}. Install it, or fit with interact_num=0 "
                                  "(no screened interactions).") from None

    def _fit_threads(self):
        """The threads of the fit under way (`gaminet_threads`), chosen as it set out."""
        threads = self.__dict__.get("_threads_of_fit")
        return model_threads(self.n_jobs) if threads is None else threads

    def _init_fit(self, X, y, sample_weight=None, stratified=False):
        """Reset the fitted state, validate the inputs, seed, prepare the data, build the network.

        Raises
        ------
        ValueError
            For an unsupported `activation_func`, invalid inputs or an unknown feature type.
        """
        self._check_parameters()  # every setting, by name, before any of them is read
        for name in _RECORDS:
            setattr(self, name, [])
        self.time_cost_ = {key: 0 for key in _STAGES}
        if self.activation_func not in self.ACTIVATIONS:
            raise ValueError("The activation '%s' is not supported. Supported activations are %s."
                             % (self.activation_func, sorted(self.ACTIVATIONS)))
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        self.clarity_ = self.reg_clarity > 0
        # the stages raise this copy, so that a refit starts from the caller's value
        self.reg_mono_ = self.reg_mono
        constrained = list(self.mono_increasing_list) + list(self.mono_decreasing_list)
        self.monotonicity_ = len(constrained) > 0 and self.reg_mono > 0
        self.is_fitted_ = False
        self.n_interactions_ = 0
        self.n_main_effects_ = self.n_features_in_
        self.interaction_list_ = []
        self.main_effect_list_ = list(range(self.n_main_effects_))
        set_seed(self.random_state)
        self._threads_of_fit = gaminet_threads(self.n_jobs, X)
        # PyTorch's sums split across its threads in an order that depends on their number
        # (`vantor.utils.threads.torch_on_one_thread`): the fit's torch work runs on one thread,
        # and its threads go to the compiled stages, whose results do not depend on them.
        torch.set_num_threads(1)
        self._prepare_data(X, y, sample_weight, stratified)
        self._build_net()

    def _check_feature_lists(self, p):
        for label, given in (("feature_names", self.feature_names), ("feature_types", self.feature_types)):
            if given is not None and len(given) != p:
                raise ValueError(f"{label} has {len(given)} entries, but X has {p} columns.")
        for name, kind in zip(self.feature_names_, self.feature_types_):
            if kind not in (NUMERICAL, CATEGORICAL):
                raise ValueError(f"The feature '{name}' has the type {kind!r}; supported types are "
                                 f"'{NUMERICAL}' and '{CATEGORICAL}'.")

    def _prepare_data(self, X, y, sample_weight, stratified=False):
        """Type the features, take their scaling and range, split the rows and build the loaders."""
        n, p = X.shape[0], self.n_features_in_
        self.feature_names_ = (["X" + str(i) for i in range(p)] if self.feature_names is None
                               else list(copy.deepcopy(self.feature_names)))
        self.feature_types_ = ([NUMERICAL] * p if self.feature_types is None
                               else list(copy.deepcopy(self.feature_types)))
        self._check_feature_lists(p)
        self.dummy_values_ = {}
        self.cfeature_num_ = self.nfeature_num_ = 0
        self.cfeature_names_, self.nfeature_names_ = [], []
        self.cfeature_index_list_, self.nfeature_index_list_ = [], []
        self.num_classes_list_ = []
        mu, std = [], []
        for idx, (name, kind) in enumerate(zip(self.feature_names_, self.feature_types_)):
            column = X[:, idx]
            if kind == CATEGORICAL:
                self.cfeature_num_ += 1
                self.cfeature_names_.append(name)
                self.cfeature_index_list_.append(idx)
                categories = np.arange(int(np.max(column)) + 1)
                self.num_classes_list_.append(len(categories))
                self.dummy_values_[name] = categories
                mu.append(0.0)
                std.append(1.0)
            else:
                self.nfeature_num_ += 1
                self.nfeature_names_.append(name)
                self.nfeature_index_list_.append(idx)
                scale = float(np.std(column)) if self.normalize else 1.0
                mu.append(float(np.mean(column)) if self.normalize else 0.0)
                # a constant column keeps its values; dividing by 0 would make every output NaN
                std.append(scale if scale > 0 else 1.0)
        self.mu_list_ = torch.tensor(mu, dtype=torch.float32, device=self.device)
        self.std_list_ = torch.tensor(std, dtype=torch.float32, device=self.device)
        self.min_value_ = torch.tensor(np.min(X, axis=0), dtype=torch.float32, device=self.device)
        self.max_value_ = torch.tensor(np.max(X, axis=0), dtype=torch.float32, device=self.device)

        val_size = max(int(n * self.val_ratio), 1)
        x_tr, x_val, y_tr, y_val, w_tr, w_val = train_test_split(
            X, y, sample_weight, test_size=val_size, random_state=self.random_state,
            stratify=y if stratified else None,
        )
        self.mono_increasing_list_index_ = constraint_positions("mono_increasing_list", self.mono_increasing_list,
                                                                self.feature_names_)
        self.mono_decreasing_list_index_ = constraint_positions("mono_decreasing_list", self.mono_decreasing_list,
                                                                self.feature_names_)
        self.include_interaction_list_index_ = _first_occurrences(
            (self.feature_names_.index(a), self.feature_names_.index(b)) for a, b in self.include_interaction_list
        )
        train_batch = min(self.batch_size, x_tr.shape[0])
        self.training_generator_ = FastTensorDataLoader(
            *self._tensors(x_tr, y_tr, w_tr), batch_size=train_batch, shuffle=True)
        self.validation_generator_ = FastTensorDataLoader(
            *self._tensors(x_val, y_val, w_val), batch_size=self.batch_size_inference, shuffle=False)

    def _tensors(self, *arrays):
        return [torch.tensor(a, dtype=torch.float32, device=self.device) for a in arrays]

    def _build_net(self):
        """Create the untrained network and measure its main effects on the training rows."""
        self.net_ = pyGAMINet(
            nfeature_index_list=self.nfeature_index_list_,
            cfeature_index_list=self.cfeature_index_list_,
            num_classes_list=self.num_classes_list_,
            subnet_size_main_effect=list(self.subnet_size_main_effect),
            subnet_size_interaction=list(self.subnet_size_interaction),
            activation_func=getattr(torch.nn, self.activation_func)(),
            heredity=self.heredity,
            mono_increasing_list=self.mono_increasing_list_index_,
            mono_decreasing_list=self.mono_decreasing_list_index_,
            boundary_clip=self.boundary_clip,
            min_value=self.min_value_,
            max_value=self.max_value_,
            mu_list=self.mu_list_,
            std_list=self.std_list_,
            device=self.device,
        )
        self.net_.to(dtype=torch.float32)
        self.main_effect_norm_ = np.var(self.predict_main_effect(self.training_generator_.tensors[0]), axis=0)
        torch.cuda.empty_cache()

    def _fit(self):
        """Run the stages in order, sort their timings, mark the estimator fitted."""
        self._warm_start_main_effect()
        self._fit_main_effect()
        self._prune_main_effect()
        self._add_interaction()
        self._warm_start_interaction()
        self._fit_interaction()
        self._prune_interaction()
        self._fine_tune_all()
        refuse_diverged_network(self, self.net_)
        if self.monotonicity_ and not self.certify_mono():
            constrained = list(self.mono_increasing_list) + list(self.mono_decreasing_list)
            warn_the_user(f"{type(self).__name__}: the predictions do not hold the monotone constraints on "
                          f"{constrained}; certify_mono() is False. A larger reg_mono, or more epochs, holds "
                          "them more firmly.")
        self.time_cost_ = sorted(self.time_cost_.items(), key=lambda item: item[1], reverse=True)
        self.is_fitted_ = True
        return self

    @torch.no_grad()
    def _evaluate(self, main_effect=True, interaction=True):
        """Weighted validation loss, averaged over the validation rows (not the weights)."""
        x, y, w = self.validation_generator_.tensors[:3]
        pred = self.get_raw_output(x, main_effect=main_effect, interaction=interaction)
        loss = self.loss_fn(pred.ravel(), y.ravel())
        return _host(torch.mean(loss * w.ravel())).astype(np.float32)[()]

    # ----------------------------------------------------------------- outputs

    def _batched(self, x, operation, width):
        """Run `operation` over the rows of `x` in inference batches and stack the results."""
        if x.shape[1] != self.n_features_in_:
            raise ValueError(_WIDTH_MISMATCH)
        self.net_.eval()
        if not torch.is_tensor(x):
            x = torch.from_numpy(np.asarray(x).reshape(-1, self.n_features_in_).astype(np.float32)).to(self.device)
        else:
            x = x.reshape(-1, self.n_features_in_)
        if x.shape[0] == 0:
            return torch.zeros((0, width), dtype=torch.float32, device=self.device)
        batch_size = int(np.minimum(self.batch_size_inference, x.shape[0]))
        loader = FastTensorDataLoader(x, batch_size=batch_size, shuffle=False)
        return torch.vstack([operation(batch[0]).detach() for batch in loader])

    @thread_bound
    @checks_rows
    @torch.no_grad()
    def get_raw_output(self, x, main_effect=True, interaction=True):
        """Raw output (regression value or logit) of the rows of `x`: a (rows, 1) device tensor.

        Raises
        ------
        ValueError
            When `x` has another number of columns than the training data.
        """
        def operation(batch):
            return self.net_(batch, sample_weight=None, main_effect=main_effect, interaction=interaction,
                             clarity=False, monotonicity=False)

        return self._batched(x, operation, 1)

    @thread_bound
    @checks_rows
    @torch.no_grad()
    def predict_main_effect(self, x):
        """Switched, weighted main-effect outputs, one float32 column per feature."""
        return _host(self._batched(x, self.net_.forward_main_effect, self.n_features_in_))

    @thread_bound
    @checks_rows
    @torch.no_grad()
    def predict_interaction(self, x):
        """Switched, weighted interaction outputs, one float32 column per interaction."""
        if x.shape[1] != self.n_features_in_:
            raise ValueError(_WIDTH_MISMATCH)
        if self.n_interactions_ <= 0:
            return np.empty(shape=(x.shape[0], 0))
        return _host(self._batched(x, self.net_.forward_interaction, self.n_interactions_))

    @thread_bound
    @checks_rows
    def predict_effect(self, fidx, X):
        """Values of the exported effect `fidx` (a feature index or a stored pair) on the rows of `X`.

        A `fidx` that matches no exported effect gives zeros; a pair is found only in its
        stored order.
        """
        return self._listed_effect(self, fidx, X)

    def _listed_effect(self, export, fidx, X):
        """Values of the effect `fidx` listed in `export`'s `vantor_effects_` on the rows of `X`."""
        if isinstance(fidx, (int, np.integer)):
            fidx = (int(fidx),)
        elif isinstance(fidx, list):
            fidx = tuple(fidx)
        result = np.zeros((X.shape[0],))
        for group in export.vantor_effects_.values():
            for entry in group.values():
                if tuple(entry["fidx"]) != tuple(fidx):
                    continue
                if len(entry["fidx"]) == 1:
                    result = self.predict_main_effect(X)[:, fidx]
                else:
                    result = self.predict_interaction(X)[:, entry["interaction_idx"]]
                return result.ravel()
        return result.ravel()

    # --------------------------------------------------------------- centring

    def _write(self, parameter, values):
        parameter.data = torch.tensor(values, dtype=torch.float32, device=self.device)

    def _center_main_effects(self, main_effect_mean):
        """Move each main effect's mean into the output bias; the output stays the same."""
        bias = _host(self.net_.output_bias)
        weights = _host(self.net_.main_effect_switcher * self.net_.main_effect_weights)
        blocks = self.net_.main_effect_blocks
        for idx, i in enumerate(self.nfeature_index_list_):
            last = blocks.nsubnets.all_biases[-1]
            last.data[idx] = torch.tensor(_host(last[idx]) - main_effect_mean[i], dtype=torch.float32,
                                          device=self.device)
            bias = bias + main_effect_mean[i] * weights[i]
        for idx, i in enumerate(self.cfeature_index_list_):
            self._write(blocks.csubnets.global_bias[idx], _host(blocks.csubnets.global_bias[idx]) - main_effect_mean[i])
            bias = bias + main_effect_mean[i] * weights[i]
        self._write(self.net_.output_bias, bias)

    def _center_interactions(self, interaction_mean):
        """Move each interaction's mean into the output bias; the output stays the same."""
        bias = _host(self.net_.output_bias)
        if self.n_interactions_ > 0:
            weights = _host(self.net_.interaction_switcher * self.net_.interaction_weights)
            last = self.net_.interaction_blocks.subnets.all_biases[-1]
            for idx in range(self.n_interactions_):
                last.data[idx] = torch.tensor(_host(last[idx]) - interaction_mean[idx], dtype=torch.float32,
                                              device=self.device)
                bias = bias + interaction_mean[idx] * weights[idx]
        self._write(self.net_.output_bias, bias)

    def _center_main_effect_outputs(self):
        outputs = self.predict_main_effect(self.training_generator_.tensors[0])
        self.main_effect_norm_ = np.var(outputs, axis=0)
        self._center_main_effects(np.average(outputs, axis=0))

    def _center_interaction_outputs(self):
        outputs = self.predict_interaction(self.training_generator_.tensors[0])
        self.interaction_norm_ = np.var(outputs, axis=0)
        self._center_interactions(np.average(outputs, axis=0))

    # -------------------------------------------------------------- penalties

    def _penalty(self, x, sample_weight, clarity):
        self.net_.eval()
        p = self.n_features_in_
        if torch.is_tensor(x):
            x = x.detach().to(device=self.device, dtype=torch.float32).reshape(-1, p)
        else:
            x = torch.tensor(np.asarray(x, dtype=np.float32).reshape(-1, p), device=self.device)
        tensors = [x]
        if sample_weight is not None:
            if not torch.is_tensor(sample_weight):
                sample_weight = torch.tensor(np.asarray(sample_weight, dtype=np.float32), device=self.device)
            tensors.append(sample_weight.to(device=self.device, dtype=torch.float32).reshape(-1))
        batch_size = int(min(self.batch_size_inference, x.shape[0]))
        total = 0.0
        for batch in FastTensorDataLoader(*tensors, batch_size=batch_size, shuffle=False):
            weights = batch[1] if len(batch) > 1 else None
            self.net_(batch[0], sample_weight=weights, main_effect=True, interaction=True,
                      clarity=clarity, monotonicity=not clarity)
            value = self.net_.clarity_loss if clarity else self.net_.mono_loss
            total += batch[0].shape[0] * float(_host(value))
        return np.float32(total / x.shape[0])

    @thread_bound
    @checks_rows
    @torch.no_grad()
    def get_clarity_loss(self, x, sample_weight=None):
        """Clarity penalty of the current network on the rows of `x`, batch by batch."""
        return self._penalty(x, sample_weight, clarity=True)

    @thread_bound
    @checks_rows
    def get_mono_loss(self, x, sample_weight=None):
        """Monotonicity penalty of the current network on the rows of `x`; needs gradients on."""
        return self._penalty(x, sample_weight, clarity=False)

    def _uniform_points(self, rng, n_samples):
        return rng.uniform(_host(self.min_value_), _host(self.max_value_), size=(n_samples, len(self.max_value_)))

    def certify_mono(self, n_samples=10000):
        """True when no random point of the training range breaks a monotonic constraint, by
        the slopes there and by the predictions along a 60-point sweep of each constrained
        feature."""
        rng = np.random.default_rng(self.random_state)
        if not self.get_mono_loss(self._uniform_points(rng, n_samples)) <= 0:
            return np.False_
        breaks = sweep_breaks(lambda rows: np.ravel(_host(self.get_raw_output(rows))), _host(self.min_value_),
                              _host(self.max_value_), self.mono_increasing_list_index_,
                              self.mono_decreasing_list_index_, n_samples=n_samples, rng=self.random_state)
        return np.bool_(breaks == 0)

    # --------------------------------------------------------- training stages

    def _patience(self, stage, n_batches):
        threshold = self.early_stop_thres[stage]
        if isinstance(threshold, str) and threshold == "auto":
            return max(5, min(int(5000 * self.n_features_in_ / (n_batches * self.batch_size)), 100))
        return threshold

    def _progress(self, total, desc):
        from vantor.utils.progress_bars import tqdm

        return tqdm(total=total, desc=desc, file=sys.stderr, leave=False, delay=0 if self.verbose else _BAR_DELAY,
                    mininterval=min(0.1, _BAR_DELAY))

    def _train_stage(self, stage, optimizers, interaction, clarity, records, texts):
        """The shared loop of the three gradient stages.

        `clarity` switches the clarity penalty on (from the second stage on it is added to the
        data loss; it moves only the interactions). The epochs run in the compiled core where it
        can run them (`CompiledEpochs`), else by autograd (`_AutogradEpochs`); both give the same
        steps up to float32 rounding.
        """
        train_errors, val_errors = records
        banner, stop_text, end_text, desc = texts
        epochs = self.max_epochs[stage]
        if self.verbose:
            print(banner)
        start = time.time()
        last_improvement, best_validation = 0, np.inf
        n_batches = min(len(self.training_generator_), self.max_iter_per_epoch)
        patience = self._patience(stage, n_batches)
        monotonicity = self.monotonicity_
        with_clarity = bool(clarity and stage > 0)
        runner = CompiledEpochs.build(self, optimizers, interaction, with_clarity, n_batches)
        if runner is None:
            runner = _AutogradEpochs(self, optimizers, interaction, clarity, stage > 0, n_batches)
        bar = self._progress(epochs, desc)
        stopped = False
        try:
            for epoch in range(epochs):
                train_loss, mono_loss_reg = runner.train_epoch(epoch)
                train_errors.append(train_loss)
                val_errors.append(runner.validation_loss())
                bar.update(1)
                if self.verbose:
                    if monotonicity:
                        print("Epoch %d: Train loss %0.4f, Validation loss %0.4f, Monotonicity loss %0.4f"
                              % (epoch, train_errors[-1], val_errors[-1], float(mono_loss_reg)))
                    else:
                        print("Epoch %d: Train loss %0.4f, Validation loss %0.4f"
                              % (epoch, train_errors[-1], val_errors[-1]))
                if val_errors[-1] < best_validation:
                    best_validation = val_errors[-1]
                    last_improvement = epoch
                if epoch - last_improvement > patience:
                    if self.verbose:
                        print(stop_text)
                    if not monotonicity or self.certify_mono():
                        stopped = True
                        break
                    self.reg_mono_ = min(self.reg_mono_ * 1.2, _MONO_CAP)
        finally:
            runner.close()
            bar.close()
        if not stopped and self.verbose:
            print(end_text)
        return start

    def _fit_main_effect(self):
        """Stage 1: train the main effects with the interactions left out."""
        if self.max_epochs[0] <= 0:
            return
        net = self.net_
        optimizer = _adam(
            list(net.main_effect_blocks.parameters()) + [net.main_effect_weights, net.output_bias],
            lr=self.learning_rates[0])
        start = self._train_stage(
            0, [optimizer], interaction=False, clarity=False,
            records=(self.err_train_main_effect_training_, self.err_val_main_effect_training_),
            texts=("#### VtGAMINet Training Stage 1: Main Effect Training ####",
                   "Main effect training is terminated as validation loss stops decreasing.",
                   "Main effect training is terminated as max_epoch is reached.", "main effects"))
        self._center_main_effect_outputs()
        torch.cuda.empty_cache()
        self.time_cost_["fit_main_effect"] = _elapsed(start)

    def _fit_interaction(self):
        """Stage 2: train the interactions with the main effects held fixed."""
        if not self.net_.interaction_status or self.max_epochs[1] <= 0:
            return
        net = self.net_
        optimizer = _adam(
            list(net.interaction_blocks.parameters()) + [net.interaction_weights, net.output_bias],
            lr=self.learning_rates[1])
        start = self._train_stage(
            1, [optimizer], interaction=True, clarity=self.clarity_,
            records=(self.err_train_interaction_training_, self.err_val_interaction_training_),
            texts=("#### VtGAMINet Training Stage 2: Interaction Training ####",
                   "Interaction training is terminated as validation loss stops decreasing.",
                   "Interaction training is terminated as max_epoch is reached.", "interactions"))
        self._center_interaction_outputs()
        torch.cuda.empty_cache()
        self.time_cost_["fit_interaction"] = _elapsed(start)

    def _fine_tune_all(self):
        """Stage 3: train every effect together; the clarity penalty moves only interactions."""
        if self.max_epochs[2] <= 0:
            return
        net = self.net_
        main_optimizer = _adam(
            list(net.main_effect_blocks.parameters()) + [net.main_effect_weights, net.output_bias],
            lr=self.learning_rates[2])
        optimizers = [main_optimizer]
        if self.n_interactions_ > 0:
            optimizers.append(_adam(
                list(net.interaction_blocks.parameters()) + [net.interaction_weights], lr=self.learning_rates[2]))
        start = self._train_stage(
            2, optimizers, interaction=True, clarity=bool(self.clarity_ and net.interaction_status),
            records=(self.err_train_tuning_, self.err_val_tuning_),
            texts=("#### VtGAMINet Training Stage 3: Fine-tuning ####",
                   "Fine-tuning is terminated as validation loss stops decreasing.",
                   "Fine-tuning is terminated as max_epoch is reached.", "fine-tuning"))
        self._center_main_effect_outputs()
        if self.n_interactions_ > 0:
            self._center_interaction_outputs()
        torch.cuda.empty_cache()
        self.time_cost_["fine_tune_all"] = _elapsed(start)

    # ------------------------------------------------------- ranking, pruning

    @staticmethod
    def _rank(norms):
        scales = np.abs(np.asarray(norms, dtype=float))
        total = np.sum(scales)
        scales = scales / total if total > 0 else np.zeros(len(scales))
        return np.argsort(scales, kind="stable")[::-1], scales.tolist()

    def _get_main_effect_rank(self):
        """Main-effect indices by decreasing share of output variance, and the shares."""
        return self._rank(self.main_effect_norm_)

    def _get_interaction_rank(self):
        """Interaction positions by decreasing share of output variance, and the shares."""
        if self.n_interactions_ <= 0:
            return np.array([], dtype=int), []
        return self._rank(self.interaction_norm_)

    def _get_all_active_rank(self):
        """All effects (main effects, then interactions) by decreasing share of output variance."""
        norms = list(self.main_effect_norm_)
        if self.n_interactions_ > 0:
            norms += list(self.interaction_norm_)
        return self._rank(norms)

    def _set_switches(self, switcher, n, active):
        values = np.zeros((n, 1))
        values[list(active)] = 1.0
        self._write(switcher, values)
        switcher.requires_grad = False

    def _prune(self, n, sorted_index, switcher, interaction, losses):
        """Switch effects on by rank and keep the fewest whose loss is within the tolerance."""
        self._set_switches(switcher, n, [])
        losses.append(self._evaluate(main_effect=True, interaction=interaction))
        for k in range(1, n + 1):
            self._set_switches(switcher, n, sorted_index[:k])
            losses.append(self._evaluate(main_effect=True, interaction=interaction))
        best_idx = int(np.argmin(losses))
        best_loss = losses[best_idx]
        if best_loss > 0:
            excess = np.asarray(losses, dtype=float) / best_loss - 1
            below = np.flatnonzero(excess < self.loss_threshold)
            if len(below) > 0:
                best_idx = int(below[0])
        active = np.asarray(sorted_index[:best_idx], dtype=int)
        self._set_switches(switcher, n, active)
        return active

    def _prune_main_effect(self):
        """Keep the main effects that pay for themselves on the validation rows."""
        start = time.time()
        self.main_effect_val_loss_ = []
        sorted_index, _ = self._get_main_effect_rank()
        self.active_main_effect_index_ = self._prune(
            self.n_features_in_, sorted_index, self.net_.main_effect_switcher, False, self.main_effect_val_loss_)
        self.time_cost_["prune_main_effect"] = _elapsed(start)

    def _prune_interaction(self):
        """Keep the interactions that pay for themselves on the validation rows."""
        if self.n_interactions_ == 0:
            return
        start = time.time()
        self.interaction_val_loss_ = []
        sorted_index, _ = self._get_interaction_rank()
        self.active_interaction_index_ = self._prune(
            self.n_interactions_, sorted_index, self.net_.interaction_switcher, True, self.interaction_val_loss_)
        self.time_cost_["prune_interaction"] = _elapsed(start)

    # ------------------------------------------------------------ warm starts

    def _fit_individual_subnet(self, x, y, subnet, idx, loss_fn, max_epochs=1000, batch_size=200,
                               early_stop_thres=10):
        """Fit member `idx` of a stacked block alone to the targets `y`; other members keep their values."""
        last_improvement, best_loss = 0, np.inf
        optimizer = _adam(subnet.parameters(), lr=0.01)
        x = torch.tensor(x, dtype=torch.float32, device=self.device)
        y = torch.tensor(y, dtype=torch.float32, device=self.device)
        loader = FastTensorDataLoader(x, y, batch_size=min(batch_size, int(0.2 * x.shape[0])), shuffle=True)
        for epoch in range(max_epochs):
            self.net_.train()
            rows, total = 0, 0.0
            for inputs, targets in loader:
                optimizer.zero_grad(set_to_none=True)
                inputs, targets = inputs.to(self.device), targets.to(self.device).ravel()
                pred = subnet.individual_forward(inputs, idx).ravel()
                loss = torch.mean(loss_fn(pred, targets))
                loss.backward()
                optimizer.step()
                rows += inputs.shape[0]
                total += float(_host(loss)) * inputs.shape[0]
            self.net_.eval()
            epoch_loss = total / rows
            if epoch_loss < best_loss:
                best_loss, last_improvement = epoch_loss, epoch
            if epoch - last_improvement > early_stop_thres:
                break

    def _fit_members(self, xs, ys, subnet, loss_fn, max_epochs, batch_size=200, early_stop_thres=10):
        """Fit every member k of a stacked block alone to its own targets `ys[k]` on inputs `xs[k]`.

        The same as `_fit_individual_subnet` once per member, each after reseeding PyTorch, in
        one pass: the members are independent and see the same row order, so they train side
        by side in the block's batched forward and one Adam (an elementwise update), and a
        member that stops early keeps the parameters it stopped with. PyTorch's generator ends
        where the last member's own fit would have left it. On the CPU, for squared error, the
        compiled core runs the fits (each member a task of its own, the same arithmetic per step);
        elsewhere the block trains in torch.
        """
        n_members = len(xs)
        if n_members != subnet.n_subnets:
            raise ValueError(f"expected inputs for each of the block's {subnet.n_subnets} members, got {n_members}")
        x = torch.tensor(np.stack(xs), dtype=torch.float32, device=self.device)
        y = torch.tensor(np.stack([np.ravel(t) for t in ys]), dtype=torch.float32, device=self.device)
        n_rows = x.shape[1]
        size = min(batch_size, int(0.2 * n_rows))
        if self._compiled_members(subnet, loss_fn):
            epochs_run = self._fit_members_compiled(x, y, subnet, max_epochs, size, early_stop_thres)
        else:
            epochs_run = self._fit_members_torch(x, y, subnet, loss_fn, max_epochs, size, early_stop_thres)
        torch.manual_seed(self.random_state)
        for _ in range(int(epochs_run[-1]) if n_members else 0):
            torch.randperm(n_rows)

    def _compiled_members(self, subnet, loss_fn):
        """Whether the compiled core can fit the block's members: on the CPU, for squared error."""
        return (torch.device(self.device).type == "cpu" and isinstance(loss_fn, torch.nn.MSELoss)
                and loss_fn.reduction == "none" and type(subnet.activation_func).__name__ in self.ACTIVATIONS)

    def _fit_members_compiled(self, x, y, subnet, max_epochs, size, early_stop_thres):
        """The member fits of `_fit_members` in the compiled core: each member is a task of its own."""
        n_rows = x.shape[1]
        self._reseed()
        orders = torch.stack([torch.randperm(n_rows) for _ in range(max_epochs)]) if max_epochs > 0 \
            else torch.zeros((0, n_rows), dtype=torch.int64)
        weights = [np.array(_host(w), dtype=np.float32, order="C") for w in subnet.all_weights]
        biases = [np.array(_host(b), dtype=np.float32, order="C") for b in subnet.all_biases]
        epochs_run = _native.gaminet_fit_members(
            _host(x), _host(y), weights, biases, orders.numpy(), type(subnet.activation_func).__name__,
            size, 0.01, early_stop_thres, n_threads=self._fit_threads())
        with torch.no_grad():
            for param, value in zip([*subnet.all_weights, *subnet.all_biases], weights + biases):
                param.copy_(torch.from_numpy(value))
        return epochs_run

    def _fit_members_torch(self, x, y, subnet, loss_fn, max_epochs, size, early_stop_thres):
        n_members, n_rows = x.shape[0], x.shape[1]
        optimizer = _adam(subnet.parameters(), lr=0.01)
        best = np.full(n_members, np.inf)
        last_improvement = np.zeros(n_members, dtype=int)
        epochs_run = np.zeros(n_members, dtype=int)
        stopped = {}
        self._reseed()
        for epoch in range(max_epochs):
            active = [k for k in range(n_members) if k not in stopped]
            if not active:
                break
            self.net_.train()
            order = torch.randperm(n_rows)
            x, y = x[:, order], y[:, order]
            totals = np.zeros(n_members)
            for start in range(0, n_rows, size):
                optimizer.zero_grad(set_to_none=True)
                pred = subnet(x[:, start:start + size])
                losses = torch.mean(loss_fn(pred, y[:, start:start + size].T), dim=0)
                losses.sum().backward()
                optimizer.step()
                totals += _host(losses).astype(float) * pred.shape[0]
            self.net_.eval()
            for k in active:
                epochs_run[k] += 1
                epoch_loss = totals[k] / n_rows
                if epoch_loss < best[k]:
                    best[k], last_improvement[k] = epoch_loss, epoch
                if epoch - last_improvement[k] > early_stop_thres:
                    stopped[k] = [param[k].detach().clone() for param in subnet.parameters()]
        with torch.no_grad():
            for k, values in stopped.items():
                for param, value in zip(subnet.parameters(), values):
                    param[k] = value
        return epochs_run

    def _timed_steps(self, key, total, desc, steps):
        """Run `steps(bar)` under a progress bar of `total` steps; its seconds go to `time_cost_[key]`."""
        start = time.time()
        bar = self._progress(total, desc)
        try:
            steps(bar)
        finally:
            bar.close()
        self.time_cost_[key] = _elapsed(start)

    def _warm_epochs(self, stage):
        # A warm start never outlasts the training of the stage it prepares.
        return max(0, min(_WARM_EPOCHS, int(self.max_epochs[stage])))

    def _host_ranges(self):
        return (_host(self.min_value_).astype(float), _host(self.max_value_).astype(float),
                _host(self.mu_list_).astype(float), _host(self.std_list_).astype(float))

    def _reseed(self):
        torch.set_num_threads(1)
        torch.manual_seed(self.random_state)
        return np.random.default_rng(self.random_state)

    def _warm_start_main_effect(self):
        """Start the main effects from the teacher's per-feature effects, then centre them."""
        if not self.warm_start:
            return
        if self.verbose:
            print("###############Run Warm Initialization for Main Effect###############")
        self._timed_steps("warm_start_main_effect", 3, "warm start, main effects", self._warm_main_effects)

    def _warm_main_effects(self, bar):
        self.warm_init_main_effect_data_ = {}
        surrogate_estimator, intercept = self._build_teacher_main_effect()
        bar.update(1)
        self._write(self.net_.output_bias, _host(self.net_.output_bias) + intercept)
        low, high, mu, std = self._host_ranges()
        p = self.n_features_in_
        blocks = self.net_.main_effect_blocks
        inputs_, targets_ = [], []
        for c in self.nfeature_index_list_:
            rng = self._reseed()
            simu = np.zeros((self.mlp_sample_size, p))
            simu[:, c] = (rng.uniform(low[c], high[c], size=self.mlp_sample_size) - mu[c]) / std[c]
            inputs_.append(simu[:, [c]])
            targets_.append(surrogate_estimator[c](simu))
        if inputs_:
            self._fit_members(inputs_, targets_, blocks.nsubnets, torch.nn.MSELoss(reduction="none"),
                              self._warm_epochs(0))
        bar.update(1)
        for pos, c in enumerate(self.nfeature_index_list_):
            grid = np.linspace(low[c], high[c], _MAIN_GRID)
            inputs = np.zeros((_MAIN_GRID, p))
            inputs[:, c] = (grid - mu[c]) / std[c]
            with torch.no_grad():
                member = blocks.nsubnets.individual_forward(
                    torch.tensor(inputs[:, [c]], dtype=torch.float32, device=self.device), pos)
            self.warm_init_main_effect_data_[c] = {
                "x": grid, "gam": surrogate_estimator[c](inputs), "gaminet": _host(member).ravel()}
        for i, c in enumerate(self.cfeature_index_list_):
            # row k of the class biases is the effect of code k
            codes = np.arange(self.num_classes_list_[i], dtype=float)
            inputs = np.zeros((len(codes), p))
            inputs[:, c] = codes
            values = np.asarray(surrogate_estimator[c](inputs), dtype=float).ravel()
            self._write(blocks.csubnets.class_bias[i], values.reshape(-1, 1))
            self.warm_init_main_effect_data_[c] = {"x": codes, "gam": values, "gaminet": values}
        self._center_main_effect_outputs()
        torch.cuda.empty_cache()
        bar.update(1)

    def _pair_inputs(self, columns, values):
        """The teacher's input rows and the member's input rows for pair `columns` at raw `values`.

        The teacher sees standardised numerical values and categorical codes; the member sees
        standardised numerical values and one-hot blocks, padded to the block's widest pair.
        """
        _, _, mu, std = self._host_ranges()
        teacher = np.zeros((values.shape[0], self.n_features_in_))
        blocks = []
        for c, column in zip(columns, values.T):
            if c in self.cfeature_index_list_:
                n_classes = self.num_classes_list_[self.cfeature_index_list_.index(c)]
                teacher[:, c] = column
                blocks.append(np.eye(n_classes)[column.astype(np.int64)])
            else:
                teacher[:, c] = (column - mu[c]) / std[c]
                blocks.append(teacher[:, [c]])
        member = np.hstack(blocks)
        padding = self.net_.interaction_blocks.max_n_inputs - member.shape[1]
        member = np.hstack([member, np.zeros((member.shape[0], padding))])
        return teacher, member

    def _interaction_draws(self, idx1, idx2, teacher):
        """Member inputs and teacher targets of pair (idx1, idx2) on drawn points, and its record grids."""
        rng = self._reseed()
        low, high, _, _ = self._host_ranges()
        draws, grids = [], []
        for c in (idx1, idx2):
            if c in self.cfeature_index_list_:
                n_classes = self.num_classes_list_[self.cfeature_index_list_.index(c)]
                draws.append(rng.integers(int(low[c]), int(high[c]) + 1, size=self.mlp_sample_size).astype(float))
                grids.append(np.linspace(low[c], high[c], n_classes))
            else:
                draws.append(rng.uniform(low[c], high[c], size=self.mlp_sample_size))
                grids.append(np.linspace(low[c], high[c], _PAIR_GRID))
        simu_xx, inputs = self._pair_inputs((idx1, idx2), np.column_stack(draws))
        return inputs, teacher(simu_xx), grids

    def _interaction_record(self, i, idx1, idx2, teacher, grids):
        first, second = grids
        grid = np.column_stack([np.tile(first, len(second)), np.repeat(second, len(first))])
        grid_xx, grid_inputs = self._pair_inputs((idx1, idx2), grid)
        with torch.no_grad():
            member = self.net_.interaction_blocks.subnets.individual_forward(
                torch.tensor(grid_inputs, dtype=torch.float32, device=self.device), i)
        return {"x": grid, "gam": teacher(grid_xx), "gaminet": _host(member).ravel()}

    def _warm_start_interaction(self):
        """Start the interactions from the teacher's pair effects, then centre them."""
        if not self.net_.interaction_status or not self.warm_start:
            return
        if self.verbose:
            print("###############Run Warm Initialization for Interaction###############")
        self._timed_steps("warm_start_interaction", 3, "warm start, interactions", self._warm_interactions)

    def _warm_interactions(self, bar):
        self.warm_init_interaction_data_ = {}
        surrogate_estimator, intercept = self._build_teacher_interaction()
        bar.update(1)
        self._write(self.net_.output_bias, _host(self.net_.output_bias) + intercept)
        draws = [self._interaction_draws(idx1, idx2, surrogate_estimator[i])
                 for i, (idx1, idx2) in enumerate(self.interaction_list_)]
        if draws:
            self._fit_members([d[0] for d in draws], [d[1] for d in draws], self.net_.interaction_blocks.subnets,
                              torch.nn.MSELoss(reduction="none"), self._warm_epochs(1))
        bar.update(1)
        for i, (idx1, idx2) in enumerate(self.interaction_list_):
            self.warm_init_interaction_data_[i] = self._interaction_record(i, idx1, idx2, surrogate_estimator[i],
                                                                           draws[i][2])
        self._center_interaction_outputs()
        torch.cuda.empty_cache()
        bar.update(1)

    # ------------------------------------------------------------- screening

    def _add_interaction(self):
        """Screen the pairs, merge the forced ones, cap the count and add the interaction blocks."""
        start = time.time()
        train, val = self.training_generator_.tensors, self.validation_generator_.tensors
        x, y, w = (_host(torch.cat([a, b])) for a, b in zip(train[:3], val[:3]))
        scores = _host(self.get_raw_output(x, main_effect=True, interaction=False)).ravel()
        # Without pairs to screen the screening is not run at all (nor its library loaded).
        interaction_list_all = self._get_interaction_list(x, y, w, scores) if self._screened_count() > 0 else []
        p = self.n_features_in_
        forced = self.include_interaction_list_index_
        max_interact_num = min(self.interact_num + len(forced), int(round(p * (p - 1) / 2)))
        # a count below zero would otherwise take all but the last pairs
        screened = max(max_interact_num - len(self.include_interaction_list), 0)
        self.interaction_list_ = _first_occurrences(list(forced) + interaction_list_all[:screened])
        shortfall = max_interact_num - len(self.interaction_list_)
        if shortfall > 0:
            self.interaction_list_ = _first_occurrences(
                self.interaction_list_ + interaction_list_all[screened:screened + shortfall])
        self.n_interactions_ = len(self.interaction_list_)
        self.net_.init_interaction_blocks(self.interaction_list_)
        if self.net_.interaction_status:
            self.interaction_norm_ = np.var(self.predict_interaction(self.training_generator_.tensors[0]), axis=0)
            torch.cuda.empty_cache()
        self.time_cost_["add_interaction"] = _elapsed(start)

    def _get_interaction_list(self, x, y, w, scores):
        return self._interaction_screening(x, np.asarray(y, dtype=np.float64), w, scores)

    def _interaction_screening(self, x, y, w, scores):
        """Candidate pairs ordered by their FAST strength on top of `scores`, strongest first."""
        p = self.n_features_in_
        active = self.active_main_effect_index_ if self.heredity else range(p)
        if len(active) == 0:
            return []
        start = time.time()
        active = {int(k) for k in active}
        # the binning refuses weights of zero; such rows carry nothing into a strength
        rows = np.asarray(w) > 0
        # A column of one value over the rows (a one-hot level none of them holds) pairs with no
        # other: any strength screened for it would be the other column's alone.
        varies = {int(k) for k in np.flatnonzero(np.ptp(x[rows], axis=0) > 0)} if rows.any() else set()
        candidates = [(i, j) for i in range(p) for j in range(i + 1, p)
                      if (i in active or j in active) and i in varies and j in varies]
        if not candidates:
            self.time_cost_["get_interaction_list"] = _elapsed(start)
            return []
        types = ["continuous" if kind == NUMERICAL else "nominal" for kind in self.feature_types_]
        ranked = measure_interactions(
            x[rows], y[rows], interactions=candidates, init_score=np.ravel(scores)[rows],
            sample_weight=np.asarray(w)[rows], feature_names=self.feature_names_, feature_types=types)
        ranked = sorted(ranked, key=lambda item: item[1], reverse=True)
        self.time_cost_["get_interaction_list"] = _elapsed(start)
        return [tuple(int(k) for k in pair) for pair, _ in ranked]

    # ---------------------------------------------------------------- export

    def extract_model_info(self, feature_names):
        """List every effect in `vantor_effects_` and the output bias in `vantor_intercept_`."""
        self._effect_export(feature_names).write_onto(self)

    def _effect_export(self, feature_names):
        from vantor.testsuite.interpret.fanova.base import EffectExport

        effects = {"main_effect": {}, "interaction": {}}
        for fidx in range(self.n_features_in_):
            effects["main_effect"][feature_names[fidx]] = {"fidx": (fidx,)}
        for idx in range(self.n_interactions_):
            pair = self.interaction_list_[idx]
            name = feature_names[pair[0]] + " & " + feature_names[pair[1]]
            effects["interaction"][name] = {"fidx": pair, "interaction_idx": idx}
        export = EffectExport(effects, _host(self.net_.output_bias), None)
        export.predict_effect = functools.partial(self._listed_effect, export)
        return export

    @checks_dataset
    def interpret(self, dataset):
        """Export the effects under the data set's feature names and return their views; the
        model keeps its export as it was."""
        from vantor.testsuite.interpret.fanova.base import InterpretFANOVA

        return InterpretFANOVA(model=self, dataset=dataset, export=self._effect_export(dataset.feature_names))
