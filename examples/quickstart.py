"""The road of one request: load a built-in data set, split it, fit a small XGBoost classifier, run
the test suite's accuracy table and permutation feature importance, register the accuracy table in
the tracking store, and save the charts of both results as HTML pages."""

import os
import sys

import vantor
from vantor.models import VtXGBClassifier


def road(folder):
    """Run the road and save its charts in `folder`; returns the data set, model, suite and results."""
    ds = vantor.DataSet()
    ds.load("TaiwanCredit")
    ds.set_target("FlagDefault")
    ds.set_random_split()
    X, y, _ = ds.get_X_y_data("train")
    model = VtXGBClassifier(max_depth=2)
    model.fit(X, y.ravel())
    ts = vantor.TestSuite(ds, model)
    accuracy = ts.diagnose_accuracy_table()
    pfi = ts.explain_pfi()
    ts.register("accuracy_table", accuracy)
    os.makedirs(folder, exist_ok=True)
    accuracy.plot_save(file_name=folder + "/accuracy", format="html")
    pfi.plot_save(file_name=folder + "/pfi", format="html")
    return {"dataset": ds, "model": model, "suite": ts, "accuracy": accuracy, "pfi": pfi}


def main(folder=os.path.join("out", "road")):
    print(f"vantor {vantor.__version__}")
    done = road(folder)
    ds = done["dataset"]
    print(f"\n{ds.name}: {ds.shape[0]} rows, target {ds.target_feature_name} ({ds.task_type})")
    print("\naccuracy table:")
    print(done["accuracy"].table.to_string())
    print("\npermutation feature importance (top 5):")
    print(done["pfi"].table.sort_values("Importance", ascending=False).head(5).to_string(index=False))
    print("\nregistered tests:")
    print(done["suite"].list_registered_tests()[["Name", "Start Time"]].to_string(index=False))
    pages = sorted(name for name in os.listdir(folder) if name.endswith(".html"))
    print(f"\n{len(pages)} charts saved as HTML pages in {os.path.abspath(folder)}:")
    for name in pages:
        print(f"  {name}")


if __name__ == "__main__":
    main(*sys.argv[1:])
