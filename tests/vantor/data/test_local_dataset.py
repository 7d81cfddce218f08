import os
import pathlib
import sys

import dill
import numpy as np
import pandas as pd
import pytest

import vantor
from vantor.data.local_dataset import LocalDataSet
from vantor.exceptions import InvalidArgument


@pytest.fixture(scope="module", autouse=True)
def store(tmp_path_factory):
    """One tracking store for the module (creating one costs seconds)."""
    with pytest.MonkeyPatch.context() as patch:
        patch.setenv("MLFLOW_HOME", str(tmp_path_factory.mktemp("store")))
        yield


@pytest.fixture
def ds():
    data_set = vantor.DataSet()
    rng = np.random.default_rng(0)
    data_set.load_dataframe(
        pd.DataFrame({"X1": rng.normal(size=20), "X2": rng.normal(size=20), "y": rng.normal(size=20)})
    )
    return data_set


class Recorder:
    """Stands in for a helper and records each call by operation name."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, operation):
        def record(**kwargs):
            self.calls.append((operation, kwargs))
            return "result of " + operation

        return record


def test_construction_binds_the_default_experiment(ds):
    assert vantor.DataSet is LocalDataSet and LocalDataSet.__doc__ is None
    assert ds.name == "dataset" and ds.experiment_name == "default"
    experiment = ds.mlflow_client.get_experiment(ds.experiment_id)
    assert experiment.name == "default" and experiment.tags["register_purpose"] == "True"
    assert vantor.DataSet().experiment_id == ds.experiment_id
    assert ds.plot == ds.eda_1d
    with pytest.raises(TypeError, match="sample_method"):
        ds.eda_2d("X1", "X2", sample_method="random")
    with pytest.raises(TypeError):
        ds.eda_1d()


OPERATIONS = [
    ("summary", (), "__explorer", "summary", {"dataset": "main"}),
    ("eda_1d", ("X1",), "__explorer", "eda_1d",
     {"feature": "X1", "dataset": "main", "plot_type": "density", "bins": 10, "sample_size": None, "random_state": 0}),
    ("eda_2d", ("X1", "X2"), "__explorer", "eda_2d",
     {"feature_x": "X1", "feature_y": "X2", "feature_color": None, "dataset": "main", "sample_size": None,
      "smoother_order": None, "random_state": 0}),
    ("eda_3d", ("X1", "X2", "y"), "__explorer", "eda_3d",
     {"feature_x": "X1", "feature_y": "X2", "feature_z": "y", "feature_color": None, "dataset": "main",
      "sample_size": 1000, "random_state": 0}),
    ("eda_correlation", (), "__explorer", "eda_correlation",
     {"features": None, "dataset": "main", "method": "pearson", "sample_size": None, "random_state": 0}),
    ("eda_pca", (), "__explorer", "eda_pca",
     {"features": None, "n_components": None, "dataset": "main", "sample_size": None,
      "categorical_encoding": "ordinal", "random_state": 0}),
    ("eda_umap", (), "__explorer", "eda_umap",
     {"features": None, "n_neighbors": 15, "n_components": 2, "metric": "euclidean", "dataset": "main",
      "sample_size": None, "categorical_encoding": "ordinal", "random_state": 0}),
    ("feature_select_corr", ("test",), "__feature_selection", "feature_select_corr",
     {"dataset": "test", "method": "pearson", "threshold": 0.2, "random_state": 0}),
    ("feature_select_xgbpfi", (), "__feature_selection", "feature_select_xgbpfi",
     {"dataset": "train", "n_repeats": 10, "threshold": 0.1, "random_state": 0}),
    ("feature_select_rcit", (), "__feature_selection", "feature_select_rcit",
     {"dataset": "train", "threshold": 1e-6, "n_fourier": 25, "n_fourier2": 5, "n_forwards": 2, "random_state": 0}),
    ("detect_outlier_pca", (), "__outlier_detection", "detect_outlier_pca",
     {"dataset": "main", "threshold": 0.99, "cumulative_variance_threshold": 0.9, "method": "mahalanobis",
      "sparse_pca": False, "alpha": 1.0, "random_state": 0}),
    ("detect_outlier_isolation_forest", (), "__outlier_detection", "detect_outlier_isolation_forest",
     {"dataset": "main", "threshold": 0.99, "n_estimators": 100, "random_state": 0}),
    ("detect_outlier_cblof", (), "__outlier_detection", "detect_outlier_cblof",
     {"dataset": "main", "threshold": 0.99, "method": "kmeans", "n_clusters": 10, "cluster_threshold": 0.1,
      "use_weights": False, "random_state": 0}),
    ("subsample_random", (), "__subsampling", "subsample_random",
     {"dataset": "main", "sample_size": 0.2, "shuffle": True, "stratify": None, "random_state": 0}),
    ("data_drift_test", (), "__data_testing", "run",
     {"dataset1": "train", "dataset2": "test", "sample_idx1": None, "sample_idx2": None, "name1": None,
      "name2": None, "distance_metric": "PSI", "psi_method": "uniform", "psi_bins": 10}),
]


@pytest.mark.parametrize("operation, args, member, forwarded, kwargs", OPERATIONS, ids=[o[0] for o in OPERATIONS])
def test_analyses_forward_every_declared_argument_by_name(ds, operation, args, member, forwarded, kwargs):
    recorder = Recorder()
    setattr(ds, "_LocalDataSet" + member, recorder)
    assert getattr(ds, operation)(*args) == "result of " + forwarded
    assert recorder.calls == [(forwarded, kwargs)]
    assert list(recorder.calls[0][1]) == list(kwargs)


HELP_TEXTS = [
    ("summary", "exploration.base", "DataSummary"), ("eda_1d", "exploration.base", "EDA1D"),
    ("eda_2d", "exploration.base", "EDA2D"), ("eda_3d", "exploration.base", "EDA3D"),
    ("eda_correlation", "exploration.base", "EDACorrelation"), ("eda_pca", "exploration.base", "EDAPCA"),
    ("eda_umap", "exploration.base", "EDAUMAP"),
    ("impute_missing", "preprocessing.imputataion", "DataImputation"),
    ("scale_numerical", "preprocessing.scaling", "NumericalScaling"),
    ("bin_numerical", "preprocessing.binning", "NumericalBinning"),
    ("encode_categorical", "preprocessing.encoding", "CategoricalEncoding"),
    ("fe_bivector", "feature_engineering.bivector", "FEBivector"),
    ("fe_wedge_bivector", "feature_engineering.bivector", "FEWedgeBivector"),
    ("fe_whitening", "feature_engineering.rotation", "FEWhitening"),
    ("fe_shear", "feature_engineering.rotation", "FEShear"),
    ("fe_grade_ratio", "feature_engineering.shape", "FEGradeRatio"),
    ("fe_multi_grade_shape", "feature_engineering.shape", "FEMultiGradeShape"),
    ("fe_density", "feature_engineering.row_geometry", "FEDensity"),
    ("fe_blade_spectrum", "feature_engineering.row_geometry", "FEBladeSpectrum"),
    ("fe_rf_proximity", "feature_engineering.tree_features", "FERFProximity"),
    ("fe_spectral_proximity", "feature_engineering.tree_features", "FESpectralProximity"),
    ("fe_direct_rs", "feature_engineering.tree_features", "FEDirectRS"),
    ("fe_phase_encoder", "feature_engineering.phase", "FEPhaseEncoder"),
    ("fe_kinematics", "feature_engineering.kinematics", "FEKinematics"),
    ("feature_select_corr", "feature_selection.corr", "FeatureSelectCORR"),
    ("feature_select_xgbpfi", "feature_selection.xgbpfi", "FeatureSelectXGBPFI"),
    ("feature_select_rcit", "feature_selection.rcit", "FeatureSelectRCIT"),
    ("detect_outlier_pca", "outlier_detection.pca", "ODPCA"),
    ("detect_outlier_isolation_forest", "outlier_detection.isolation_forest", "ODIsolationForest"),
    ("detect_outlier_cblof", "outlier_detection.cblof", "ODCBLOF"),
    ("subsample_random", "subsampling.random", "SubsampleRandom"),
    ("data_drift_test", "data_tests.data_drift", "DataDriftTest"),
]


@pytest.mark.parametrize("operation, module, step", HELP_TEXTS, ids=[h[0] for h in HELP_TEXTS])
def test_help_texts_come_from_the_steps(operation, module, step):
    import importlib

    run = getattr(importlib.import_module("vantor.data." + module), step).run
    assert run.__doc__ and getattr(LocalDataSet, operation).__doc__ == run.__doc__


def test_queues_with_nothing_queued(ds):
    ds.set_random_split()
    ds.set_raw_extra_data("oot", ds.raw_data.iloc[:3])
    meta, data = ds.meta_info, ds._data
    ds.preprocess()
    ds.engineer_features()
    assert ds._data is data and ds.meta_info.to_dict() == meta.to_dict()
    assert ds._extra_data["oot"] is ds._raw_extra_data["oot"]
    status = ds.get_preprocessor().get_status()
    assert status["pending_steps"] == [] and status["executed_steps"] == []
    assert status["raw_meta_info"].to_dict() == meta.to_dict()
    ds.set_target("X1")
    ds.reset_preprocess()
    assert ds.target_feature_name == "y" and ds._data is ds._raw_data  # the captured copy is back
    frame = pd.DataFrame({"X1": [1.0]}, index=[7])
    assert ds.transform(frame) is frame and ds.inverse_transform(frame) is frame
    assert ds.transform_features(frame) is frame
    ds.reset_feature_engineering()
    assert ds.get_feature_engineer().get_status()["executed_steps"] == []


def test_save_and_load_preprocessing(ds, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    run_id = ds._get_mlflow_run_id_()
    ds.preprocess()
    ds.save_preprocessing(None, run_id)
    assert (tmp_path / "dataset.pkl").is_file()
    assert "dataset.pkl" in [f.path for f in ds.mlflow_client.list_artifacts(run_id)]
    ds.save_preprocessing(pathlib.Path(tmp_path / "state"), run_id)
    with open(tmp_path / "state.pkl", "rb") as handle:
        assert set(dill.load(handle)) == {"raw_meta_info", "pending_steps", "executed_steps"}
    other = vantor.DataSet()
    other.load_preprocessing(str(tmp_path / "state.pkl"))
    assert other.get_preprocessor().get_status()["raw_meta_info"].all_feature_names == ["X1", "X2", "y"]
    assert other.data is None
    ds._set_name("../escape")
    with pytest.raises(InvalidArgument):
        ds.save_preprocessing(None, run_id)
    assert not os.path.exists(tmp_path.parent / "escape.pkl")


def test_register_and_load_through_the_data_set(ds):
    ds.set_random_split()
    ds.register(name="facade")
    version = ds.mlflow_client.search_model_versions("name='facade'")[0]
    folder = ds.mlflow_client.get_run(version.run_id).info.artifact_uri.replace("file://", "")
    assert sorted(os.listdir(folder)) == ["facade-columns.json", "facade-data.csv", "facade-raw-data.csv", "facade.json",
                                          "facade.pkl"]
    back = vantor.DataSet(experiment_name="other")
    back.load_registered_data("facade")
    pd.testing.assert_frame_equal(back.data, ds.data)
    assert back.raw_train_idx == ds.raw_train_idx and back.raw_test_idx == ds.raw_test_idx
    assert back.get_preprocessor().get_status()["raw_meta_info"] is None


def _package_calls(call):
    """The package's files whose functions `call()` calls, in call order (one entry a call)."""
    root = os.path.dirname(os.path.realpath(vantor.__file__)) + os.sep
    files = []

    def trace(frame, event, arg):
        if event == "call":
            path = os.path.realpath(frame.f_code.co_filename)
            if path.startswith(root):
                files.append(path[len(root):])

    before = sys.gettrace()
    sys.settrace(trace)
    try:
        call()
    finally:
        sys.settrace(before)
    return files


