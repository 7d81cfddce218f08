"""Training the ReLU network model, beside what a user would write or pick instead.

- ``VtReLUDNNRegressor`` on 1e5 x 20 simulated rows, widths (40, 40), batch 500, 5 epochs, beside
  the same network trained by a plain PyTorch loop (same split and initial weights; Adam,
  weighted squared error, L1 penalty on the weights, shuffled slices, one validation pass per
  epoch; PyTorch on one thread on both sides): target at most 1.1 x. The loop keeps no training
  loss and no early-stopping count, which the fit keeps (one read of a loss per batch, one
  comparison per epoch: well under a millisecond in all);
- beside scikit-learn's ``MLPRegressor`` (same widths, Adam, batch and step size, 5 iterations):
  times and test R2; target: our R2 no more than 0.02 below;
- one shuffled pass of ``FastTensorDataLoader`` over 1e6 x 20 rows (2e5 by default) beside
  ``DataLoader(TensorDataset(...), shuffle=True)`` with the same batch size: target at least 10 x.

Run: PYTHONPATH=src OMP_NUM_THREADS=2 python benchmarks/bench_reludnn_fit.py
     (BENCH_SCALE=0.1 runs on a tenth of the rows)
"""

import os
import time
import warnings

import numpy as np
import torch
from sklearn.exceptions import ConvergenceWarning
from sklearn.metrics import r2_score
from sklearn.model_selection import train_test_split
from sklearn.neural_network import MLPRegressor
from torch.utils.data import DataLoader, TensorDataset

from _report import report, sized
from vantor.models import VtReLUDNNRegressor
from vantor.models.reludnn.base import pyReLUDNN
from vantor.models.utils import FastTensorDataLoader, set_seed

SCALE = float(os.environ.get("BENCH_SCALE", "1"))
N_ROWS, N_FEATURES = int(100_000 * SCALE), 20
N_LOADER_ROWS = int(sized(200_000, 1_000_000) * SCALE)
WIDTHS, BATCH, EPOCHS, RATE, L1 = (40, 40), 500, 5, 0.001, 1e-05
# The fits' best times vary by a few hundredths of a second from fit to fit: the default run
# takes the best of three fits a side.
REPEATS = sized(3, 5)


def _data(n, seed=0):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-1, 1, size=(n, N_FEATURES))
    y = (np.sin(2 * X[:, 0]) + X[:, 1] * X[:, 2] + 0.5 * np.maximum(X[:, 3], 0) + 0.3 * X[:, 4:8].sum(axis=1)
         + rng.normal(scale=0.1, size=n))
    return X, y


def _plain_torch(X, y):
    """The same training, written as a user would: one loop, tensors sliced by hand.

    It runs PyTorch on one thread, as the model's fit does (whose network is so the same at any
    thread setting): the row compares the same work on the same threads.
    """
    width = torch.get_num_threads()
    torch.set_num_threads(1)
    try:
        return _plain_loop(X, y)
    finally:
        torch.set_num_threads(width)


def _plain_loop(X, y):
    set_seed(0)
    w = np.ones(len(y))
    tr_x, val_x, tr_y, val_y, tr_w, val_w = train_test_split(X, y, w, test_size=0.2, random_state=0)
    as_tensor = lambda a: torch.as_tensor(np.asarray(a, dtype=np.float32))  # noqa: E731
    tr_x, val_x, tr_y, val_y, tr_w, val_w = map(as_tensor, (tr_x, val_x, tr_y, val_y, tr_w, val_w))
    widths = [N_FEATURES, *WIDTHS, 1]
    net = pyReLUDNN(list(zip(widths[:-1], widths[1:])))
    optimizer = torch.optim.Adam(net.parameters(), lr=RATE)
    weights = [p for name, p in net.named_parameters() if "weight" in name]
    losses = []
    for _ in range(EPOCHS):
        order = torch.randperm(len(tr_y))
        tr_x, tr_y, tr_w = tr_x[order], tr_y[order], tr_w[order]
        for start in range(0, len(tr_y), BATCH):
            x, t, wb = tr_x[start:start + BATCH], tr_y[start:start + BATCH], tr_w[start:start + BATCH]
            optimizer.zero_grad(set_to_none=True)
            loss = torch.mean((net(x).ravel() - t) ** 2 * wb)
            (loss + L1 * sum(p.abs().sum() for p in weights)).backward()
            optimizer.step()
        with torch.no_grad():
            total = 0.0
            for start in range(0, len(val_y), BATCH):
                x, t = val_x[start:start + BATCH], val_y[start:start + BATCH]
                total += torch.mean((net(x).ravel() - t) ** 2 * val_w[start:start + BATCH]).item() * len(t)
            losses.append(total / len(val_y))
    return net, losses


