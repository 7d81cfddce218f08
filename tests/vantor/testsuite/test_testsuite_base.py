import pytest

from vantor.testsuite.base import TestBase
from vantor.utils import constants


def test_stores_the_very_objects_given():
    ds, models = object(), [object(), object()]
    by_position = TestBase(ds, models[0])
    by_keyword = TestBase(dataset=ds, model=models)
    assert by_position.dataset is ds and by_position.model is models[0]
    assert by_keyword.model is models
    assert (by_position.key, by_position.name) == (None, None)
    assert TestBase(None, None).dataset is None


@pytest.mark.parametrize("attribute", ["dataset", "model"])
def test_data_set_and_model_cannot_be_replaced(attribute):
    ds = object()
    test = TestBase(ds, ds)
    with pytest.raises(AttributeError):
        setattr(test, attribute, object())
    with pytest.raises(AttributeError):
        delattr(test, attribute)
    assert getattr(test, attribute) is ds


def test_metric_names_are_the_shared_constants():
    assert TestBase.CLASSIFICATION_METRICS is constants.CLASSIFICATION_METRICS
    assert TestBase.REGRESSION_METRICS is constants.REGRESSION_METRICS
    assert (TestBase.REGRESSION_METRIC_DEFAULT, TestBase.CLASSIFICATION_METRIC_DEFAULT) == ("MSE", "AUC")
    assert not hasattr(TestBase(None, None), "run")


def test_subclass_picks_its_default_metric_from_the_task():
    class Accuracy(TestBase):
        def __init__(self, dataset, model):
            super().__init__(dataset=dataset, model=model)
            self.key = "diagnose_accuracy_table"

        def default_metric(self):
            if self.dataset.task_type == constants.REGRESSION:
                return self.REGRESSION_METRIC_DEFAULT
            return self.CLASSIFICATION_METRIC_DEFAULT

    class StandIn:
        def __init__(self, task_type):
            self.task_type = task_type

    assert Accuracy(StandIn(constants.REGRESSION), None).default_metric() == "MSE"
    assert Accuracy(StandIn(constants.CLASSIFICATION), None).default_metric() == "AUC"
