"""The road of one request, as far as it is built: open the tracking store and list it, load a
built-in data set, split it and save the summary chart of its drift between the splits, then draw
a few charts to HTML files."""

import logging
import os

import mlflow
import numpy as np

import lumeplot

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
    save_charts(os.path.join("out", "charts"))


def save_charts(folder):
    """Draw a few charts and save each as an HTML page in `folder`."""
    rng = np.random.default_rng(0)
    x, y = rng.normal(size=(2, 300))
    groups = np.where(x + y > 0, "upper", "lower")
    charts = {
        "scatter": lumeplot.scatterplot(x, y, label=groups, smoother_order=1),
        "bars": lumeplot.barplot(["a", "b", "c", "a"], [3, 1, 2, 2], label=["p", "p", "p", "q"]),
        "density": lumeplot.kdeplot(x, label=groups, mean=True),
        "heatmap": lumeplot.heatmap(np.corrcoef(rng.normal(size=(5, 40))), show_label=True),
        "boxes": lumeplot.boxplot(np.repeat([1, 2, 3], 100), y, orient="vertical"),
    }
    os.makedirs(folder, exist_ok=True)
    for name, figure in charts.items():
        lumeplot.lumeplot_save(figure.render(), file_name=f"{folder}/{name}", format="html")
    print(f"\n{len(charts)} charts saved as HTML pages in {os.path.abspath(folder)}:")
    for name in charts:
        print(f"  {name}.html")


if __name__ == "__main__":
    main()