def test_a_registration_stays_within_a_few_modules():
    # Each step of a registration is read in the one function that lists them: a process's
    # second registration (the store opened, the modules loaded) calls into at most 13 of the
    # package's files (the interrupt hold around its store writes among them), passing from one
    # to another at most 83 times: the store's statements run through the store module, which
    # makes their waits for another process's lock in steps; the rows' identity, read for the
    # meta file and for the name the rows are filed under, lives in utils/state.py, where the fit
    # record reads it too; the version that stands notes the data set's state token there (what
    # holds each frame, read through the pandas adapter: six hops), so that the test results
    # made from it record the version; and a text column of pandas' str dtype (pandas 3's
    # default, or VANTOR_PANDAS3_SEMANTICS=1) is told from the string dtype in the pandas
    # adapter, two hops that an object column of pandas 2 does not take (81 there).
    rng = np.random.default_rng(1)
    data_set = vantor.DataSet(name="traced")
    data_set.load_dataframe(pd.DataFrame({"x": rng.normal(size=40), "segment": rng.choice(["u", "v"], 40),
                                          "count": rng.integers(0, 9, 40), "y": rng.normal(size=40)}))
    data_set.set_random_split()
    data_set.register()
    files = _package_calls(lambda: data_set.register(override=True))
    switches = sum(first != second for first, second in zip(files, files[1:]))
    assert len(set(files)) <= 13 and switches <= 83, (sorted(set(files)), switches)
    assert sorted(int(v.version) for v in data_set.mlflow_client.search_model_versions("name='traced'")) == [1, 2]


