"""Runs compiled kernels through the package's own calls and prints, as JSON, the CPU seconds
that the compiled core's threads spent during each kernel call beside the calling thread, per
kernel and per way of running: "bounded" inside `bounded_threads(1)`, "one job" a model at
`n_jobs=1`, "wide" at the process's thread setting (the positive control: the same calls do run
threads there).

Counted are the core's pool workers (named "vantor-worker") and every thread that started and
ended within the call (the process's CPU time less that of the threads alive at the end); the
idle pools of the other libraries are not."""

import json
import os
import sys
import tempfile
import time
from contextlib import nullcontext
from pathlib import Path

import numpy as np
import pandas as pd

from vantor import _native
from vantor.utils.threads import bounded_threads

_seen = {}
_mode = [None]


def _threads():
    found = {}
    for tid in os.listdir("/proc/self/task"):
        try:
            with open(f"/proc/self/task/{tid}/schedstat") as stat, open(f"/proc/self/task/{tid}/comm") as comm:
                found[tid] = (comm.read().strip(), int(stat.read().split()[0]))
        except OSError:  # ended meanwhile
            pass
    return found


def _beside(before, after, process_ns):
    grown = {tid: (name, ns - before.get(tid, (name, 0))[1]) for tid, (name, ns) in after.items()}
    workers = sum(ns for name, ns in grown.values() if name == "vantor-worker")
    ended = process_ns - sum(ns for _, ns in grown.values())
    return (workers + max(ended, 0)) / 1e9


def _measured(name, function):
    def call(*args, **kwargs):
        before, process = _threads(), time.process_time_ns()
        try:
            return function(*args, **kwargs)
        finally:
            process = time.process_time_ns() - process
            _seen.setdefault(_mode[0], {}).setdefault(name, []).append(_beside(before, _threads(), process))

    return call


class _MeasuredStage:
    """The compiled GAMI-Net stage, each of its methods measured."""

    def __init__(self, *args, **kwargs):
        self._stage = _measured("GaminetStage", _STAGE)(*args, **kwargs)

    def __getattr__(self, name):
        return _measured(f"GaminetStage.{name}", getattr(self._stage, name))


_STAGE = _native.GaminetStage
for _name in dir(_native):
    if not _name.startswith("_") and callable(getattr(_native, _name)) and _name != "GaminetStage":
        setattr(_native, _name, _measured(_name, getattr(_native, _name)))
_native.GaminetStage = _MeasuredStage

RNG = np.random.default_rng(0)


def leaf_hamming():
    from vantor.testsuite.utils.forest_distance import leaf_hamming_distances

    leaves = RNG.integers(0, 8, size=(3000, 60))
    leaf_hamming_distances(leaves, leaves[:800])


def kmedoids():
    from vantor.testsuite.utils.kmedoids import KMedoids

    points = RNG.normal(size=(1500, 3))
    KMedoids(n_clusters=5).fit(np.sqrt(((points[:, None] - points[None]) ** 2).sum(-1)))


def product_variances():
    from itertools import combinations

    from vantor.data.feature_engineering.tarnel._common import product_variances

    product_variances(RNG.normal(size=(200000, 12)), np.array(list(combinations(range(12), 3))))


def forest_proximity():
    from vantor.data.feature_engineering.tarnel.tree_ops import _build_proximity

    _build_proximity(RNG.integers(0, 16, size=(6000, 40)), RNG.integers(0, 16, size=(3000, 40)))


def local_ridge():
    from vantor.models.directrs.icl_moe import _solve_local_ridge

    n, k = 40000, 30
    _solve_local_ridge(RNG.normal(size=(600, 4)), RNG.normal(size=600), RNG.integers(0, 600, size=(n, k)),
                       RNG.random((n, k)), np.ones(5))


def register_lines():
    from vantor.data.stored_frames import write_frame

    frame = pd.DataFrame(RNG.normal(size=(300000, 4)), columns=list("abcd"))
    with tempfile.TemporaryDirectory() as folder:
        write_frame(frame, Path(folder) / "frame.csv")


def purify():
    from vantor.testsuite.interpret.fanova.tree_constant.utils import convergence_check, purify_once

    table = RNG.normal(size=(128, 128, 128))
    convergence_check(table)
    purify_once(table, [])


def glm_tree():
    from vantor.models import VtGLMTreeRegressor

    X = RNG.normal(size=(20000, 8))
    VtGLMTreeRegressor(max_depth=2).fit(X, X[:, 0] + (X[:, 1] > 0))


CALLS = (leaf_hamming, kmedoids, product_variances, forest_proximity, local_ridge, register_lines, purify, glm_tree)


def gaminet(n_jobs):
    from vantor.models.gaminet.api import VtGAMINetRegressor

    X = RNG.uniform(-1, 1, size=(3000, 4))
    VtGAMINetRegressor(subnet_size_main_effect=(32,), subnet_size_interaction=(8,), mlp_sample_size=3000,
                       batch_size=1000, max_epochs=(20, 1, 1), n_jobs=n_jobs).fit(X, X[:, 0] - X[:, 1] + X[:, 0] * X[:, 1])


if __name__ == "__main__":
    wide = int(sys.argv[1])
    for mode, context, jobs in (("bounded", bounded_threads(1), wide), ("one job", nullcontext(), 1),
                                ("wide", nullcontext(), wide)):
        _mode[0] = mode
        with context:
            if mode != "one job":
                for run in CALLS:
                    run()
            gaminet(jobs)
    print(json.dumps(_seen))
