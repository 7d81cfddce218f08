"""The road of one request, as far as it is built: open the tracking store and list it."""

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


if __name__ == "__main__":
    main()
