"""Feature-engineering steps of pairwise products: plain and wedge-weighted."""

from ._step import fit_step, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


def _bivector_names(transformer, input_names):
    return ["bv_" + name for name in transformer.get_feature_names(input_features=input_names)]


def _wedge_names(transformer, input_names):
    return ["wbv_" + name for name in transformer.get_feature_names()]


@step_class("data_fe_bivector")
class FEBivector:
    """Pairwise products X_i * X_j of the chosen columns, named "bv_" + "a*b"."""

    # Each new column is made cell by cell from its inputs: a missing input misses in the
    # columns made from it alone.
    cellwise = True

    def run(self, features=None, dataset="main", max_features=300, selection="variance"):
        """Fits pairwise products of the chosen columns.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on ("main", "train", "test" or an extra split).
        max_features : int or None, default 300
            Most pairs kept.
        selection : {"all", "random", "variance"}, default "variance"
            How pairs are chosen above the cap.
        """
        inputs = call_inputs()
        transformer = tarnel_class("bivector", "BivectorFeatures")(max_features=max_features, selection=selection)
        fit_step(self, transformer, features, dataset, names=_bivector_names)
        return step_result(self, inputs)


@step_class("data_fe_wedge_bivector")
class FEWedgeBivector:
    """Pairwise products weighted by the sine of the column angle, named "wbv_wedge_f<i>^f<j>"."""

    # Each new column is made cell by cell from its inputs: a missing input misses in the
    # columns made from it alone.
    cellwise = True

    def run(self, features=None, dataset="main", max_features=300, selection="variance"):
        """Fits wedge-weighted pairwise products of the chosen columns (parameters as for
        `FEBivector.run`; any selection other than "all" and "variance" draws at random)."""
        inputs = call_inputs()
        transformer = tarnel_class("bivector", "WedgeBivector")(max_features=max_features, selection=selection)
        fit_step(self, transformer, features, dataset, names=_wedge_names)
        return step_result(self, inputs)
