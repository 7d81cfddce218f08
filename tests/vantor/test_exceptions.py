import inspect
from importlib.metadata import version

import pytest

import vantor
from vantor import exceptions
from vantor._version import __version__
from vantor.utils import constants as c


def test_version_is_shared_by_the_package_and_its_distribution():
    assert vantor.__version__ == __version__ == version("vantor")


def test_metric_lists_lead_with_their_defaults():
    assert c.REGRESSION_METRICS == ["MSE", "MAE", "R2"]
    assert c.CLASSIFICATION_METRICS == ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
    assert c.REGRESSION_METRICS[0] == c.REGRESSION_METRIC_DEFAULT
    assert c.CLASSIFICATION_METRICS[0] == c.CLASSIFICATION_METRIC_DEFAULT
    assert "regression" != c.REGRESSION


def test_every_exception_derives_directly_from_the_root():
    classes = [obj for _, obj in inspect.getmembers(exceptions, inspect.isclass)]
    assert exceptions.VantorError in classes
    for cls in classes:
        if cls is not exceptions.VantorError:
            assert cls.__bases__ == (exceptions.VantorError,), cls
    assert exceptions.VantorError.__bases__ == (Exception,)


def test_exception_text_is_exactly_the_message():
    with pytest.raises(exceptions.VantorError) as info:
        raise exceptions.EmptyDataset("no data set")
    assert str(info.value) == "no data set"
    assert str(exceptions.EmptyModel()) == ""
