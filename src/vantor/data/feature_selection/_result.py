"""The importance form of the selection result, shared by the correlation and the
permutation-importance selections."""

import numpy as np
import pandas as pd

from vantor.utils.results import ValidationResult


def selection_step(key):
    """Class decorator giving a selection step (steps have no base class) its constructor, which
    binds the data set the selection runs on and sets the result key."""

    def decorate(cls):
        def __init__(self, dataset):
            self.dataset = dataset
            self.key = key

        cls.__init__ = __init__
        return cls

    return decorate


def importance_result(step, inputs, importances, threshold, label):
    """The selection result for one importance per feature of the data set's ``feature_names``.

    A feature is selected when its importance is strictly above ``threshold`` (NaN never is);
    the table is sorted by importance, largest first and NaN last, keeping the features'
    positions as row labels; the chart draws the bars in ascending order with the threshold.
    """
    # The charting package loads with the first chart: loading a data set draws none.
    import lumeplot

    names = list(step.dataset.feature_names)
    importances = np.asarray(importances, dtype=np.float64)
    selected = importances > threshold
    table = pd.DataFrame({"Name": names, "Importance": importances, "Selected": selected})
    table = table.sort_values("Importance", ascending=False, na_position="last", kind="stable")
    figure = lumeplot.barplot(x=table["Name"].to_numpy()[::-1], y=table["Importance"].to_numpy()[::-1],
                              orient="horizontal")
    figure.add_vline(threshold, line_type="dashed", color="red")
    figure.set_tooltip(precision=4)
    figure.set_title("Feature Selection (" + label + ")")
    return ValidationResult(
        key=step.key, data=step.dataset.name, inputs=inputs,
        value={"selected": [name for name, keep in zip(names, selected) if keep]},
        table=table, options=figure.render(),
    )
