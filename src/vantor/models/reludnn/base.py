"""The ReLU network and its trainer: mini-batch Adam under a weighted loss and an L1 penalty.

`pyReLUDNN` is the network (fully connected layers with ReLU, one linear output); `ReLUDNN` is
the mixin of the public estimators that holds the hyper-parameters, trains the network with
early stopping on a held-out share and reads it back (raw outputs, layer weights and biases,
the local-linear-model interpreter). The module imports without PyTorch; the estimators say
which extra to install when they are built without it.
"""

import sys

import numpy as np
from sklearn.model_selection import train_test_split

from vantor.models.base import (DEVICE, GLOBAL_SEED, N_JOBS, NAME, NON_NEGATIVE, POSITIVE, RATE, SHARE, SequenceOf,
                                at_least, checks_dataset, checks_rows, rounds, thread_bound)
from vantor.models.utils import FastTensorDataLoader, get_torch_device, refuse_diverged_network, set_seed
from vantor.utils.threads import torch_on_one_thread

try:
    import torch
    from torch import nn
except ImportError:  # the estimators report the missing extra when they are built
    torch = nn = None

_Module = nn.Module if nn is not None else object


class pyReLUDNN(_Module):
    """Fully connected ReLU network with one output.

    Parameters
    ----------
    hidden_layers : list of (int, int)
        (inputs, outputs) of every linear layer, input layer first; the last pair is the
        output layer. Every layer but the last is followed by a ReLU.
    """

    def __init__(self, hidden_layers):
        super().__init__()
        self.layers = []
        for n_in, n_out in hidden_layers[:-1]:
            self.layers.append(nn.Linear(n_in, n_out))
            self.layers.append(nn.ReLU())
        self.net = nn.Sequential(*self.layers).to(torch.float32)
        self.final_layer = nn.Linear(*hidden_layers[-1]).to(torch.float32)

    def forward(self, inputs):
        return self.final_layer(self.net(inputs))

    def forward_last_hidden_layer(self, inputs):
        """The ReLU activations of the last hidden layer (the inputs when there is none)."""
        return self.net(inputs)

    def get_params(self):
        """Rebuild `weights` and `biases`: (name, live parameter) pairs in registration order."""
        self.weights = []
        self.biases = []
        for name, param in self.named_parameters():
            if "weight" in name:
                self.weights.append((name, param))
            elif "bias" in name:
                self.biases.append((name, param))


