"""Randomized conditional-independence tests on random Fourier features."""

import numpy as np
import pandas as pd
from vantor.utils.progress_bars import tqdm

from vantor.data.feature_selection._result import selection_step
from vantor.data.feature_selection.weighted_chi2 import hbe, lpb4
from vantor.data.utils.splits import split_arrays, target_split
from vantor.utils.helper import call_inputs
from vantor.utils.results import ValidationResult

_BANDWIDTH_ROWS = 500
_STATUS_CODES = {"Candidate": 0, "Selected": -1, "Pruned": 1}


def _column(values):
    return np.asarray(values, dtype=np.float64).reshape(-1, 1)


def _bandwidth(values):
    """Median distance between the distinct pairs of the first 500 rows."""
    from lumeplot.calculation.utils import distance_matrix

    head = values[:_BANDWIDTH_ROWS]
    distances = distance_matrix(head)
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


def _step_status(entry, threshold, n_features):
    """Each feature's status after one step: selected, still a candidate, or pruned."""
    pvalues = entry["p-value"]
    status = ["Candidate" if pvalues[j] <= threshold else "Pruned" for j in range(n_features)]
    for j in entry["selected"]:
        status[j] = "Selected"
    return status


def _status_chart(status, names):
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot

    codes = np.array([[_STATUS_CODES[s] for s in row] for row in status], dtype=np.float64)
    figure = lumeplot.heatmap(codes)
    figure.set_yaxis(data=names)
    figure.set_xaxis(axis_name="Steps")
    figure.set_tooltip(precision=4)
    figure.set_title("Feature Selection (RCIT)")
    return figure.render()


def _varies(values):
    return bool(np.var(values) > 0)


def _present(x, y, columns):
    """The rows of x and y with a value in every one of `columns` of x and in y: a test reads the
    present values of its own columns, so that a missing value elsewhere costs it no row, and
    one here no more than its row (a missing value would make the column look constant)."""
    missing = np.isnan(x[:, columns]).any(axis=1) | np.isnan(y).reshape(len(y), -1).any(axis=1)
    if not missing.any():
        return x, y
    return x[~missing], y[~missing]


class _Search:
    """The Markov-boundary search of `FeatureSelectRCIT`: every decision is one `rcit` test."""

    @staticmethod
    def test(x, y, feature, conditioning, n_fourier, n_fourier2, random_state, progress):
        x, y = _present(x, y, [feature] + list(conditioning))
        pval, stat = FeatureSelectRCIT.rcit(
            x=x[:, [feature]], y=y, z=x[:, conditioning], n_fourier=n_fourier, n_fourier2=n_fourier2,
            random_state=random_state,
        )
        if progress is not None:
            progress.update(1)
        return pval, stat

    @staticmethod
    def entry(selected, pvalues, statistics):
        return {"selected": list(selected), "p-value": pvalues, "statistic": statistics}


def _forward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, *, progress=None):
    """Extend ``selected`` with dependent features, largest statistic first, dropping independent ones early."""
    d = x.shape[1]
    candidates = [j for j in range(d) if j not in selected]
    log = []
    while candidates:
        results = np.full((d, 3), np.nan)
        conditioning = sorted(selected)
        for j in candidates:
            pval, stat = _Search.test(x, y, j, conditioning, n_fourier, n_fourier2, random_state, progress)
            results[j] = (j, pval, stat)
        dependent = results[results[:, 1] <= threshold]
        if dependent.shape[0] == 0:
            break
        dependent = dependent[np.argsort(-dependent[:, 2], kind="stable")]
        selected.append(int(dependent[0, 0]))
        log.append(_Search.entry(selected, results[:, 1].copy(), results[:, 2].copy()))
        candidates = [int(j) for j in dependent[1:, 0]]
    return selected, log


def _forward_k(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, *, progress=None):
    """Up to ``n_forwards`` forward runs, each from every unselected feature; stops at a run adding nothing."""
    selected, log = [], []
    for _ in range(n_forwards):
        result, run_log = FeatureSelectRCIT.forward(
            x=x, y=y, selected=list(selected), n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold,
            random_state=random_state, progress=progress,
        )
        log.extend(run_log)
        if len(result) == len(selected):
            break
        selected = result
    return selected, log


def _backward(x, y, selected, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, *, progress=None):
    """Remove, last selected first, every feature independent of the target given the others."""
    d = x.shape[1]
    log = []
    for feature in list(reversed(selected)):
        # The remaining features condition in ascending position, as in the forward runs.
        conditioning = sorted(f for f in selected if f != feature)
        pval, stat = _Search.test(x, y, feature, conditioning, n_fourier, n_fourier2, random_state, progress)
        if pval > threshold:
            selected.remove(feature)
            pvalues, statistics = np.full(d, np.nan), np.full(d, np.nan)
            pvalues[feature], statistics[feature] = pval, stat
            log.append(_Search.entry(selected, pvalues, statistics))
    return selected, log


def _fbedk(x, y, n_forwards=2, n_fourier=25, n_fourier2=5, threshold=0.01, random_state=0, *, progress=None):
    """Forward-backward search with early dropping and ``n_forwards`` forward runs."""
    settings = dict(n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold, random_state=random_state,
                    progress=progress)
    selected, forward_log = FeatureSelectRCIT.forward_k(x=x, y=y, n_forwards=n_forwards, **settings)
    selected, backward_log = FeatureSelectRCIT.backward(x=x, y=y, selected=selected, **settings)
    return selected, forward_log + backward_log


@selection_step("data_fs_rcit")
class FeatureSelectRCIT:
    """Feature selection by conditional-independence tests of each feature with the target."""

    forward = staticmethod(_forward)
    forward_k = staticmethod(_forward_k)
    backward = staticmethod(_backward)
    fbedk = staticmethod(_fbedk)

    def run(self, dataset: str = "train", threshold: float = 1e-06, n_fourier: int = 25, n_fourier2: int = 5,
            n_forwards: int = 2, random_state: int = 0):
        """Select a Markov boundary of the target among the split's features. On a split data set
        "main" reads the active train rows and "test" is refused: the test rows' targets stay
        held out.

        Returns
        -------
        ValidationResult
            ``value`` holds "step_logs" and "selected" (names in order of selection); ``table`` the
            status of every feature after each step; ``options`` its heat map (None without steps).
        """
        inputs = call_inputs()
        X, y, _ = split_arrays(self.dataset, target_split(self.dataset, dataset, "feature_select_rcit"))
        x = np.asarray(X, dtype=np.float64)
        y = np.asarray(y, dtype=np.float64)
        names = list(self.dataset.feature_names)
        with tqdm(desc="RCIT tests", unit="test") as progress:
            selected, step_logs = FeatureSelectRCIT.fbedk(
                x=x, y=y, n_forwards=n_forwards, n_fourier=n_fourier, n_fourier2=n_fourier2, threshold=threshold,
                random_state=random_state, progress=progress,
            )
        value = {"step_logs": step_logs, "selected": [names[j] for j in selected]}
        status = [_step_status(entry, threshold, len(names)) for entry in step_logs]
        table = pd.DataFrame(np.array(status, dtype=object).T.reshape(len(names), len(status)), index=names,
                             columns=list(range(len(status))))
        table.index.name, table.columns.name = "Names", "Steps"
        options = _status_chart(status, names) if status else None
        return ValidationResult(key=self.key, data=self.dataset.name, inputs=inputs, table=table, value=value,
                                options=options)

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

