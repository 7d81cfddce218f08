"""Helpers shared by the importance views: bar order and the local explanation title."""

import numpy as np
import pandas as pd

from vantor.utils.results import ValidationResult


def ascending_magnitude(values):
    """Positions that sort `values` by absolute value, smallest first (the largest bar on top)."""
    return np.argsort(np.abs(np.asarray(values, dtype=float)))


# A gap between the bars' sum and the output below this share of the output (at least 1) is the
# rounding of the output (a float32 probability turned into log-odds), not a part left out.
_UNEXPLAINED = 1e-4


def local_title(prediction, target, scale=None):
    """"Predicted: <prediction> | Actual: <target>": numbers to four decimals, a text label as it
    is; ``scale`` (text) is appended after " | " where the bars add up to other than the prediction."""
    target = np.asarray(target).item()
    shown = "%0.4f" % target if isinstance(target, (int, float)) and not isinstance(target, bool) else str(target)
    title = "Predicted: %0.4f | Actual: %s" % (np.asarray(prediction).item(), shown)
    return title if scale is None else f"{title} | {scale}"


def scale_note(scale, output, calibrated=False):
    """The title's words on what a classifier's bars add up to: its probability, or its
    log-odds and their value; a calibrated model's bars explain its score before calibration."""
    if scale == "probability":
        note = "Bars add up to the probability" + (" %0.4f" % output if calibrated else "")
    else:
        note = f"Bars add up to the {scale} %0.4f" % output
    return note + (" before calibration" if calibrated else "")


def unexplained(output, total):
    """The part of ``output`` that bars summing to ``total`` leave out; 0.0 within rounding."""
    gap = float(output) - float(total)
    return gap if abs(gap) > _UNEXPLAINED * max(1.0, abs(float(output))) else 0.0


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