def test_drift_of_a_built_in_set():
    from scipy.stats import ks_2samp

    data_set = vantor.DataSet()
    data_set.load("SimuCredit")
    data_set.set_random_split()
    result = data_set.data_drift_test()
    assert result.key == "data_drift" and result.inputs["name1"] is None
    assert list(result.table.columns) == ["Distance_Scores"]
    assert result.table["Distance_Scores"].is_monotonic_decreasing
    assert result.get_figure_names()[0] == "summary" and ("density", "Status") in result.get_figure_names()
    ks = data_set.data_drift_test(distance_metric="KS").value["Distance_Scores"]
    expected = ks_2samp(data_set.train_x[:, 1], data_set.test_x[:, 1]).statistic
    assert ks["Balance"] == pytest.approx(expected)


def _houses(seed):
    rng = np.random.default_rng(seed)
    return pd.DataFrame({"lotsize": rng.gamma(2.0, 2000.0 * (seed + 1), 60), "rooms": rng.integers(1, 6, 60).astype(float),
                         "style": rng.choice(["a", "b", "c"], 60), "price": rng.normal(size=60)})


def _prepared(ds):
    ds.bin_numerical(features=("lotsize",), bins=5)
    ds.encode_categorical(features=("style",), method="onehot")
    ds.preprocess()
    ds.fe_whitening(features=("rooms",))
    ds.engineer_features()
    ds.bin_numerical(features=("rooms",), bins=2)  # queued, not run


