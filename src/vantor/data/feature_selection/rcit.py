"""Randomized conditional-independence tests on random Fourier features."""

import numpy as np
from scipy.spatial import distance_matrix

from vantor.data.feature_selection.weighted_chi2 import hbe, lpb4

_BANDWIDTH_ROWS = 500


def _column(values):
    return np.asarray(values, dtype=np.float64).reshape(-1, 1)


def _bandwidth(values):
    """Median distance between the distinct pairs of the first 500 rows."""
    head = values[:_BANDWIDTH_ROWS]
    distances = distance_matrix(head, head)
    return float(np.median(distances[np.tril_indices(len(head), k=-1)]))


def _cross_covariance(a, b):
    """Sample covariance (divisor n - 1) of the columns of ``a`` against those of ``b``."""
    a = a - a.mean(axis=0)
    b = b - b.mean(axis=0)
    return a.T @ b / (a.shape[0] - 1)


def _p_value(res_x, res_y, stat):
    n, width_x = res_x.shape
    width_y = res_y.shape[1]
    # Column j * width_x + i is res_x[:, i] * res_y[:, j]: i runs fastest.
    product = (res_y[:, :, None] * res_x[:, None, :]).reshape(n, width_x * width_y)
    covariance = product.T @ product / n
    eig_val = np.sort(np.linalg.eigvalsh(covariance))[::-1]
    eig_val = eig_val[eig_val > 0]
    if eig_val.size == 0:
        # No positive weight: the statistic carries no evidence against independence.
        return 1.0
    try:
        pval = 1 - lpb4(eig_val, stat)
    except Exception:
        pval = 1 - hbe(eig_val, stat)
    return 0.0 if pval < 0 else pval


def _varies(values):
    return bool(np.var(values) > 0)


class FeatureSelectRCIT:
    """Feature selection by conditional-independence tests of each feature with the target.

    Parameters
    ----------
    dataset : DataSet
        The data set the selection runs on.
    """

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_fs_rcit"

    @staticmethod
    def normalize(x):
        """Each column centred and divided by its population standard deviation (1 where it is 0)."""
        x = np.asarray(x, dtype=np.float64)
        std = x.std(axis=0)
        std = np.where(std == 0, 1.0, std)
        return (x - x.mean(axis=0)) / std

    @staticmethod
    def random_fourier_features(x, n_fourier=25, sigma=1, random_state=None):
        """sqrt(2) cos(x W^T + b), W standard normal over ``sigma``, b uniform on [0, 2 pi)."""
        if sigma == 0:
            sigma = 1
        x = np.asarray(x, dtype=np.float64)
        x = x.reshape(x.shape[0], -1)
        rng = np.random.default_rng(random_state)
        weights = rng.standard_normal((n_fourier, x.shape[1])) / sigma
        phases = 2 * np.pi * rng.uniform(size=n_fourier)
        return np.sqrt(2) * np.cos(x @ weights.T + phases)

    @staticmethod
    def _features(values, n_fourier, random_state):
        sigma = _bandwidth(values)
        return FeatureSelectRCIT.normalize(
            FeatureSelectRCIT.random_fourier_features(values, n_fourier=n_fourier, sigma=sigma,
                                                      random_state=random_state)
        )

    @staticmethod
    def rit(x, y, n_fourier2=5, random_state=0):
        """Unconditional independence test of ``x`` and ``y``; returns (p-value, statistic)."""
        x, y = _column(x), _column(y)
        if not (_varies(x) and _varies(y)):
            return 1, 0
        n = x.shape[0]
        f_x = FeatureSelectRCIT._features(FeatureSelectRCIT.normalize(x), n_fourier2, random_state)
        f_y = FeatureSelectRCIT._features(FeatureSelectRCIT.normalize(y), n_fourier2, random_state)
        stat = n * float(np.sum(_cross_covariance(f_x, f_y) ** 2))
        return _p_value(f_x - f_x.mean(axis=0), f_y - f_y.mean(axis=0), stat), stat

    @staticmethod
    def rcit(x, y, z=None, n_fourier=25, n_fourier2=5, random_state=0):
        """Test of ``x`` and ``y`` independent given the columns of ``z``; returns (p-value, statistic).

        Constant conditioning columns are dropped; with none left (or ``z`` None) the test is
        the unconditional one.
        """
        x, y = _column(x), _column(y)
        if z is None:
            return FeatureSelectRCIT.rit(x, y, n_fourier2=n_fourier2, random_state=random_state)
        z = np.asarray(z, dtype=np.float64).reshape(x.shape[0], -1)
        z = z[:, z.std(axis=0) > 0]
        if z.shape[1] == 0:
            return FeatureSelectRCIT.rit(x, y, random_state=random_state)
        if not (_varies(x) and _varies(y)):
            return 1, 0
        n = x.shape[0]
        x, y, z = FeatureSelectRCIT.normalize(x), FeatureSelectRCIT.normalize(y), FeatureSelectRCIT.normalize(z)
        y = np.hstack([y, z])
        f_z = FeatureSelectRCIT._features(z, n_fourier, random_state)
        f_x = FeatureSelectRCIT._features(x, n_fourier2, random_state)
        f_y = FeatureSelectRCIT._features(y, n_fourier2, random_state)
        c_xy = _cross_covariance(f_x, f_y)
        c_zz = _cross_covariance(f_z, f_z)
        c_xz = _cross_covariance(f_x, f_z)
        c_zy = _cross_covariance(f_z, f_y)
        i_czz = np.linalg.pinv(c_zz + 1e-10 * np.eye(n_fourier))
        res_x = f_x - f_z @ i_czz @ c_xz.T
        res_y = f_y - f_z @ i_czz @ c_zy
        stat = n * float(np.sum((c_xy - c_xz @ (i_czz @ c_zy)) ** 2))
        return _p_value(res_x, res_y, stat), stat
