"""The conformal operations the model contract's intervals run on."""

import pytest


@pytest.fixture
def reliability():
    """The reliability test class, whose static operations calibrate and apply the intervals."""
    from vantor.testsuite.diagnose.reliability import ReliabilityTest

    return ReliabilityTest
