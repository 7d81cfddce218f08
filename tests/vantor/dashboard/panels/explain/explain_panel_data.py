"""The explainability and weakness panels' data set "B" and the experiments bound to it."""

import numpy as np
import pandas as pd


def frame_b(rows=300, seed=0):
    """x1, x2, x3 numerical, c categorical, binary target y last."""
    rng = np.random.default_rng(seed)
    x = rng.normal(size=(rows, 3))
    c = rng.choice([1.0, 2.0, 3.0], size=rows)
    logit = 1.5 * x[:, 0] - x[:, 1] + 0.5 * (c == 3.0)
    y = (rng.uniform(size=rows) < 1 / (1 + np.exp(-logit))).astype(float)
    return pd.DataFrame({"x1": x[:, 0], "x2": x[:, 1], "x3": x[:, 2], "c": c, "y": y})


def link_second_set(hub, second_set):
    """Add "R" to the experiment as a processed data set, with its models."""
    data, models = second_set
    hub.link_dataset(data.name, md=True)
    register_models(hub, data, models)
    return hub


def register_models(hub, ds, models):
    """Register `models` (name -> fitted model) in the experiment's panel zoo."""
    from vantor.models.local_model_zoo import LocalModelZoo

    zoo = LocalModelZoo(dataset=ds, experiment_name=ds.name + ":" + hub.name)
    for name, model in models.items():
        zoo.add_model(model, name=name)
        hub.register_model(name, zoo)


def make_hub(name, ds, models):
    from vantor.dashboard.experiment import Experiment

    hub = Experiment(name)
    hub.data_load("B")
    register_models(hub, ds, models)
    return hub
