"""Feature-engineering step reading rows as time series: velocity, acceleration, speed, energy
and persistence."""

from ._step import fit_step, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


@step_class("data_fe_kinematics")
class FEKinematics:
    """Kinematic summaries of the chosen columns read as T time steps of d values."""

    def run(self, features=None, dataset="main", n_timesteps=None, n_features_per_step=None):
        """Fits the kinematics transformer.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns, read time step by time step; None takes every active numerical column
            without a role.
        dataset : str, default "main"
            Split the transformer is fitted on.
        n_timesteps, n_features_per_step : int, optional
            T and d; what is not given follows from the number of inputs.
        """
        inputs = call_inputs()
        transformer = tarnel_class("kinematics", "KinematicsTransformer")(
            n_timesteps=n_timesteps, n_features_per_step=n_features_per_step
        )
        fit_step(self, transformer, features, dataset)
        return step_result(self, inputs)
