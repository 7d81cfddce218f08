"""Helpers shared by the importance views: bar order and the local explanation title."""

import numpy as np
import pandas as pd

from vantor.utils.results import ValidationResult


def ascending_magnitude(values):
    """Positions that sort `values` by absolute value, smallest first (the largest bar on top)."""
    return np.argsort(np.abs(np.asarray(values, dtype=float)))


def local_title(prediction, target):
    """"Predicted: <prediction> | Actual: <target>": numbers to four decimals, a text label as it is."""
    target = np.asarray(target).item()
    shown = "%0.4f" % target if isinstance(target, (int, float)) and not isinstance(target, bool) else str(target)
    return "Predicted: %0.4f | Actual: %s" % (np.asarray(prediction).item(), shown)


def view_result(host, key, inputs, value, options, table=None):
    """The result of a view of `host`'s model on `host`'s data set; the table defaults to `value`."""
    return ValidationResult(
        key=key,
        data=host.dataset.name,
        model=host.model.name,
        inputs=inputs,
        value=value,
        table=pd.DataFrame(value) if table is None else table,
        options=options,
    )
