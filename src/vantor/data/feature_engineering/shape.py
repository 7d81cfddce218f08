"""Feature-engineering steps of shape: the grade ratio of each row and its distances to the
contexts (classes or quantile bins) of the target."""

from ._step import fit_step, step_class, step_result, tarnel_class
from vantor.utils.helper import call_inputs


@step_class("data_fe_grade_ratio")
class FEGradeRatio:
    """One column "grade_ratio": three-way over pairwise energy of the whitened row."""

    def run(self, features=None, dataset="main", max_triplets=50, regularization=1e-08):
        """Fits the grade-ratio transformer.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on.
        max_triplets : int, default 50
            Most column triplets in the three-way energy.
        regularization : float, default 1e-8
            Regularization of the whitening.
        """
        inputs = call_inputs()
        transformer = tarnel_class("shape", "GradeRatioShape")(max_triplets=max_triplets, regularization=regularization)
        fit_step(self, transformer, features, dataset)
        return step_result(self, inputs)


@step_class("data_fe_multi_grade_shape")
class FEMultiGradeShape:
    """Distances of every row to each context of the target, per grade (supervised)."""

    def run(self, features=None, dataset="main", grades=None, n_bins=5, regularization=1e-08):
        """Fits the multi-grade shape transformer on the chosen columns and the target.

        Parameters
        ----------
        features : str or tuple of str, optional
            Input columns; None takes every active numerical column without a role.
        dataset : str, default "main"
            Split the transformer is fitted on. It reads the target: on a split data set "main"
            fits on the active train rows and "test" is refused, so that no test row's target
            reaches the new columns.
        grades : list of int, optional
            Grades among 2 (Mahalanobis), 3 (skewness) and 4 (kurtosis); None means [2].
        n_bins : int, default 5
            Quantile bins of a target that is no class label.
        regularization : float, default 1e-8
            Added to each context's covariance diagonal.
        """
        inputs = call_inputs()
        shape_class = tarnel_class("shape", "MultiGradeShape")
        transformer = shape_class(grades=[2] if grades is None else grades, n_bins=n_bins, regularization=regularization)
        fit_step(self, transformer, features, dataset, supervised=True)
        return step_result(self, inputs)
