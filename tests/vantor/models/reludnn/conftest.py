"""Small data for the ReLU network tests: rows with text labels and a split data set per task."""

import numpy as np
import pandas as pd
import pytest

pytest.importorskip("torch")

FEATURES = ["a", "b", "c", "d", "e"]
LABELS = np.array(["no", "yes"])


def _frame(n=150, seed=0):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(rng.normal(size=(n, 5)), columns=FEATURES)
    frame["y"] = frame["a"] - 0.5 * frame["b"] ** 2 + 0.3 * frame["c"] + rng.normal(scale=0.1, size=n)
    frame["label"] = (frame["y"] > frame["y"].median()).astype(int)
    return frame


@pytest.fixture(scope="module")
def rows():
    """(X, y, labels) of 100 rows; the labels are "no" and "yes"."""
    frame = _frame(100)
    return frame[FEATURES].to_numpy(), frame["y"].to_numpy(), LABELS[frame["label"].to_numpy()]


@pytest.fixture(scope="module")
def datasets(task_datasets):
    """A split data set per task: "Regression" on y, "Classification" on a 0/1 label."""
    return task_datasets(_frame(), "relu")
