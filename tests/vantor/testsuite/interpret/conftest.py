import numpy as np
import pytest

from vantor.utils.constants import REGRESSION


class StandInDataSet:
    """The members of the data set that the interpretation views read."""

    def __init__(self, splits, feature_names, feature_types=None, task_type=REGRESSION, name="ds"):
        self.splits = splits
        self.feature_names = list(feature_names)
        self.feature_types = list(feature_types or ["numerical"] * len(feature_names))
        self.n_features = len(self.feature_names)
        self.task_type = task_type
        self.name = name

    def get_X_y_data(self, dataset="main"):
        if dataset not in self.splits:
            return None
        X, y = self.splits[dataset]
        return X, y, None


class AdditiveModel:
    """Intercept 1, main effects A: x, B: 2x, none for C, and the interaction A & B: x * y."""

    name = "additive"
    vantor_intercept_ = np.array([1.0])

    def __init__(self, main=("A", "B"), interaction=True, extra_groups=None):
        self.vantor_effects_ = {}
        if main is not None:
            self.vantor_effects_["main_effect"] = {name: {"fidx": [("A", "B").index(name)]} for name in main}
        if interaction is not None:
            self.vantor_effects_["interaction"] = {"A & B": {"fidx": [0, 1]}} if interaction else {}
        self.vantor_effects_.update(extra_groups or {})
        self.calls = []

    def predict_effect(self, fidx, X):
        self.calls.append(fidx)
        columns = list(np.ravel(fidx))
        X = np.asarray(X, dtype=float)
        if len(columns) == 2:
            return X[:, columns[0]] * X[:, columns[1]]
        return X[:, columns[0]] * (1.0 if columns[0] == 0 else 2.0)

    def predict(self, X):
        X = np.asarray(X, dtype=float)
        return 1.0 + X[:, 0] + 2 * X[:, 1] + X[:, 0] * X[:, 1]

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self.predict(X)))
        return np.column_stack([1 - p, p])


class LinearModel:
    """Numerical a and b, categorical c with categories x, y, z; raw output is the linear score."""

    name = "glm"

    def __init__(self, coefs=(0.3, -0.3), c_coefs=(1.0, 2.0, 3.0)):
        self.coefs, self.c_coefs = np.array(coefs), np.array(c_coefs)
        self.vantor_effects_ = {
            "main_effect": {
                "a": {"fidx": [0], "type": "numerical", "coefs": self.coefs[:1], "feature_names_out": ["a"]},
                "b": {"fidx": [1], "type": "numerical", "coefs": self.coefs[1:], "feature_names_out": ["b"]},
                "c": {
                    "fidx": [2],
                    "type": "categorical",
                    "categories": [0.0, 1.0, 2.0],
                    "coefs": self.c_coefs,
                    "feature_names_out": ["c_x", "c_y", "c_z"],
                },
            }
        }

    def _score(self, X):
        X = np.atleast_2d(X)
        c = np.array([self.c_coefs[int(v)] if v in (0, 1, 2) else 0.0 for v in X[:, 2]])
        return X[:, :2] @ self.coefs + c

    def predict_effect(self, fidx, X):
        column = int(np.ravel(fidx)[0])
        if column == 2:
            return np.array([self.c_coefs[int(v)] if v in (0, 1, 2) else 0.0 for v in X[:, 2]])
        return X[:, column] * self.coefs[column]

    def predict(self, X):
        return self._score(X)

    def predict_proba(self, X):
        p = 1 / (1 + np.exp(-self._score(X)))
        return np.column_stack([1 - p, p])


@pytest.fixture
def splits():
    rng = np.random.default_rng(0)
    train = rng.normal(size=(40, 3))
    test = rng.normal(size=(30, 3))
    return {"train": (train, rng.normal(size=(40, 1))), "test": (test, rng.normal(size=(30, 1)))}


@pytest.fixture
def dataset(splits):
    return StandInDataSet(splits, ["A", "B", "C"])


@pytest.fixture
def make_dataset():
    return StandInDataSet


@pytest.fixture
def make_model():
    return AdditiveModel


@pytest.fixture
def make_linear_model():
    return LinearModel
