import sys
import types

import pytest


class _Result:
    """The fields of the system's result type, for runs before the test foundation lands."""

    def __init__(self, key, data=None, model=None, inputs=None, value=None, table=None, func=None, options=None):
        self.key, self.data, self.model, self.inputs = key, data, model, inputs
        self.value, self.table, self.func, self.options = value, table, func, options


@pytest.fixture
def results_module(monkeypatch):
    """The real result module when the build has it, else a stand-in with the same fields."""
    try:
        import vantor.utils.results as module
    except ImportError:
        module = types.ModuleType("vantor.utils.results")
        module.ValidationResult = _Result
        monkeypatch.setitem(sys.modules, "vantor.utils.results", module)
    return module