LOADS = {
    "frame": lambda ds, frame, path: ds.load_dataframe(frame),
    "csv": lambda ds, frame, path: (frame.to_csv(path, index=False), ds.load_csv(path)),
    "train and test": lambda ds, frame, path: ds.load_dataframe_train_test(frame.iloc[:40], frame.iloc[40:]),
}


@pytest.mark.parametrize("load", list(LOADS))
def test_a_load_into_a_prepared_data_set_starts_it_afresh(load, tmp_path):
    ds = vantor.DataSet()
    ds.load_dataframe(_houses(0))
    _prepared(ds)
    new = _houses(1)
    LOADS[load](ds, new, tmp_path / "houses.csv")
    for queue in (ds.get_preprocessor(), ds.get_feature_engineer()):
        status = queue.get_status()
        assert status["pending_steps"] == [] and status["executed_steps"] == [] and status["raw_meta_info"] is None
    ds.preprocess()
    ds.engineer_features()
    pd.testing.assert_frame_equal(ds.data, new, check_exact=False)
    fresh = vantor.DataSet()
    LOADS[load](fresh, new, tmp_path / "fresh.csv")
    for data_set in (ds, fresh):
        data_set.encode_categorical(features=("style",), method="onehot")
        data_set.bin_numerical(features=("lotsize",), bins=5)
        data_set.preprocess()
    pd.testing.assert_frame_equal(ds.data, fresh.data)
    assert ds.meta_info.to_dict() == fresh.meta_info.to_dict()
