"""Histogram values and density curves of 1e6 values, beside the NumPy and SciPy calls a user
would make for the same numbers.

- ``cal_hist`` (10 bins over the NaN-ignoring span) against ``numpy.histogram`` with the range
  given;
- ``calculate_density_curve`` (Scott's rule, 100 grid points over the span widened by three
  kernel standard deviations) against fitting ``scipy.stats.gaussian_kde`` and evaluating it on
  the same grid.

Both ratios are printed for scale: no bound was set for them.

Run: PYTHONPATH=src python benchmarks/bench_calculation_stats.py
"""

import time

import numpy as np
from scipy.stats import gaussian_kde

from _report import report, sized
from lumeplot.calculation.utils import cal_hist, calculate_density_curve

N_VALUES = sized(200_000, 1_000_000)


def _best(func, repeats):
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        result = func()
        times.append(time.perf_counter() - start)
    return min(times), result


def _peer_curve(x):
    estimate = gaussian_kde(x)
    margin = 3 * np.sqrt(estimate.covariance[0, 0])
    grid = np.linspace(x.min() - margin, x.max() + margin, 100)
    return estimate(grid)


def main():
    x = np.random.default_rng(0).normal(size=N_VALUES)
    span = (x.min(), x.max())
    rows = [
        ("cal_hist", lambda: cal_hist(x), "numpy.histogram", lambda: np.histogram(x, 10, span), 20),
        ("calculate_density_curve", lambda: calculate_density_curve(x, "value"),
         "scipy gaussian_kde", lambda: _peer_curve(x), 3),
    ]
    print(f"{N_VALUES:,} values")
    print(f"{'ours':26}{'best s':>9}   {'peer':22}{'best s':>9}{'ratio':>8}")
    for name, ours, peer_name, peer, repeats in rows:
        ours_time, ours_result = _best(ours, repeats)
        peer_time, peer_result = _best(peer, repeats)
        ours_values = np.asarray(ours_result[0])
        ours_values = ours_values[:, 1] if ours_values.ndim == 2 else ours_values
        peer_values = peer_result[0] if isinstance(peer_result, tuple) else peer_result
        assert np.allclose(ours_values, peer_values), f"{name} and {peer_name} disagree"
        print(f"{name:26}{ours_time:9.4f}   {peer_name:22}{peer_time:9.4f}{ours_time / peer_time:8.2f}")
        # The issue that built these helpers asked for the ratios, with no bound.
        report(f"{name} / {peer_name}", ours_time / peer_time, None,
               detail=f"ours {ours_time:.4f} s, peer {peer_time:.4f} s")


if __name__ == "__main__":
    main()
