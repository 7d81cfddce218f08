"""The thread bound of the model methods: a subclass that overrides one is bounded the same way."""

import inspect

import numpy as np
from sklearn.linear_model import LinearRegression

from vantor.models import VtSKLearnRegressor
from vantor.models.base import ROW_PARAMETERS, THREAD_BOUND_METHODS, ModelBase
from vantor.utils.threads import SMALL_READ_ROWS, bounded_threads


def _bound():
    """The thread limit the caller runs under, None outside every bounded block."""
    with bounded_threads(10 ** 6) as limit:
        return None if limit == 10 ** 6 else limit


class _Own(VtSKLearnRegressor):
    def fit(self, X, y, sample_weight=None):
        self.fit_bound_ = _bound()
        return super().fit(X, y, sample_weight)

    def predict(self, X):
        self.predict_bound_ = _bound()
        return super().predict(X)


def test_a_models_overrides_run_inside_the_thread_bound(monkeypatch):
    monkeypatch.setenv("VANTOR_NUM_THREADS", "1")
    X = np.random.default_rng(0).normal(size=(SMALL_READ_ROWS, 2))
    model = _Own(LinearRegression()).fit(X, X[:, 0])
    model.predict(X)
    assert (model.fit_bound_, model.predict_bound_) == (1, 1)
    model.predict(X[:3])  # a read of a few rows runs as it is
    assert model.predict_bound_ is None
    assert _bound() is None


def _model_classes():
    import vantor.models  # noqa: F401 (loads every family)

    found, todo = set(), [ModelBase]
    while todo:
        for sub in todo.pop().__subclasses__():
            if sub.__module__.startswith("vantor.") and sub not in found:
                found.add(sub)
                todo.append(sub)
    return found


def test_every_public_model_method_that_fits_or_reads_rows_is_bounded():
    unlisted = set()
    for cls in _model_classes():
        for name, member in vars(cls).items():
            if name.startswith("_") or not inspect.isfunction(member):
                continue
            rows = set(inspect.signature(member).parameters) & set(ROW_PARAMETERS)
            if name.startswith("fit") or rows:
                if name not in THREAD_BOUND_METHODS or not getattr(member, "bounds_threads", False):
                    unlisted.add(f"{cls.__name__}.{name}")
    assert not unlisted
