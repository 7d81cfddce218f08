"""The data panels' data set "A" and the experiments bound to it."""

import numpy as np
import pandas as pd


def frame_a(rows=1000, seed=0):
    """x1, x2, x3 numerical, c categorical (numbers 1.0, 2.0, 3.0), target y last."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    c = rng.choice([1.0, 2.0, 3.0], size=rows, p=[0.2, 0.3, 0.5])
    y = x[:, 0] - 2 * x[:, 1] + c + rng.normal(scale=0.1, size=rows)
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "c": c, "y": y})


def make_hub(name):
    """An experiment bound to "A"."""
    from vantor.dashboard.experiment import Experiment

    hub = Experiment(name)
    hub.data_load("A")
    return hub
