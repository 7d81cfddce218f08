"""Feature-engineering steps describing where each row lies among the fitted rows: kernel
density and the blade-energy spectrum."""

from ._step import fit_step, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


@step_class("data_fe_density")
class FEDensity:
    """One column "coord_density": Gaussian kernel density against reference rows."""

    def run(self, features=None, dataset="main", bandwidth="median", n_reference=500, log_density=True):
        """Fits the coordination density.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on.
        bandwidth : "median" or float, default "median"
            Kernel width.
        n_reference : int, default 500
            Most reference rows.
        log_density : bool, default True
            Return the logarithm of the density.
        """
        inputs = call_inputs()
        transformer = tarnel_class("row_geometry", "CoordinationDensity")(
            bandwidth=bandwidth, n_reference=n_reference, log_density=log_density
        )
        fit_step(self, transformer, features, dataset)
        return step_result(self, inputs)


@step_class("data_fe_blade_spectrum")
class FEBladeSpectrum:
    """Eight columns bs_*: the blade-energy spectrum of each row's whitened neighbourhood."""

    def run(self, features=None, dataset="main", n_neighbors=10):
        """Fits the blade spectrum.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on.
        n_neighbors : int, default 10
            Neighbours per row beyond the row itself.
        """
        inputs = call_inputs()
        transformer = tarnel_class("row_geometry", "BladeSpectrum")(n_neighbors=n_neighbors)
        fit_step(self, transformer, features, dataset)
        return step_result(self, inputs)
