"""Stand-ins for the interpretation views and the tree-ensemble unwrapper that the wrappers
import when they are asked to interpret."""

import sys
import types

import numpy as np
import pytest


class _View:
    def __init__(self, dataset, model, export=None):
        self.dataset, self.model, self.export = dataset, model, model if export is None else export


class _Unwrapper:
    """Records how it was built; its effects are one constant main effect per feature."""

    built = []

    def __init__(self, model, feature_names, feature_types, purification=True, tolerance=0.001, sample_size=1000):
        params = model.get_params()
        depth = params.get("depth", params.get("max_depth"))
        if depth is None or depth > 2:
            raise ValueError("Does not support max_depth > 2.")
        self.model, self.feature_names, self.purification = model, feature_names, purification
        _Unwrapper.built.append(self)

    def fit(self, X):
        self.effects_ = {"main_effect": {name: {"fidx": [i]} for i, name in enumerate(self.feature_names)}}
        self.intercept_ = float(np.mean(self.model.predict(X)))

    def _predict_effect(self, fidx, X):
        return np.zeros(len(X))


def _module(monkeypatch, name, **members):
    module = types.ModuleType(name)
    for key, value in members.items():
        setattr(module, key, value)
    monkeypatch.setitem(sys.modules, name, module)


@pytest.fixture
def views(monkeypatch):
    _Unwrapper.built.clear()
    from vantor.testsuite.interpret.fanova.base import EffectExport

    _module(monkeypatch, "vantor.testsuite.interpret.fanova.base", InterpretFANOVA=type("InterpretFANOVA", (_View,), {}),
            EffectExport=EffectExport)
    _module(monkeypatch, "vantor.testsuite.interpret.fanova.tree_ensemble", InterpretEnsembleTree=_Unwrapper)
    _module(
        monkeypatch, "vantor.testsuite.interpret.decision_tree",
        InterpretDecisionTree=type("InterpretDecisionTree", (_View,), {}),
    )
    _module(
        monkeypatch, "vantor.testsuite.interpret.linear_model.base",
        InterpretLinearModel=type("InterpretLinearModel", (_View,), {}),
    )
    return _Unwrapper


@pytest.fixture
def tiny_data():
    """A maker of objects with the members of a data set that `interpret` reads."""
    return TinyData


class TinyData:
    """The members of a data set that `interpret` reads."""

    def __init__(self, X, names, types_=None):
        self.train_x = X
        self.feature_names = names
        self.feature_types = types_ or ["numerical"] * len(names)
