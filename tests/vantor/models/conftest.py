"""The conformal operations the model contract's intervals run on."""

import pytest


@pytest.fixture
def reliability():
    """The reliability test class, whose static operations calibrate and apply the intervals."""
    from vantor.testsuite.diagnose.reliability import ReliabilityTest

    return ReliabilityTest


@pytest.fixture(scope="session")
def task_datasets():
    """`build(frame, name)`: one split data set per task of a frame with the columns "y" and "label".

    "Regression" targets "y", "Classification" the 0/1 "label"; 30% of the rows are test rows.
    """
    from vantor.data.base import DataSetBase

    def build(frame, name):
        built = {}
        for task, target, drop in (("Regression", "y", "label"), ("Classification", "label", "y")):
            ds = DataSetBase(name=f"{name}-{task.lower()}")
            ds.load_dataframe(frame.drop(columns=[drop]))
            ds.set_target(target)
            ds.set_random_split(test_ratio=0.3, random_state=0)
            built[task] = ds
        return built

    return build


@pytest.fixture(scope="session")
def zoo_board():
    """`board(dataset, models, experiment)`: train the models in a model zoo; its leaderboard by the test
    score of the task's default metric, with that metric's name."""
    from vantor.models import LocalModelZoo

    def board(dataset, models, experiment):
        zoo = LocalModelZoo(dataset, experiment_name=experiment)
        for model in models:
            zoo.add_model(model)
        zoo.train_all(silent=True)
        metric = "test MSE" if dataset.task_type == "Regression" else "test AUC"
        return zoo.leaderboard(order_by=metric), metric

    return board


@pytest.fixture
def fit_checks(monkeypatch):
    """The predictions each fit's finite check was handed (None for the public prediction), in
    the order of the fits: the check itself runs as it would."""
    from vantor.models import base as model_base

    handed = []
    real = model_base.refuse_non_finite_fit

    def recorded(fitted, args, kwargs, predict=None):
        handed.append(predict)
        return real(fitted, args, kwargs, predict=predict)

    monkeypatch.setattr(model_base, "refuse_non_finite_fit", recorded)
    return handed
