import math

import numpy as np
import pytest

from vantor.models.gaminet.interaction_screening._link import inv_link, link


@pytest.mark.parametrize(
    "probabilities, expected",
    [
        ([[0.25, 0.75]], [math.log(3)]),
        ([[0.2, 0.3, 0.5]], [[math.log(0.4), math.log(0.6), 0.0]]),
        ([[0.0, 1.0], [1.0, 0.0]], [np.inf, -np.inf]),
    ],
)
def test_logit_link_gives_log_odds_or_log_ratios_to_the_row_maximum(probabilities, expected):
    with np.errstate(all="raise"):  # a zero probability must not warn
        scores = link("logit", None, np.array(probabilities))
    np.testing.assert_allclose(scores, expected, rtol=1e-15)


def test_logit_link_round_trips_through_its_inverse():
    probabilities = np.array([[0.25, 0.75], [0.6, 0.4]])
    np.testing.assert_allclose(inv_link("logit", None, link("logit", None, probabilities), 2), probabilities)
    three = np.array([[0.2, 0.3, 0.5], [0.1, 0.1, 0.8]])
    np.testing.assert_allclose(inv_link("logit", None, link("logit", None, three), 3), three)
    np.testing.assert_array_equal(inv_link("logit", None, np.array([3.0, -1.0, 0.5]), 1), np.ones((3, 1)))


def test_identity_and_log_links():
    values = np.array([1.0, np.e])
    assert link("identity", None, values) is values
    assert inv_link("identity", None, values, 1) is values
    np.testing.assert_allclose(link("log", None, values), [0.0, 1.0])
    np.testing.assert_allclose(inv_link("log", None, np.array([0.0, 1.0]), 1), values)


@pytest.mark.parametrize("call", [lambda: link("probit", None, [1.0]), lambda: inv_link("probit", None, [1.0], 2)])
def test_unknown_link_is_refused_and_logged(call, error_records):
    with pytest.raises(ValueError, match="^Unsupported link function: probit$"):
        call()
    assert error_records.records[-1].getMessage() == "Unsupported link function: probit"
