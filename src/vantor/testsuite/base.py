"""The root class of every test object."""

from vantor.utils.constants import (
    CLASSIFICATION_METRIC_DEFAULT,
    CLASSIFICATION_METRICS,
    REGRESSION_METRIC_DEFAULT,
    REGRESSION_METRICS,
)


class TestBase:
    """A data set paired with a model (or a list of models), and the key of the result.

    Parameters
    ----------
    dataset : DataSet
        The data set the test reads; stored as given.
    model : model or list of models
        The model under test, or the models a comparison compares; stored as given.

    Attributes
    ----------
    key : str or None
        The name under which the test's result is reported; set by the subclass.
    name : str or None
        A display title; set by the subclasses that have one.
    """

    # Not a pytest test class, whatever its name says.
    __test__ = False

    REGRESSION_METRIC_DEFAULT = REGRESSION_METRIC_DEFAULT
    CLASSIFICATION_METRIC_DEFAULT = CLASSIFICATION_METRIC_DEFAULT
    REGRESSION_METRICS = REGRESSION_METRICS
    CLASSIFICATION_METRICS = CLASSIFICATION_METRICS

    def __init__(self, dataset, model):
        self.__dataset = dataset
        self.__model = model
        self.key = None
        self.name = None

    @property
    def dataset(self):
        """The data set, as passed to the constructor."""
        return self.__dataset

    @property
    def model(self):
        """The model or list of models, as passed to the constructor."""
        return self.__model
