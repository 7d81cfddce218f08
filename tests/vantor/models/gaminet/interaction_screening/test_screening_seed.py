import pytest

from vantor.models.gaminet.interaction_screening._seed import increment_seed, normalize_initial_seed

MAX = 2147483647
MIN = -2147483648


@pytest.mark.parametrize(
    "seed, expected",
    [
        (None, None),
        (42, 42),
        (MAX, MAX),
        (MIN, MIN),
        (MAX + 1, 2),
        (2 * MAX - 1, MAX),
        (2 * MAX, 1),
        (2 * MAX + 1, 2),
        (MIN - 1, -1),
        (2 * MIN, 0),
        (2 * MIN - 1, -1),
        (5.5, 5.5),
        (2147483647.5, 1),  # remainder 0.5 goes to the even integer
        (2147483648.5, 3),  # remainder 1.5 goes to the even integer
        # Beyond 2**53 the floor of the rounded quotient decides, not the exact remainder.
        (2**24 * MAX - 1, 0),
        (2**23 * MIN + 1, 1),
    ],
)
def test_normalize_initial_seed(seed, expected):
    result = normalize_initial_seed(seed)
    assert result == expected
    assert type(result) is type(expected)


@pytest.mark.parametrize(
    "seed, expected",
    [(None, None), (MAX, MIN), (MAX - 1, MAX), (-1, 0), (MIN, MIN + 1), (MAX + 5, MAX + 6)],
)
def test_increment_seed_wraps_only_at_the_top(seed, expected):
    assert increment_seed(seed) == expected
