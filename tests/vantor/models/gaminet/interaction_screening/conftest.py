import logging

import pytest


@pytest.fixture
def error_records(caplog):
    """Error records of the screening modules, with logging switched back on for the test."""
    previous = logging.root.manager.disable
    logging.disable(logging.NOTSET)
    caplog.set_level(logging.ERROR, logger="vantor.models.gaminet.interaction_screening")
    yield caplog
    logging.disable(previous)
