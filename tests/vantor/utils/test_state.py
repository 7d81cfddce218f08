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


def test_a_wrapper_of_an_estimators_parameters_reads_them_once_and_sees_each_change():
    # The wrapper's parameters are its name and its XGBoost estimator's: the estimator's are
    # read once while nothing they come from changes, tokens after the first included, and a
    # token changes with a setting changed on either, in a mapping in place, or among XGBoost's
    # extra arguments (merged into its parameters) in place.
    import numpy as np
    from xgboost import XGBModel

    from vantor.models import VtXGBClassifier

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    model = VtXGBClassifier(n_estimators=3, max_depth=2, n_jobs=1, name="m", seed=1).fit(X, (X[:, 0] > 0).astype(int))
    reads = []
    library = XGBModel.get_params
    # The library's own reader, counted where it is defined (the classifier's class still reads
    # as XGBoost's do); its call of itself on a copy of the base class is not counted.
    with pytest.MonkeyPatch.context() as patch:
        def counted(self, deep=True):
            if type(self) is not XGBModel:
                reads.append(1)
            return library(self, deep)

        patch.setattr(XGBModel, "get_params", counted)
        first = model_token(model)
        assert len(reads) == 1 and model_token(model) == first and len(reads) == 1
        changes = [lambda: model.estimator.set_params(max_depth=3), lambda: model.set_params(learning_rate=0.5),
                   lambda: setattr(model, "name", "n"), lambda: model.estimator.set_params(monotone_constraints={}),
                   lambda: model.estimator.monotone_constraints.update(f0=1),
                   lambda: model.estimator.kwargs.update(seed=2)]
        seen = [first]
        for change in changes:
            change()
            seen.append(model_token(model))
            assert seen[-1] != seen[-2] and model_token(model) == seen[-1]


def _xgboost():
    from vantor.models import VtXGBClassifier

    return VtXGBClassifier(n_estimators=3, n_jobs=1), {"gamma": 1.0}


def _logistic():
    from sklearn.linear_model import LogisticRegression

    from vantor.models import VtSKLearnClassifier

    return VtSKLearnClassifier(LogisticRegression(class_weight={0: 1, 1: 2})), {"class_weight": {0: 1, 1: 3}}


@pytest.mark.parametrize("build", [_xgboost, _logistic], ids=["xgboost", "scikit-learn"])
def test_settings_read_by_a_token_keep_no_estimator_alive(build):
    import weakref

    import numpy as np

    rng = np.random.default_rng(0)
    X = rng.normal(size=(60, 3))
    model, change = build()
    model.fit(X, (X[:, 0] > 0).astype(int))
    before = model_token(model)
    model.estimator.set_params(**change)
    assert model_token(model) != before
    held = weakref.ref(model.estimator)
    del model, before
    gc.collect()
    assert held() is None
