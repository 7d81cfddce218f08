"""The run protocol the outlier detectors share: score a split's rows and split them at the cut-off."""

import numpy as np
import pandas as pd

from vantor.data.utils.preprocess import preprocess_data
from vantor.data.utils.splits import active_positions, split_arrays
from vantor.utils.results import ValidationResult


def run_detection(detector, inputs, fit):
    """Score the split's rows with the scores ``fit`` gives and split them at the cut-off.

    ``fit(scaled_X)`` fits the detector's models on the preprocessed rows and returns
    ``(score, scores)``: ``score`` gives the outlier scores of preprocessed rows, ``scores`` are
    those of ``scaled_X``. The split's rows are preprocessed once: the fitted transform gives new
    rows the very values it gave them, so the result's decision function, the transform then
    ``score``, gives them the scores of the table.
    """
    data_set = detector.dataset
    X, _, _ = split_arrays(data_set, inputs["dataset"])
    scaled_X, transform = preprocess_data(X, feature_types=data_set.feature_types)
    score, outlier_scores = fit(scaled_X)
    del scaled_X  # the fitted rows are not held while the tables are built
    cutoff = np.quantile(outlier_scores, inputs["threshold"])
    is_outlier = outlier_scores > cutoff
    # Rows labelled as `set_inactive_samples` takes them for the split, so that the outliers'
    # labels can be made inactive as they are. The tables are taken from the split's read-only
    # rows as they are (the frame is never handed out).
    positions, _ = active_positions(data_set, inputs["dataset"])
    frame = pd.DataFrame(X, columns=list(data_set.feature_names), index=positions, copy=False)
    table = {"outliers": frame[is_outlier], "non-outliers": frame[~is_outlier]}
    return ValidationResult(key=detector.key, data=data_set.name, inputs=inputs, table=table,
                            func=_decision_function(transform, score), options=_score_chart(outlier_scores, cutoff))


def _decision_function(transform, score):
    def func(data):
        return score(transform(data))

    return func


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