class ReLUDNN:
    """Hyper-parameters, training and read-out of the ReLU network models.

    Mixed into the public estimators, which supply ``_validate_fit_inputs`` and the loss.

    Parameters
    ----------
    loss_fn : callable
        (predictions, targets) -> one loss value per row, unreduced.
    hidden_layer_sizes : sequence of int
        Widths of the hidden layers, first first; may be empty.
    max_epochs : int, default 1000
    learning_rate : float, default 0.001
        Adam's step size.
    batch_size : int, default 500
        Rows per training batch (at most the training rows); inference uses ten times as many.
    l1_reg : float, default 1e-05
        Weight of the L1 norm of every weight matrix, added to each batch's loss.
    val_ratio : float, default 0.2
        Share of the rows held out for the validation loss.
    n_epoch_no_change : int, default 20
        Training stops once the validation loss has not improved for more epochs than this.
    device : str or torch.device, optional
        Where the tensors live; None picks "mps", "cuda" or "cpu", the first available, at each
        fit (the choice is `device_`).
    n_jobs : int, default 10
        Kept for the estimator protocol; training uses no workers of its own.
    verbose : bool, default False
        Print the epoch losses and show a progress bar over the epochs.
    random_state : int, default 0
        Seed of the split, the initial weights and the batch orders.
    """

    # The network computes in float32.
    _float32 = True
    # Limits of the settings, checked when `fit` starts.
    _parameter_constraints = {
        "hidden_layer_sizes": [SequenceOf(at_least(1))], "max_epochs": [rounds(0)], "learning_rate": [RATE],
        "batch_size": [at_least(1)], "l1_reg": [NON_NEGATIVE], "val_ratio": [SHARE], "n_epoch_no_change": [at_least(0)],
        "verbose": ["verbose"], "random_state": GLOBAL_SEED, "device": DEVICE, "n_jobs": N_JOBS, "name": NAME,
    }

    def __init__(self, loss_fn, hidden_layer_sizes, max_epochs=1000, learning_rate=0.001, batch_size=500,
                 l1_reg=1e-05, val_ratio=0.2, n_epoch_no_change=20, device=None, n_jobs=10, verbose=False,
                 random_state=0):
        self.loss_fn = loss_fn
        self.hidden_layer_sizes = hidden_layer_sizes
        self.max_epochs = max_epochs
        self.learning_rate = learning_rate
        self.batch_size = batch_size
        self.l1_reg = l1_reg
        self.val_ratio = val_ratio
        self.n_epoch_no_change = n_epoch_no_change
        self.device = device
        self.n_jobs = n_jobs
        self.verbose = verbose
        self.random_state = random_state

    def __sklearn_is_fitted__(self):
        # A first fit that failed on its inputs has reset the loss records but built no network.
        return "net_" in self.__dict__

    def __setstate__(self, state):
        super().__setstate__(state)
        # Model files written before the fit kept its device in `device_` hold it in `device`.
        if "net_" in self.__dict__ and "device_" not in self.__dict__:
            self.device_ = get_torch_device(self.device)

    # ------------------------------------------------------------------ training

    @thread_bound
    @torch_on_one_thread
    def fit(self, X, y, sample_weight=None):
        """Train a new network on (X, y) with the given row weights; returns the estimator.

        Raises
        ------
        ValueError
            For inputs or settings the fit refuses, and when the training diverged (the
            network is then dropped).
        """
        self._init(X, y, sample_weight)
        self._train()
        try:
            refuse_diverged_network(self, self.net_)
        except ValueError:
            del self.net_  # a network of NaN is no fitted model
            raise
        return self

    def _tensor(self, values):
        return torch.as_tensor(np.asarray(values, dtype=np.float32), device=self.device_)

    def _init(self, X, y, sample_weight):
        # The settings are checked before the seed and the device are read from them.
        self._check_parameters()
        self.best_loss_ = np.inf
        self.no_improved_count_ = 0
        self.train_epoch_loss_ = []
        self.validation_epoch_loss_ = []
        set_seed(self.random_state)
        self.device_ = get_torch_device(self.device)
        X, y, sample_weight = self._validate_fit_inputs(X, y, sample_weight)
        tr_x, val_x, tr_y, val_y, tr_w, val_w = train_test_split(
            X, y, sample_weight, test_size=self.val_ratio, random_state=self.random_state)
        batch = min(self.batch_size, tr_x.shape[0])
        self.train_data_loader_ = FastTensorDataLoader(
            self._tensor(tr_x), self._tensor(tr_y), self._tensor(tr_w), batch_size=batch, shuffle=True)
        self.val_data_loader_ = FastTensorDataLoader(
            self._tensor(val_x), self._tensor(val_y), self._tensor(val_w), batch_size=batch, shuffle=False)
        widths = [self.n_features_in_, *self.hidden_layer_sizes, 1]
        self.net_ = pyReLUDNN(hidden_layers=list(zip(widths[:-1], widths[1:]))).to(self.device_)
        self.net_.get_params()

    def _batch_loss(self, x, t, w):
        prediction = self.net_(x).ravel()
        return torch.mean(self.loss_fn(prediction, t.ravel()) * w)

    def _train(self):
        from vantor.utils.progress_bars import tqdm

        if self.verbose:
            print("#### VtReLUDNN Training ####")
        optimizer = torch.optim.Adam(self.net_.parameters(), lr=self.learning_rate)
        n_train = self.train_data_loader_.dataset_len
        # Read once: walking the module tree for them at every batch took 2-4% of the training.
        weights = self._parameters_named("weight")
        stopped = False
        epochs = tqdm(range(self.max_epochs), file=sys.stderr, disable=not self.verbose)
        try:
            for epoch in epochs:
                running = 0.0
                # The validation pass at the end of an epoch leaves the network in evaluation mode.
                self.net_.train()
                for x, t, w in self.train_data_loader_:
                    optimizer.zero_grad(set_to_none=True)
                    loss = self._batch_loss(x, t, w)
                    (loss + self._calc_l1reg_loss(weights)).backward()
                    optimizer.step()
                    running += loss.item() * x.shape[0]
                train_loss = running / n_train
                validation_loss = self._calc_validation_loss()
                if self.verbose:
                    print("Epoch %d: Train loss %0.4f, Validation loss %0.4f" % (epoch, train_loss, validation_loss))
                self.train_epoch_loss_.append(train_loss)
                self.validation_epoch_loss_.append(validation_loss)
                self._check_improvement()
                if self.no_improved_count_ > self.n_epoch_no_change:
                    if self.verbose:
                        print("Training is terminated as validation loss stops decreasing.")
                    stopped = True
                    break
        finally:
            epochs.close()
        if not stopped and self.verbose:
            print("Training is terminated as max_epoch is reached.")

    def _calc_l1reg_loss(self, weights=None):
        """The L1 penalty of the network's weight matrices (`weights`, when the caller read them)."""
        if weights is None:
            weights = self._parameters_named("weight")
        # One scaling of the summed norms: fewer graph nodes per batch than scaling each.
        norms = [torch.sum(torch.abs(param)) for param in weights]
        total = torch.stack(norms).sum() if norms else torch.zeros((), dtype=torch.float32, device=self.device_)
        return self.l1_reg * total

    def _calc_validation_loss(self):
        running = 0.0
        self.net_.eval()
        with torch.no_grad():
            for x, t, w in self.val_data_loader_:
                running += self._batch_loss(x, t, w).item() * x.shape[0]
        return running / self.val_data_loader_.dataset_len

    def _check_improvement(self):
        latest = self.validation_epoch_loss_[-1]
        if self.best_loss_ > latest:
            self.best_loss_ = latest
            self.no_improved_count_ = 0
        else:
            self.no_improved_count_ += 1

    # ------------------------------------------------------------------ read-out

    @thread_bound
    @torch_on_one_thread
    def get_raw_output(self, X, last_hidden_layer=False):
        """The network's output for the rows of X, a tensor on `device_`.

        X is checked against the fit (width, column names, finite values) and evaluated in
        32-bit floats, in batches of ten times `batch_size`, with torch on one thread (its
        products split their sums by the thread count, which moved outputs by 1e-7). Shape
        (n, 1), or with `last_hidden_layer` the activations of the last hidden layer (the
        inputs when there is none).
        """
        with torch.no_grad():
            self.net_.eval()
            rows = np.asarray(self._validate_predict_inputs(X), dtype=np.float32)
            tensor = torch.from_numpy(rows).to(self.device_)
            batch = int(min(10 * self.batch_size, rows.shape[0]))
            forward = self.net_.forward_last_hidden_layer if last_hidden_layer else self.net_
            outputs = [forward(x).detach() for (x,) in FastTensorDataLoader(tensor, batch_size=batch)]
            return torch.vstack(outputs)

    @thread_bound
    @checks_rows
    def predict_last_hidden_layer(self, X):
        """The activations of the last hidden layer for the rows of X, a NumPy array."""
        return self.get_raw_output(X, last_hidden_layer=True).detach().cpu().numpy()

    def _parameters_named(self, kind):
        return [param for name, param in self.net_.named_parameters() if kind in name]

    def get_weights(self):
        """Weight matrices as (inputs, outputs) arrays, input layer first; treat them as read-only."""
        return [param.detach().cpu().numpy().T for param in self._parameters_named("weight")]

    def get_biases(self):
        """Bias vectors, input layer first; treat them as read-only."""
        return [param.detach().cpu().numpy() for param in self._parameters_named("bias")]

    @checks_dataset
    def interpret(self, dataset):
        """The local-linear-model interpreter of this network, fitted on the data set's training rows."""
        from vantor.testsuite.interpret.ombrix import InterpretReLUDNN

        interpreter = InterpretReLUDNN(dataset=dataset, model=self)
        interpreter.fit(dataset.train_x)
        return interpreter
