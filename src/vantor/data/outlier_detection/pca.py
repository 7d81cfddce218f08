"""Outlier scores in a principal-component space."""

import numpy as np

from vantor.data.outlier_detection.run import run_detection
from vantor.utils.helper import call_inputs

_METHODS = ("mahalanobis", "reconst_error")
_NEGLIGIBLE_VARIANCE = 1e-12


def _informative(variances):
    """Components whose variance is not negligible beside the largest; the others would divide by ~0."""
    variances = np.asarray(variances, dtype=np.float64)
    return variances > _NEGLIGIBLE_VARIANCE * variances.max() if variances.size else variances.astype(bool)


class ODPCA:
    """Scores a row by its Mahalanobis distance in the leading components, or by its reconstruction error."""

    def __init__(self, dataset):
        self.dataset = dataset
        self.key = "data_outlier_pca"

    @staticmethod
    def _wrapper_func_mahalanobis(model, explained_variance, n_selected_components):
        variances = np.asarray(explained_variance)[:n_selected_components]
        kept = _informative(variances)

        def func(scaled):
            scores = model.transform(scaled)[:, :n_selected_components]
            return np.sum(scores[:, kept] ** 2 / variances[kept], axis=1)

        return func

    @staticmethod
    def _wrapper_func_reconst(model, xgbmodel, model_recon, n_selected_components):
        kept = _informative(model_recon.explained_variance_)

        def func(z):
            leading = model.transform(z)[:, :n_selected_components]
            residuals = np.asarray(xgbmodel.predict(leading)).reshape(z.shape) - z
            projected = model_recon.transform(residuals)
            return np.sum(projected[:, kept] ** 2 / model_recon.explained_variance_[kept], axis=1)

        return func

    def run(self, dataset: str = "main", threshold: float = 0.99, cumulative_variance_threshold: float = 0.9,
            method: str = "mahalanobis", sparse_pca: bool = False, alpha: float = 1.0, random_state: int = 0):
        """Fit the component model, keep the leading components and flag rows above the ``threshold`` quantile.

        Raises
        ------
        ValueError
            For a ``method`` other than "mahalanobis" and "reconst_error", before anything is read.
        """
        inputs = call_inputs()
        if method not in _METHODS:
            raise ValueError("'method' should be 'mahalanobis' or 'reconst_error', got %r." % (method,))

        def fit(scaled_X):
            from sklearn.decomposition import PCA, SparsePCA
            model = SparsePCA(alpha=alpha, random_state=random_state) if sparse_pca else PCA(random_state=random_state)
            pca_data = model.fit_transform(scaled_X)
            explained_variance = pca_data.var(axis=0)
            shares = np.cumsum(explained_variance / explained_variance.sum())
            reached = np.flatnonzero(shares >= cumulative_variance_threshold)
            # A share never reached (rounding just below 1) keeps every component.
            k = int(reached[0]) + 1 if reached.size else len(shares)
            if method == "mahalanobis":
                score = self._wrapper_func_mahalanobis(model, explained_variance, k)
                return score, score(scaled_X)
            from vantor.models import VtXGBRegressor

            xgbmodel = VtXGBRegressor(max_depth=2, n_estimators=500)
            xgbmodel.fit(pca_data[:, :k], scaled_X)
            residuals = np.asarray(xgbmodel.predict(pca_data[:, :k])).reshape(scaled_X.shape) - scaled_X
            model_recon = PCA().fit(residuals)
            score = self._wrapper_func_reconst(model, xgbmodel, model_recon, k)
            return score, score(scaled_X)

        return run_detection(self, inputs, fit)
