"""The thread bound of the model methods: each public method that fits or reads rows carries its mark,
overrides included."""

import inspect

import numpy as np
import pytest
from sklearn.linear_model import LinearRegression

import vantor.models
from vantor.models import VtSKLearnRegressor
from vantor.models.base import ROW_PARAMETERS, ModelBase, thread_bound
from vantor.utils.threads import SMALL_READ_ROWS, bounded_threads


def _bound():
    """The thread limit the caller runs under, None outside every bounded block."""
    with bounded_threads(10 ** 6) as limit:
        return None if limit == 10 ** 6 else limit


class _Own(VtSKLearnRegressor):
    @thread_bound
    def fit(self, X, y, sample_weight=None):
        self.fit_bound_ = _bound()
        return super().fit(X, y, sample_weight)

    @thread_bound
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


@pytest.mark.parametrize("rows, expected", [(2_000, 1), (50_000, 2)])
def test_a_read_takes_one_thread_per_twenty_thousand_rows_under_a_chosen_setting(rows, expected, monkeypatch):
    # A setting the caller chose is the most a read takes, not what every read takes.
    monkeypatch.setenv("VANTOR_NUM_THREADS", "4")
    X = np.zeros((rows, 2))
    model = _Own(LinearRegression()).fit(X, X[:, 0])
    model.predict(X)
    assert model.predict_bound_ == expected


def _model_classes(package_classes):
    for name in vantor.models.__all__:  # the families load on first access
        getattr(vantor.models, name)
    return package_classes(ModelBase)


def _unmarked(classes):
    """The public methods of `classes`, inherited ones included, that fit or read rows without the mark."""
    unmarked = set()
    for cls in classes:
        for name in dir(cls):
            member = getattr(cls, name, None)
            if name.startswith("_") or not inspect.isfunction(member):
                continue
            rows = set(inspect.signature(member).parameters) & set(ROW_PARAMETERS)
            if (name.startswith("fit") or rows) and not getattr(member, "bounds_threads", False):
                unmarked.add(f"{cls.__name__}.{name}")
    return unmarked


def test_every_public_model_method_that_fits_or_reads_rows_is_bounded(package_classes):
    classes = _model_classes(package_classes)
    assert vantor.models.VtMoEClassifier in classes and not _unmarked(classes)


def test_an_override_without_the_mark_is_caught():
    class Unmarked(VtSKLearnRegressor):
        def predict(self, X):
            return super().predict(X)

        def fit_twice(self, X, y):
            return self.fit(X, y).fit(X, y)

    assert _unmarked([Unmarked, _Own]) == {"Unmarked.predict", "Unmarked.fit_twice"}


def test_the_mark_on_a_method_that_neither_fits_nor_reads_rows_is_refused():
    with pytest.raises(TypeError, match="neither fits, calibrates nor takes rows .*remove @thread_bound"):
        @thread_bound
        def summary(self, digits=3):
            return digits
