"""Feature-engineering step encoding columns by phase against percentile thresholds."""

from ._step import fit_step, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


@step_class("data_fe_phase_encoder")
class FEPhaseEncoder:
    """Cosine phase distances of the chosen columns to their percentile thresholds."""

    # Each new column is made cell by cell from its inputs: a missing input misses in the
    # columns made from it alone.
    cellwise = True

    def run(self, features=None, dataset="main", n_thresholds=5, include_original=False):
        """Fits the phase encoder.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on.
        n_thresholds : int, default 5
            Thresholds per column.
        include_original : bool, default False
            Also output the input columns (named ph_orig_f<i>).
        """
        inputs = call_inputs()
        transformer = tarnel_class("phase", "PhaseEncoder")(n_thresholds=n_thresholds, include_original=include_original)
        fit_step(self, transformer, features, dataset)
        return step_result(self, inputs)
