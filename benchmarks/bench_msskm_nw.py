"""Nadaraya-Watson prediction of MSSKM beside a NumPy reference of the same readout.

A decoder="nw" model on 5,000 training rows predicts 10,000 queries; the reference computes the
same readout from the model's embeddings with scipy.spatial.distance.cdist, exp and a floored row
normalisation. The two must agree to 1e-10; the time ratio is printed (target: at most 1x).

Run: PYTHONPATH=src python benchmarks/bench_msskm_nw.py
"""

import time

import numpy as np
import torch
from scipy.spatial.distance import cdist

from _report import report
from vantor.models.fusekernel._impl._skm.model import MSSKM

N_TRAIN, N_QUERY, D, REPEATS = 5000, 10000, 6, 3


def _reference(model, Xq):
    with torch.no_grad():
        emb_q = model.smix_.embed(model._t(model.scaler_.transform(Xq)))
        T = model.smix_.T().numpy()
        w = model.smix_.w().numpy()
    Y = model.Y_tr_.numpy()
    emb_tr = [e.numpy() for e in model.emb_tr_]
    out = np.empty((len(Xq), Y.shape[1]))
    for i in range(0, len(Xq), model.block):
        K = sum(w[h] * np.exp(-cdist(emb_q[h][i:i + model.block].numpy(), emb_tr[h]) / T[h])
                for h in range(len(emb_tr)))
        out[i:i + model.block] = (K / np.maximum(K.sum(axis=1, keepdims=True), 1e-8)) @ Y
    return out[:, 0] * model.y_std_ + model.y_mean_


def _best_time(fn):
    best = float("inf")
    for _ in range(REPEATS):
        t0 = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - t0)
    return best, result


def main():
    torch.set_num_threads(2)
    rng = np.random.default_rng(0)
    X = rng.uniform(-1, 1, (N_TRAIN, D))
    y = np.sin(3 * X[:, 0]) + X[:, 1] ** 2
    Xq = rng.uniform(-1, 1, (N_QUERY, D))
    model = MSSKM(decoder="nw", epochs=5, m_nlml=512, verbose=False).fit(X, y)
    ours_s, ours = _best_time(lambda: model.predict(Xq))
    ref_s, ref = _best_time(lambda: _reference(model, Xq))
    print(f"max |ours - reference| = {np.max(np.abs(ours - ref)):.2e} (must be <= 1e-10)")
    print(f"MSSKM.predict: {ours_s:.3f} s; NumPy reference: {ref_s:.3f} s; "
          f"ratio {ours_s / ref_s:.2f}x (target <= 1x)")
    report("MSSKM predict / NumPy reference", ours_s / ref_s, 1.0)


if __name__ == "__main__":
    main()
