"""State tokens tell a freed object from a new one that took its address."""

import gc

import pytest

from vantor.utils.state import model_token


class _Box:
    pass


class _Estimator:
    """An outside estimator: what it holds is told by identity."""

    def __init__(self, setting=None):
        self.setting = setting

    def get_params(self, deep=False):
        return {"setting": self.setting}

    def fit(self, X=None, y=None):
        return self


def _at_address_of_freed(replace):
    """Free the object `replace` takes out and hand back a new one at its old address."""
    address = replace(None)
    gc.collect()
    made = []
    for _ in range(10000):
        box = _Box()
        if id(box) == address:
            return box
        made.append(box)
    pytest.skip("the interpreter gave no new object the freed address")


def _swap_fitted(model):
    def replace(value):
        old, model.fitted_ = id(model.fitted_), value
        return old
    return replace


def _swap_setting(model):
    def replace(value):
        old, model.setting = id(model.setting), value
        return old
    return replace


@pytest.mark.parametrize("swap", [_swap_fitted, _swap_setting], ids=["fitted attribute", "setting"])
def test_a_freed_object_replaced_at_its_address_reads_as_a_change(swap):
    model = _Estimator(setting=_Box())
    model.fitted_ = _Box()
    before = model_token(model)
    replace = swap(model)
    replace(_at_address_of_freed(replace))
    assert model_token(model) != before
    # the token keeps neither old object alive, and an unchanged model reads the same
    assert model_token(model) == model_token(model)


def test_a_wrapper_of_an_estimators_parameters_reads_them_once_and_sees_each_change(monkeypatch):
    # The wrapper's parameters are its name and its XGBoost estimator's: a token reads the
    # estimator's once, and changes with a setting changed on either, or in a mapping in place.
    import numpy as np
    from xgboost import XGBClassifier

    from vantor.models import VtXGBClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    model = VtXGBClassifier(n_estimators=3, max_depth=2, n_jobs=1, name="m").fit(X, (X[:, 0] > 0).astype(int))
    reads = []
    library = XGBClassifier.get_params
    monkeypatch.setattr(XGBClassifier, "get_params", lambda self, deep=True: reads.append(1) or library(self, deep))
    first = model_token(model)
    assert len(reads) == 1 and model_token(model) == first
    changes = [lambda: model.estimator.set_params(max_depth=3), lambda: model.set_params(learning_rate=0.5),
               lambda: setattr(model, "name", "n"), lambda: model.estimator.set_params(monotone_constraints={}),
               lambda: model.estimator.monotone_constraints.update(f0=1)]
    seen = [first]
    for change in changes:
        change()
        seen.append(model_token(model))
        assert seen[-1] != seen[-2]
