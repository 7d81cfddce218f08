"""Row subsampling of large point sets before they are drawn."""

import numpy as np

__all__ = ["Sampler", "RandomSampler", "RosenblattSubsampler"]


class Sampler:
    """Pick a subsampling method by name and hand the rows to it.

    Parameters
    ----------
    sample_ratio : float
        Share of the rows to keep, before the caps below.
    sample_min : int, default 100
        Lower bound of the sample size (random method only).
    sample_max : int, default 2000
        Upper bound of the sample size; for the Rosenblatt method also the row count at or
        below which nothing is thinned.
    bins : int, default 20
        Number of strata (Rosenblatt method only).
    random_state : int, default 0
        Seed of the draw (random method only).
    sample_method : {"random", "rosenblatt"}, default "random"
        Any other value builds a front whose ``sample`` raises ValueError.
    """

    def __init__(self, sample_ratio, sample_min=100, sample_max=2000, bins=20, random_state=0,
                 sample_method="random"):
        self.sample_ratio = sample_ratio
        self.sample_min = sample_min
        self.sample_max = sample_max
        self.bins = bins
        self.random_state = random_state
        self.sample_method = sample_method
        if sample_method == "random":
            self._obj = RandomSampler(sample_ratio, sample_min, sample_max, random_state)
        elif sample_method == "rosenblatt":
            self._obj = RosenblattSubsampler(sample_ratio, sample_min, sample_max, bins, random_state)

    def sample(self, data, idx1=0, idx2=1):
        """Return the kept rows of ``data`` (the column indexes serve the Rosenblatt method)."""
        if self.sample_method == "random":
            return self._obj.sample(data)
        if self.sample_method == "rosenblatt":
            return self._obj.sample(data=data, idx1=idx1, idx2=idx2)
        raise ValueError("Unsupported sample_method")


class RandomSampler:
    """Seeded uniform draw of rows without replacement.

    The draw uses a generator of its own seeded with ``random_state``, so the same seed and row
    count always give the same rows in the same order and the process-wide NumPy generator is
    left alone.
    """

    def __init__(self, sample_ratio, sample_min=100, sample_max=2000, random_state=0):
        self.sample_ratio = sample_ratio
        self.sample_min = sample_min
        self.sample_max = sample_max
        self.random_state = random_state

    def sample(self, data):
        """Return ``size`` distinct rows of the two-dimensional ``data``, in draw order."""
        n_rows = data.shape[0]
        capped = min(self.sample_max, int(self.sample_ratio * n_rows))
        floor = min(self.sample_min, n_rows)
        size = max(floor, capped, 1)
        # The legacy generator's draw, kept local: the rows match a global seed of the same value.
        rng = np.random.RandomState(self.random_state)
        rows = rng.choice(np.arange(n_rows), size, replace=False)
        return data[rows, :]


class RosenblattSubsampler:
    """Deterministic two-level stratified thinning.

    The rows are cut into ``bins`` equal-count strata along column ``idx1``; inside each stratum
    evenly spaced rows along column ``idx2`` are kept, so the thinned points keep the shape of
    the cloud. The chosen row numbers are remembered and reused for data of the same shape, so
    charts sharing one sampler show the same points.
    """

    def __init__(self, sample_ratio, sample_min=100, sample_max=2000, bins=20, random_state=0):
        self.sample_ratio = sample_ratio
        self.sample_min = sample_min
        self.sample_max = sample_max
        self.bins = bins
        self.random_state = random_state
        self.sample_idx = None
        self.shape = None

    def sample(self, data, idx1=0, idx2=1):
        """Return the kept rows of ``data``, or ``data`` itself when nothing needs thinning."""
        if not isinstance(data, np.ndarray):
            return data
        n_rows = data.shape[0]
        if n_rows <= self.sample_max or n_rows <= self.bins:
            return data
        one_dim = data.ndim == 1
        if one_dim:
            data = data.reshape(-1, 1)
            idx1 = idx2 = 0
        if self.shape is not None and self.shape != data.shape:
            self.sample_idx, self.shape = None, None
        if self.sample_idx is None:
            sample_idx = self._choose_rows(data, idx1, idx2)
            self.sample_idx, self.shape = sample_idx, data.shape
        kept = data[self.sample_idx]
        return kept.ravel() if one_dim else kept

    def _choose_rows(self, data, idx1, idx2):
        n_rows = data.shape[0]
        if data.shape[1] == 1:
            idx2 = idx1
        keys = data[:, [idx1, idx2]]
        order = np.argsort(keys[:, 0])
        second = keys[order, 1]
        bin_size = int(n_rows / self.bins)
        per_stratum = int(min(int(n_rows * self.sample_ratio), self.sample_max) / self.bins)
        per_stratum = max(per_stratum, 1)
        kept = []
        for i in range(self.bins):
            start = i * bin_size
            stop = n_rows if i == self.bins - 1 else (i + 1) * bin_size
            inner = np.argsort(second[start:stop])
            kept.append(order[start:stop][inner][_centre_positions(stop - start, per_stratum)])
        return np.concatenate(kept)


def _centre_positions(n, count):
    """Positions of the centres of ``count`` equal blocks of ``n`` sorted rows."""
    half_step = int(int(n / count) / 2)
    if half_step > 0:
        return (2 * np.arange(count) + 1) * half_step
    # A stratum shorter than two rows per kept point: spread the picks over it rather than
    # repeating its first row.
    return ((np.arange(count) + 0.5) * n / count).astype(np.intp)
