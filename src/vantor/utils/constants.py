"""Names shared across vantor: task types, feature types, metrics and registry tags."""

REGRESSION = "Regression"
CLASSIFICATION = "Classification"

NUMERICAL = "numerical"
CATEGORICAL = "categorical"
MIXED = "mixed"
DATE = "date"

REGRESSION_METRICS = ["MSE", "MAE", "R2"]
CLASSIFICATION_METRICS = ["AUC", "ACC", "F1", "LogLoss", "Precision", "Recall", "Brier"]
REGRESSION_METRIC_DEFAULT = "MSE"
CLASSIFICATION_METRIC_DEFAULT = "AUC"

# Values of the registered-model tag ``artifact_type`` (data sets, models) and of the
# experiment tag ``type`` (test suites) in the tracking store.
VANTOR_DATASET_TAG = "vantor_dataset"
VANTOR_MODEL_TAG = "vantor_model"
VANTOR_TEST_TAG = "vantor_test"
VANTOR_PIPELINE_TAG = "vantor_pipeline"
