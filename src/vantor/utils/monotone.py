"""Monotone constraints read off a model's predictions: sweeps of each constrained feature over
its training range, the other features held at sampled rows."""

import numpy as np

# Points of each sweep along a constrained feature.
SWEEP_POINTS = 60
# A step against the constraint smaller than this share of the largest output (at least 1) is
# taken as the rounding of a float32 network, not as a break.
_ROUNDING = 1e-5


def sweep_breaks(output, low, high, increasing=(), decreasing=(), n_samples=10000, rng=None,
                 n_points=SWEEP_POINTS):
    """Number of sampled rows whose output steps against a constraint along the sweep of a
    constrained feature, summed over the constrained features.

    ``output`` maps an array of rows to one number per row; ``low`` and ``high`` bound each
    feature; ``increasing`` and ``decreasing`` are column positions. About ``n_samples`` points are
    predicted per feature: ``n_samples // n_points`` rows (at least one) drawn uniformly in the
    box, each swept along the feature at ``n_points`` evenly spaced values.
    """
    low, high = np.asarray(low, dtype=np.float64), np.asarray(high, dtype=np.float64)
    rng = np.random.default_rng(rng)
    n_rows = max(1, int(n_samples) // n_points)
    base = rng.uniform(low, high, size=(n_rows, low.size))
    breaks = 0
    for column, sign in [(j, 1.0) for j in increasing] + [(j, -1.0) for j in decreasing]:
        rows = np.repeat(base, n_points, axis=0)
        rows[:, column] = np.tile(np.linspace(low[column], high[column], n_points), n_rows)
        values = np.asarray(output(rows), dtype=np.float64).reshape(n_rows, n_points)
        tolerance = _ROUNDING * max(1.0, float(np.max(np.abs(values))))
        breaks += int(np.sum((sign * np.diff(values, axis=1) < -tolerance).any(axis=1)))
    return breaks


def constraint_positions(setting, entries, feature_names):
    """Column position of each feature name in the constraint list ``setting`` (first occurrence).

    Raises
    ------
    ValueError
        For an entry that is not one of the feature names (a column number included), naming it,
        the setting and the names it takes.
    """
    names = list(feature_names)
    wrong = [entry for entry in entries if not isinstance(entry, str) or entry not in names]
    if wrong:
        raise ValueError(f"{setting} takes feature names, {names}; {wrong[0]!r} is not one of them.")
    return [names.index(entry) for entry in entries]
