"""Small pieces the diagnostic tests share."""

import numpy as np

from vantor.utils.metrics import binary_target, two_classes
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


def _whole_numbers(positions):
    """Row positions as a list of Python ints, converted in one step rather than one by one; a
    list (of Python ints, such as `shared_positions` makes) is taken as it is."""
    if type(positions) is list:
        return positions
    return np.asarray(positions, dtype=np.int64).ravel().tolist()


def shared_positions(positions):
    """`take(rows)`: the positions at `rows` as a list of Python ints, every list taken sharing
    one int object per position. A result that lists a split's rows again and again (once per
    fraction, or once in all and once by group) then holds each row's int once and a pointer
    to it in each list, not an int of its own in each."""
    ints = np.empty(len(positions), dtype=object)
    ints[:] = np.asarray(positions, dtype=np.int64).ravel().tolist()
    return lambda rows: ints[rows].tolist()


def data_info(dataset, sample_idx1, sample_idx2, name1):
    """The keyword arguments of the data set's drift test for one group of rows and the rest."""
    return {
        "dataset1": dataset,
        "dataset2": dataset,
        "sample_idx1": _whole_numbers(sample_idx1),
        "sample_idx2": _whole_numbers(sample_idx2),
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


def favourable_code(test, favorable_label):
    """The code (0 or 1) of the favourable outcome that the fairness measures take.

    For a classifier the label is one of the model's `classes_` or its code, 0 for
    ``classes_[0]`` and 1 for ``classes_[1]``; a class label wins over a code that equals it.
    For regression 0 means smaller predictions are favourable and any other value larger ones.

    Raises
    ------
    ValueError
        For a classifier and a label that is neither one of its classes nor 0 or 1, naming the classes.
    """
    if test.dataset.task_type != CLASSIFICATION:
        return 0 if _is_code(favorable_label, 0) else 1
    models = test.model if isinstance(test.model, (list, tuple)) else [test.model]
    for model in models:
        classes = two_classes(model)
        if classes is None:
            continue
        for code, label in enumerate(classes):
            if _same_label(favorable_label, label):
                return code
    for code in (0, 1):
        if _is_code(favorable_label, code):
            return code
    raise ValueError(f"Expected favorable_label among the model's classes {_class_list(models)} or their codes "
                     f"0 and 1, got {favorable_label!r}.")


def _class_list(models):
    for model in models:
        classes = two_classes(model)
        if classes is not None:
            return np.asarray(classes).tolist()
    return [0, 1]


def _is_code(value, code):
    return isinstance(value, (int, float, np.integer, np.floating)) and not isinstance(value, bool) and value == code


def _same_label(value, label):
    if isinstance(label, (str, np.str_)) or isinstance(value, (str, np.str_)):
        return isinstance(value, (str, np.str_)) and isinstance(label, (str, np.str_)) and str(value) == str(label)
    if isinstance(value, (bool, np.bool_)) != isinstance(label, (bool, np.bool_)):
        return False
    try:
        return bool(value == label)
    except (TypeError, ValueError):
        return False
