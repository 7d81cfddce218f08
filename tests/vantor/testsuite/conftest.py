"""A stand-in for a test class behind the suite's facades."""

import pytest


@pytest.fixture
def stand_in(monkeypatch):
    """`stand_in(cls, fake)`: for the length of the test, `cls` is made and run as `fake` is (its
    `__init__` and `run`): the facades hold the test classes themselves, not their names."""
    def replace(cls, fake):
        for name in ("__init__", "run"):
            monkeypatch.setattr(cls, name, vars(fake)[name])

    return replace
