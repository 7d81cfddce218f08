"""Shared set-up of the kernel-machine tests: two torch threads and a smooth test function."""

import numpy as np
import pytest

torch = pytest.importorskip("torch")


@pytest.fixture(scope="module", autouse=True)
def _two_threads():
    torch.set_num_threads(2)


def _smooth_rows(n, seed):
    rng = np.random.default_rng(seed)
    X = rng.uniform(-2, 2, (n, 3))
    return X, np.sin(X[:, 0]) + 0.5 * X[:, 1] ** 2


@pytest.fixture(scope="session")
def smooth_rows():
    """Maker of n rows of three features in [-2, 2] with the target sin(x0) + x1^2 / 2."""
    return _smooth_rows