def _timed(func, *args):
    start = time.perf_counter()
    result = func(*args)
    return time.perf_counter() - start, result


def _best_alternating(first, second, repeats):
    """Best times of two callables run in turn (the machine is shared), with their last results."""
    times, results = [[], []], [None, None]
    for _ in range(repeats):
        for k, func in enumerate((first, second)):
            elapsed, results[k] = _timed(func)
            times[k].append(elapsed)
    return min(times[0]), min(times[1]), results


def main():
    torch.set_num_threads(int(os.environ.get("OMP_NUM_THREADS", "2")))
    X, y = _data(N_ROWS)
    X_test, y_test = _data(max(N_ROWS // 5, 1000), seed=1)

    ours = VtReLUDNNRegressor(hidden_layer_sizes=WIDTHS, max_epochs=EPOCHS, batch_size=BATCH, learning_rate=RATE,
                              l1_reg=L1, n_epoch_no_change=EPOCHS)
    _timed(ours.fit, X[:2000], y[:2000])  # warm the libraries up
    t_ours, t_plain, (_, (net, plain_losses)) = _best_alternating(lambda: ours.fit(X, y), lambda: _plain_torch(X, y),
                                                                  REPEATS)
    r2_ours = r2_score(y_test, ours.predict(X_test))
    with torch.no_grad():
        r2_plain = r2_score(y_test, net(torch.as_tensor(X_test, dtype=torch.float32)).numpy().ravel())
    print(f"fit {N_ROWS} x {N_FEATURES}, widths {WIDTHS}, batch {BATCH}, {EPOCHS} epochs (best of {REPEATS})")
    print(f"  VtReLUDNNRegressor  {t_ours:8.2f} s   test R2 {r2_ours:.4f}")
    print(f"  plain PyTorch loop  {t_plain:8.2f} s   test R2 {r2_plain:.4f}")
    print(f"  ratio ours / plain  {t_ours / t_plain:8.2f} x   (target <= 1.1)")
    report("VtReLUDNNRegressor fit / plain PyTorch loop", t_ours / t_plain, 1.1)
    print(f"  same validation losses: {np.allclose(ours.validation_epoch_loss_, plain_losses, rtol=1e-4)}")

    mlp = MLPRegressor(hidden_layer_sizes=WIDTHS, solver="adam", batch_size=BATCH, learning_rate_init=RATE,
                       max_iter=EPOCHS, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        t_mlp, _ = _timed(mlp.fit, X, y)
    r2_mlp = r2_score(y_test, mlp.predict(X_test))
    print(f"  MLPRegressor        {t_mlp:8.2f} s   test R2 {r2_mlp:.4f}")
    print(f"  ratio ours / MLP    {t_ours / t_mlp:8.2f} x;  R2 ours - MLP {r2_ours - r2_mlp:+.4f}   (target >= -0.02)")

    features = torch.randn(N_LOADER_ROWS, N_FEATURES)
    target, weight = torch.randn(N_LOADER_ROWS), torch.ones(N_LOADER_ROWS)

    def fast_pass():
        return sum(len(b[0]) for b in FastTensorDataLoader(features, target, weight, batch_size=BATCH, shuffle=True))

    def torch_pass():
        loader = DataLoader(TensorDataset(features, target, weight), batch_size=BATCH, shuffle=True)
        return sum(len(b[0]) for b in loader)

    t_fast, n_fast = _timed(fast_pass)
    t_torch, n_torch = _timed(torch_pass)
    assert n_fast == n_torch == N_LOADER_ROWS
    print(f"shuffled pass over {N_LOADER_ROWS} x {N_FEATURES}, batch {BATCH}")
    print(f"  FastTensorDataLoader       {t_fast:8.3f} s")
    print(f"  DataLoader(TensorDataset)  {t_torch:8.3f} s")
    print(f"  speed-up                   {t_torch / t_fast:8.1f} x   (target >= 10)")
    report("FastTensorDataLoader, speed-up over DataLoader(TensorDataset)", t_torch / t_fast, 10.0, at_least=True)


if __name__ == "__main__":
    main()
