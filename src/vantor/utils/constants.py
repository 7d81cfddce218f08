"""Names shared across vantor: task types, feature types, metrics and registry tags."""

from typing import NamedTuple

REGRESSION = "Regression"
CLASSIFICATION = "Classification"

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
MIXED = "mixed"
DATE = "date"



class Metric(NamedTuple):
    """What the toolkit knows of one metric; every table of metrics is built from these."""

    task: str
    # The metric function's name in `sklearn.metrics`.
    function: str
    higher_is_better: bool
    # Scores the positive-class probability rather than predicted labels or values.
    needs_proba: bool
    # The suite's scorer passes the labels 0 and 1, so a sample holding one class still scores.
    both_labels: bool = False

    @property
    def sign(self):
        """+1 where a larger value is better, -1 where a smaller one is."""
        return 1 if self.higher_is_better else -1


# The one registry of metric names, in the order every table of them keeps: the suite's
# scorers, the tuners' scikit-learn scorers and the metric lists below.
METRICS = {
    "MSE": Metric(REGRESSION, "mean_squared_error", False, False),
    "MAE": Metric(REGRESSION, "mean_absolute_error", False, False),
    "R2": Metric(REGRESSION, "r2_score", True, False),
    "ACC": Metric(CLASSIFICATION, "accuracy_score", True, False),
    "AUC": Metric(CLASSIFICATION, "roc_auc_score", True, True),
    "F1": Metric(CLASSIFICATION, "f1_score", True, False),
    "LogLoss": Metric(CLASSIFICATION, "log_loss", False, True, both_labels=True),
    "Precision": Metric(CLASSIFICATION, "precision_score", True, False),
    "Recall": Metric(CLASSIFICATION, "recall_score", True, False),
    "Brier": Metric(CLASSIFICATION, "brier_score_loss", False, True),
}
REGRESSION_METRIC_DEFAULT = "MSE"
CLASSIFICATION_METRIC_DEFAULT = "AUC"


def _task_metrics(task, default):
    """The task's metric names, its default first, the rest in the registry's order."""
    return [default] + [name for name, metric in METRICS.items() if metric.task == task and name != default]


REGRESSION_METRICS = _task_metrics(REGRESSION, REGRESSION_METRIC_DEFAULT)
CLASSIFICATION_METRICS = _task_metrics(CLASSIFICATION, CLASSIFICATION_METRIC_DEFAULT)

# Values of the registered-model tag ``artifact_type`` (data sets, models) and of the
# experiment tag ``type`` (test suites) in the tracking store.
VANTOR_DATASET_TAG = "vantor_dataset"
VANTOR_MODEL_TAG = "vantor_model"
VANTOR_TEST_TAG = "vantor_test"
VANTOR_PIPELINE_TAG = "vantor_pipeline"


# Cells of X per thread a fit or read of scikit-learn's histogram boosters is worth: on OpenMP
# threads that sleep while they wait, they fit fastest on one thread below 2 million cells.
HISTOGRAM_CELLS_PER_THREAD = 2_000_000
