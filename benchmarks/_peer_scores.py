"""The plain NumPy yardsticks that more than one benchmark scores its drift test against."""

import numpy as np


def histogram_psi(expected, actual, buckets=10):
    """PSI over ten equal-width buckets of the expected sample's range, empty buckets at 1e-4."""
    edges = np.linspace(expected.min(), expected.max(), buckets + 1)
    e = np.histogram(expected, edges)[0] / len(expected)
    a = np.histogram(actual, edges)[0] / len(actual)
    e, a = np.where(e == 0, 1e-4, e), np.where(a == 0, 1e-4, a)
    return float(np.sum((e - a) * np.log(e / a)))
