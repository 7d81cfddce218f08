"""The axis-label formatters that the dashboard hands to the charts of slicing results, run in node."""

import json
import shutil
import subprocess

import pytest

from vantor.dashboard.panels.fairness_panel import _LOWER_BOUND_LABEL
from vantor.dashboard.utils.weakness_slicing import midpoint_formatter

LABELS = ["[0.10, 0.50)", "[0.50, 0.90]", "(-inf, 0.10)", "(0.90, inf)", "Missing"]


@pytest.mark.parametrize("formatter, expected", [
    (_LOWER_BOUND_LABEL, ["0.10", "0.50", "-inf", "0.90", "Missing"]),
    (midpoint_formatter(), ["0.30", "0.70", "(-inf, 0.10)", "(0.90, inf)", "Missing"]),
])
def test_labels_that_are_no_finite_interval_stand_as_they_are(formatter, expected):
    node = shutil.which("node")
    if node is None:
        pytest.skip("node is not installed")
    script = "const f = new Function(%s, %s); console.log(JSON.stringify(%s.map((v, i) => f(v, i))));" % (
        json.dumps(formatter["arguments"]), json.dumps(formatter["body"]), json.dumps(LABELS))
    shown = subprocess.run([node, "-e", script], capture_output=True, text=True, check=True).stdout
    assert json.loads(shown) == expected
