"""What the kernel machine and its variational head share: settings, device, task rule."""

import numpy as np
import torch
from sklearn.model_selection import train_test_split
from sklearn.preprocessing import StandardScaler


def resolve_device(device):
    """The device named, or CUDA when available, else the CPU (a falsy name chooses)."""
    if device:
        return torch.device(device)
    return torch.device("cuda" if torch.cuda.is_available() else "cpu")


def detect_classification(task_arg, y):
    """Task rule of ``fit``: integer, boolean, text and object labels are always classes."""
    if task_arg != "auto":
        return task_arg == "classification"
    uniq = np.unique(y)
    if y.dtype.kind in "iuOSUb":
        return True
    return len(uniq) <= 20 and bool(np.allclose(uniq, np.trunc(uniq)))


class KeywordSettings:
    """``get_params``/``set_params`` over a keyword-only constructor's settings.

    ``_SETTINGS`` lists (name, default) in constructor order; ``_STORED_AS`` maps the settings
    kept under another attribute name. ``sklearn.base.clone`` works through these.
    """

    _SETTINGS = ()
    _STORED_AS = {}

    def _store_settings(self, values):
        for name, _ in self._SETTINGS:
            setattr(self, self._STORED_AS.get(name, name), values[name])

    def get_params(self, deep=True):
        return {name: getattr(self, self._STORED_AS.get(name, name)) for name, _ in self._SETTINGS}

    def set_params(self, **params):
        current = self.get_params()
        unknown = sorted(set(params) - set(current))
        if unknown:
            raise ValueError(f"Invalid parameters {unknown} for {type(self).__name__}; valid "
                             f"ones are {list(current)}.")
        current.update(params)
        self.__init__(**current)
        return self

    def __repr__(self):
        changed = [f"{name}={value!r}" for (name, default), value
                   in zip(self._SETTINGS, self.get_params().values())
                   if not (type(value) is type(default) and value == default)]
        return f"{type(self).__name__}({', '.join(changed)})"


def prepare_fit(est, X, y, X_val, y_val):
    """The shared start of ``fit``: names, task, validation fold, seeding and scaling.

    Sets ``feature_names_in_``, ``is_clf_`` and ``scaler_`` on ``est``; returns the scaled
    training and validation tensors and the raw targets (y, y_val).
    """
    est.feature_names_in_ = list(X.columns) if hasattr(X, "columns") else None
    X = np.asarray(X, dtype=np.float64)
    y = np.asarray(y)
    est.is_clf_ = detect_classification(est.task_arg, y)
    if X_val is None:
        X, X_val, y, y_val = train_test_split(
            X, y, test_size=0.2, random_state=est.seed, stratify=y if est.is_clf_ else None)
    elif y_val is None:
        raise ValueError("y_val must be given with X_val")
    X_val = np.asarray(X_val, dtype=np.float64)
    y_val = np.asarray(y_val)
    torch.manual_seed(est.seed)
    np.random.seed(est.seed)
    est.scaler_ = StandardScaler().fit(X)
    return est._t(est.scaler_.transform(X)), est._t(est.scaler_.transform(X_val)), y, y_val


def standardise_target(y):
    """(mean, scale, standardised y); a constant target keeps a unit scale, so it stays finite."""
    y = y.astype(np.float64)
    mean = float(np.mean(y))
    std = float(np.std(y))
    scale = std if std > 0 else 1.0
    return mean, scale, (y - mean) / scale


class EarlyStopping:
    """Best-so-far tracking of a validation value (lower is better) with patience.

    A value counts as an improvement only when it is below the best by more than 1e-06; the
    run stops once more than ``patience`` epochs in a row have not improved.
    """

    def __init__(self, patience):
        self.patience = patience
        self.best = float("inf")
        self.bad = 0
        self.state = None
        self.epochs_run = 0

    def update(self, value, snapshot):
        """Record one epoch's value; ``snapshot()`` gives the state to keep. True means stop."""
        self.epochs_run += 1
        if value < self.best - 1e-06:
            self.best, self.bad = value, 0
            self.state = {k: v.detach().clone() for k, v in snapshot().items()}
        else:
            self.bad += 1
        return self.bad > self.patience

    def restore(self, load, name):
        """Load the best state; without one, only an untrained run (no epochs) may go on."""
        if self.state is not None:
            load(self.state)
        elif self.epochs_run:
            raise RuntimeError(f"{name} training ran {self.epochs_run} epochs and none gave a "
                               "finite validation value; try a smaller lr.")


class Scoring:
    """``score``: accuracy for a classifier, R^2 of the predictions for a regressor."""

    def score(self, X, y):
        y = np.asarray(y)
        p = self.predict(X)
        if self.is_clf_:
            return float(np.mean(p == y))
        # A constant y divides by zero: the result is -inf (or NaN), as R^2 is undefined.
        with np.errstate(divide="ignore", invalid="ignore"):
            return float(1.0 - np.sum((y - p) ** 2) / np.sum((y - np.mean(y)) ** 2))
