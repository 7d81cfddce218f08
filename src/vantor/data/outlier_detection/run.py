"""The run protocol the outlier detectors share: score a split's rows and split them at the cut-off."""

import numpy as np
import pandas as pd

from vantor.data.utils.preprocess import preprocess_data
from vantor.data.utils.splits import active_positions, split_arrays
from vantor.utils.results import ValidationResult


def run_detection(detector, inputs, fit):
    """Score the split's rows with the decision function ``fit`` builds and split them at the cut-off.

    ``fit(scaled_X, transform)`` fits the detector's models on the preprocessed rows and returns
    its decision function; the split's rows are scored through that function, as new rows are.
    """
    data_set = detector.dataset
    X, _, _ = split_arrays(data_set, inputs["dataset"])
    scaled_X, transform = preprocess_data(X, feature_types=data_set.feature_types)
    func = fit(scaled_X, transform)
    outlier_scores = func(X)
    cutoff = np.quantile(outlier_scores, inputs["threshold"])
    is_outlier = outlier_scores > cutoff
    # Rows labelled as `set_inactive_samples` takes them for the split, so that the outliers'
    # labels can be made inactive as they are.
    positions, _ = active_positions(data_set, inputs["dataset"])
    frame = pd.DataFrame(X, columns=list(data_set.feature_names), index=positions)
    table = {"outliers": frame[is_outlier], "non-outliers": frame[~is_outlier]}
    return ValidationResult(key=detector.key, data=data_set.name, inputs=inputs, table=table, func=func,
                            options=_score_chart(outlier_scores, cutoff))


def _score_chart(outlier_scores, cutoff):
    # The charting package loads with the first chart drawn, not with the module.
    import lumeplot

    figure = lumeplot.histplot(outlier_scores)
    figure.set_xaxis(axis_name="Outlier Scores")
    figure.set_yaxis(axis_name="Counts")
    figure.add_vline(cutoff, line_type="dashed", color="red")
    figure.set_title("Score Distribution")
    figure.set_tooltip(precision=4)
    figure.yAxis[0].axisLine = {"show": False}
    return figure.render()
