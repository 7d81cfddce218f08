"""Small pieces the diagnostic tests share."""

import numpy as np

from vantor.testsuite.utils.metric_utils import binary_target
from vantor.utils.constants import CLASSIFICATION, REGRESSION

_TASKS = (REGRESSION, CLASSIFICATION)


def check_task_type(task_type):
    """Refuse a task type other than regression or classification, naming both."""
    if task_type not in _TASKS:
        raise ValueError(f"Invalid task type {task_type!r}; expected one of {list(_TASKS)}.")


def default_metric(test, metric):
    """The task's default metric when `metric` is none; none stays for an unknown task."""
    if metric is not None:
        return metric
    task_type = test.dataset.task_type
    if task_type == REGRESSION:
        return test.REGRESSION_METRIC_DEFAULT
    if task_type == CLASSIFICATION:
        return test.CLASSIFICATION_METRIC_DEFAULT
    return None


def data_info(dataset, sample_idx1, sample_idx2, name1):
    """The keyword arguments of the data set's drift test for one group of rows and the rest."""
    return {
        "dataset1": dataset,
        "dataset2": dataset,
        "sample_idx1": [int(i) for i in sample_idx1],
        "sample_idx2": [int(i) for i in sample_idx2],
        "name1": name1,
        "name2": "Remaining",
    }


def weights_at(sample_weight, rows):
    """The weights of the given rows, or none when there are no weights."""
    return None if sample_weight is None else np.asarray(sample_weight)[rows]


def descending(values):
    """Positions from the largest value to the smallest (NaN first): an ascending sort reversed."""
    return np.argsort(np.asarray(values, dtype=float))[::-1]


def coded_target(test, values):
    """A target (or predicted labels) as the tests compute with it, one-dimensional: for a
    classifier, 0 and 1 against the model's classes (`binary_target`), so text labels work."""
    if test.dataset.task_type == CLASSIFICATION:
        return binary_target(test.model, values)
    return np.ravel(values)
