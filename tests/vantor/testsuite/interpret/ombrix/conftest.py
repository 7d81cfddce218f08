"""A tiny ReLU network in PyTorch behind the members of a ReLU network model that the interpreter reads."""

import numpy as np
import pytest

from vantor.utils.constants import CLASSIFICATION, REGRESSION

NAMES = ["x1", "x2", "x3"]


class ReLUNet:
    """Weights handed out inputs by outputs in single precision; raw output = the last layer's value."""

    def __init__(self, weights, biases, classifier=False, name="relu-net"):
        self.weights = [np.asarray(w, dtype=np.float32) for w in weights]
        self.biases = [np.asarray(b, dtype=np.float32) for b in biases]
        self.classifier, self.name = classifier, name

    def get_weights(self):
        return [w.copy() for w in self.weights]

    def get_biases(self):
        return [b.copy() for b in self.biases]

    def raw(self, X):
        h = np.asarray(X, dtype=np.float32)
        for k, (w, b) in enumerate(zip(self.weights, self.biases)):
            h = h @ w + b
            if k < len(self.weights) - 1:
                h = np.maximum(h, 0)
        return h.ravel().astype(np.float64)

    def predict(self, X):
        raw = self.raw(X)
        return (raw > 0).astype(int) if self.classifier else raw

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self.raw(X)))
        return np.column_stack([1 - p, p])


class TorchReLUNet(ReLUNet):
    """A seeded torch network with hidden layers (4, 3), read out as a `ReLUNet`."""

    def __init__(self, classifier=False, seed=0):
        import torch

        torch.manual_seed(seed)
        layers = [torch.nn.Linear(3, 4), torch.nn.ReLU(), torch.nn.Linear(4, 3), torch.nn.ReLU(), torch.nn.Linear(3, 1)]
        self.net = torch.nn.Sequential(*layers)
        linear = [layer for layer in layers if isinstance(layer, torch.nn.Linear)]
        super().__init__(
            [layer.weight.detach().numpy().T for layer in linear],
            [layer.bias.detach().numpy() for layer in linear],
            classifier=classifier,
        )

    def raw(self, X):
        import torch

        with torch.no_grad():
            return self.net(torch.as_tensor(np.asarray(X), dtype=torch.float32)).numpy().ravel().astype(np.float64)


def make_splits(task, seed=0):
    rng = np.random.default_rng(seed)
    train, test = rng.normal(size=(200, 3)), rng.normal(size=(120, 3))
    if task == CLASSIFICATION:
        target = lambda X: (X[:, 0] + 0.5 * X[:, 1] + rng.normal(scale=0.5, size=len(X)) > 0).astype(float)
    else:
        target = lambda X: X[:, 0] - X[:, 2] + rng.normal(scale=0.1, size=len(X))
    return {"train": (train, target(train)), "test": (test, target(test))}


class SplitData:
    """The members of a data set that the interpreter and its views read; target 1-D, no weights."""

    def __init__(self, splits, task_type=REGRESSION, feature_names=NAMES, weights=None, name="relu-data"):
        self.splits, self.task_type, self.name = splits, task_type, name
        self.feature_names = list(feature_names)
        self.feature_types = ["numerical"] * len(self.feature_names)
        self.n_features = len(self.feature_names)
        self.weights = weights or {}
        self.train_x = splits["train"][0]

    def get_X_y_data(self, dataset="main"):
        if dataset not in self.splits:
            return None
        X, y = self.splits[dataset]
        return X, y, self.weights.get(dataset)


def build(task, net=None):
    from vantor.testsuite.interpret.ombrix import InterpretReLUDNN

    if net is None:
        pytest.importorskip("torch")
    data = SplitData(make_splits(task), task_type=task)
    net = net or TorchReLUNet(classifier=task == CLASSIFICATION)
    itp = InterpretReLUDNN(data, net)
    itp.fit(data.train_x)
    return itp, net, data


@pytest.fixture(scope="module", params=[REGRESSION, CLASSIFICATION], ids=["regressor", "classifier"])
def fitted(request):
    """(interpreter, network, data set), fitted on the training rows once per task."""
    return build(request.param)


@pytest.fixture(scope="session")
def make_fitted():
    """`build(task, net=None)`: a freshly fitted interpreter, for tests that grow the registry."""
    return build


@pytest.fixture(scope="session")
def relu_net():
    return ReLUNet


@pytest.fixture(scope="session")
def split_data():
    return SplitData
