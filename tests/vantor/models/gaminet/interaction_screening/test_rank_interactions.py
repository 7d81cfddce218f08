import math

import pytest

from vantor.models.gaminet.interaction_screening import _rank_interactions
from vantor.models.gaminet.interaction_screening._rank_interactions import rank_interactions


class _FakeDetector:
    """Stands in for the native detector: strengths by candidate, and a record of its life."""

    log = []

    def __init__(self, strengths):
        self.strengths = strengths

    def __call__(self, *args):
        return self

    def __enter__(self):
        self.log.append("open")
        return self

    def __exit__(self, *args):
        self.log.append("close")

    def calc_interaction_strength(self, feature_idxs, *args):
        self.log.append(tuple(feature_idxs))
        strength = self.strengths[tuple(feature_idxs)]
        if isinstance(strength, Exception):
            raise strength
        return strength


@pytest.fixture
def detector(monkeypatch):
    def install(strengths):
        fake = _FakeDetector(strengths)
        fake.log = []
        monkeypatch.setattr(_rank_interactions, "InteractionDetector", fake)
        return fake

    return install


def _rank(candidates, exclude=frozenset(), n_output=0):
    return rank_interactions(None, None, None, candidates, exclude, 1, 1048576, 2, False, "rmse", None, n_output)


@pytest.mark.parametrize(
    "n_output, expected",
    [
        (0, [(0.5, (2, 3)), (0.5, (0, 5)), (0.3, (1, 4)), (0.1, (0, 1))]),
        (2, [(0.5, (2, 3)), (0.5, (0, 5))]),
        (9, [(0.5, (2, 3)), (0.5, (0, 5)), (0.3, (1, 4)), (0.1, (0, 1))]),
    ],
)
def test_strongest_first_ties_by_greater_indexes(detector, n_output, expected):
    fake = detector({(0, 1): 0.1, (0, 5): 0.5, (1, 4): 0.3, (2, 3): 0.5})
    assert _rank([(0, 1), (0, 5), (1, 4), (2, 3)], n_output=n_output) == expected
    assert fake.log[0] == "open" and fake.log[-1] == "close"


def test_nan_strengths_rank_below_every_number(detector):
    detector({(0, 1): math.nan, (0, 2): -1.0, (1, 2): 0.0})
    ranked = _rank([(0, 1), (0, 2), (1, 2)])
    assert [item[1] for item in ranked] == [(1, 2), (0, 2), (0, 1)]
    assert [item[1] for item in _rank([(0, 1), (0, 2), (1, 2)], n_output=2)] == [(1, 2), (0, 2)]


def test_excluded_candidates_are_never_measured(detector):
    fake = detector({(0, 1): 0.2})
    assert _rank([(2, 1), (0, 1)], exclude={(1, 2)}) == [(0.2, (0, 1))]
    assert (2, 1) not in fake.log
    assert _rank([]) == [] and fake.log[-2:] == ["open", "close"]


def test_candidates_keep_the_form_they_came_in(detector):
    detector({(2, 0): 0.4})
    assert _rank([[2, 0]]) == [(0.4, [2, 0])]


def test_errors_come_back_as_the_result_after_the_detector_is_closed(detector):
    failure = Exception("Out of memory in CalcInteractionStrength")
    fake = detector({(0, 1): 0.1, (0, 2): 0.2, (1, 2): failure})
    assert _rank([(0, 1), (0, 2), (1, 2)]) is failure
    assert fake.log[-1] == "close"
    assert isinstance(_rank([(0,)]), KeyError)
