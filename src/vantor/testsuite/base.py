"""The root class of every test object."""

from vantor.utils.constants import (
    CLASSIFICATION,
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
        if getattr(dataset, "task_type", None) == CLASSIFICATION:
            _refuse_many_classes(model)

    @property
    def dataset(self):
        """The data set, as passed to the constructor."""
        return self.__dataset

    @property
    def model(self):
        """The model or list of models, as passed to the constructor."""
        return self.__model


def _refuse_many_classes(model):
    """A classifier of more than two classes is refused before any work, naming its classes."""
    from vantor.testsuite.utils.metric_utils import check_two_classes

    for one in model if isinstance(model, (list, tuple)) else [model]:
        classes = getattr(one, "classes_", None)
        if classes is not None and getattr(classes, "ndim", 1) == 1:
            check_two_classes(classes, "model %r" % getattr(one, "name", type(one).__name__))
