"""Tiny data sets for the tuners."""

import numpy as np
import pandas as pd
import pytest

from tune_models import split_dataset as _dataset


@pytest.fixture(scope="session")
def regression_ds():
    rng = np.random.default_rng(0)
    x = rng.normal(size=(120, 3))
    y = x[:, 0] * 2 + np.sin(3 * x[:, 1]) + rng.normal(scale=0.3, size=120)
    return _dataset(pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "y": y}))


@pytest.fixture(scope="session")
def classification_ds():
    rng = np.random.default_rng(1)
    x = rng.normal(size=(120, 2))
    y = (x[:, 0] + rng.normal(scale=0.7, size=120) > 0).astype(int)
    return _dataset(pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "y": y}))
