"""Feature-engineering steps that re-express columns through a learned linear map: whitening
and pairwise shear."""

from ._step import fit_step, prefixed, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


@step_class("data_fe_whitening")
class FEWhitening:
    """Whitened columns, named "wh_" + each input name."""

    def run(self, features=None, dataset="main", regularization=1e-08):
        """Applies rotor whitening (GA Mahalanobis transformation).

        The data is aligned with its principal axes by SVD-based whitening,
        X' = (X - mu) · V · diag(1/sigma).

        Parameters
        ----------
        features : str or tuple of str, optional
            Features to whiten. If None, all numerical features are used.
        dataset : {"main", "train", "test"}, default "main"
            Dataset used to fit the transformer.
        regularization : float, default 1e-8
            Regularization for variance computation.
        """
        inputs = call_inputs()
        transformer = tarnel_class("rotation", "RotorWhitening")(regularization=regularization)
        fit_step(self, transformer, features, dataset, names=prefixed("wh_"))
        return step_result(self, inputs)


@step_class("data_fe_shear")
class FEShear:
    """Pairwise-sheared columns, named "sh_" + each input name."""

    def run(self, features=None, dataset="main", threshold=0.0):
        """Applies pairwise shear (decorrelation via residualization).

        For each feature pair (i, j), X_i' = X_i - beta_ij * X_j with
        beta_ij = cov(X_i, X_j) / var(X_j).

        Parameters
        ----------
        features : str or tuple of str, optional
            Features to decorrelate. If None, all numerical features are used.
        dataset : {"main", "train", "test"}, default "main"
            Dataset used to fit the transformer.
        threshold : float, default 0.0
            Only apply shear if |beta_ij| > threshold.
        """
        inputs = call_inputs()
        transformer = tarnel_class("shear", "PairwiseShear")(threshold=threshold)
        fit_step(self, transformer, features, dataset, names=prefixed("sh_"))
        return step_result(self, inputs)
