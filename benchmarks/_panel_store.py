"""Set-up shared by the panel benchmarks: one classification data set registered, split, bound
to a dashboard experiment, with models registered through the panels' zoo; and the timer."""

import time


def best_time(fn, reps=3):
    """The fastest of `reps` runs of `fn`, in seconds."""
    out = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        out.append(time.perf_counter() - t0)
    return min(out)


def register_panel_set(frame, name, experiment, models):
    """Register `frame` (target "y") as the split data set `name`, bind it to a new experiment
    `experiment` and register `models` (name -> model), each fitted on the train split.

    Returns the registered data set and the experiment.
    """
    from vantor.dashboard.experiment import Experiment
    from vantor.data.local_dataset import LocalDataSet
    from vantor.models.local_model_zoo import LocalModelZoo

    ds = LocalDataSet()
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    ds.set_random_split()
    ds.register(name=name)
    ds = LocalDataSet()
    ds.load_registered_data(name)
    hub = Experiment(experiment)
    hub.data_load(name)
    zoo = LocalModelZoo(ds, experiment_name=f"{name}:{experiment}")
    x, y, _ = ds.get_X_y_data("train")
    for model_name, model in models.items():
        zoo.add_model(model.fit(x, y), name=model_name)
        zoo.register(model_name)
    return ds, hub
