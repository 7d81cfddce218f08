"""Seed arithmetic that keeps random seeds inside the signed 32-bit range of the native generator."""

import math

_SEED_MAX = 2147483647
_SEED_MIN = -2147483648


def _fold(seed, divisor):
    # The quotient is rounded to a double once, on purpose: for very large seeds its floor
    # decides the result, which then differs from an exact integer remainder.
    if not isinstance(seed, float):
        seed = int(seed)
    k = math.floor(seed / divisor)
    return round(seed - k * divisor)


def normalize_initial_seed(seed):
    """Fold a seed of any size into the signed 32-bit range.

    Parameters
    ----------
    seed : int, float or None
        The seed; None means no seed and comes back as None.

    Returns
    -------
    int, float or None
        The seed itself when it lies in the range; otherwise an integer: above the range one
        more than the seed folded by 2147483647 (so never 0), below it the seed folded by
        -2147483648.
    """
    if seed is None:
        return None
    if seed > _SEED_MAX:
        return _fold(seed, _SEED_MAX) + 1
    if seed < _SEED_MIN:
        return _fold(seed, _SEED_MIN)
    return seed


def increment_seed(seed):
    """Return the next seed, wrapping from 2147483647 to -2147483648 (None stays None)."""
    if seed is None:
        return None
    if seed == _SEED_MAX:
        return _SEED_MIN
    return seed + 1
