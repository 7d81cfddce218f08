"""The road of one request, as far as it is built: open the tracking store and list it, then
load a built-in data set, split it and save the summary chart of its drift between the splits."""

import logging

import mlflow

import vantor
from vantor.utils.mlflow import get_mlflow_config
from vantor.utils.registry import list_registered_data_, list_registered_models_


def main():
    logging.getLogger("mlflow").setLevel(logging.WARNING)
    print(f"vantor {vantor.__version__}")
    home, tracking_uri, artifact_folder = get_mlflow_config()
    mlflow.set_tracking_uri(tracking_uri)
    client = mlflow.MlflowClient()
    print(f"tracking store: {tracking_uri}")
    print(f"artifact folder: {artifact_folder}")
    print("\nregistered data sets:")
    print(list_registered_data_(client).to_string(index=False))
    print("\nregistered models:")
    print(list_registered_models_(client).to_string(index=False))

    ds = vantor.DataSet()
    ds.load("TaiwanCredit")
    ds.set_random_split()
    print(f"\n{ds.name}: {ds.shape[0]} rows, target {ds.target_feature_name} ({ds.task_type})")
    drift = ds.data_drift_test(distance_metric="KS")
    print("largest train/test drift (KS):")
    print(drift.table.head(5).to_string())
    drift.plot_save(name="summary", file_name="out/data_drift", format="html")
    print("drift summary chart saved under out/")


if __name__ == "__main__":
    main()
