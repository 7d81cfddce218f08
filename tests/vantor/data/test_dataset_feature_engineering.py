"""Feature engineering through the data set: queue, run, replay on new rows and reset."""

import numpy as np
import pandas as pd

from vantor.data.local_dataset import LocalDataSet


def test_engineering_road_through_the_data_set():
    rng = np.random.default_rng(0)
    frame = pd.DataFrame(rng.normal(size=(120, 4)), columns=["a", "b", "c", "y"])
    ds = LocalDataSet(name="fe")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_random_split()
    ds.fe_phase_encoder(features=["a", "b"], n_thresholds=3)
    assert ds.shape == (120, 4)  # queued only
    ds.engineer_features()
    new = [name for name in ds.feature_names if name not in ("a", "b", "c")]
    assert new and all(name.startswith("ph_") for name in new) and "y" not in new
    replayed = ds.transform_features(frame.iloc[:7])
    assert list(replayed.columns) == ds.all_feature_names and len(replayed) == 7
    assert np.allclose(replayed[new].to_numpy(dtype=float), ds.to_df()[new].iloc[:7].to_numpy(dtype=float))
    ds.reset_feature_engineering()
    assert ds.all_feature_names == ["a", "b", "c", "y"]


def test_reset_after_two_runs_gives_back_the_columns_from_before_the_first():
    rng = np.random.default_rng(1)
    ds = LocalDataSet(name="fe-twice")
    ds.load_dataframe(pd.DataFrame(rng.normal(size=(60, 4)), columns=["a", "b", "c", "y"]))
    ds.set_feature_type("c", "categorical")
    ds.fe_phase_encoder(features=["a"], n_thresholds=2)
    ds.engineer_features()
    ds.fe_bivector(features=["a", "b"])
    ds.engineer_features()
    assert len(ds.all_feature_names) > 4
    ds.reset_feature_engineering()
    assert ds.all_feature_names == list(ds.to_df().columns) == ["a", "b", "c", "y"]
    assert ds.all_feature_types == ["numerical", "numerical", "categorical", "numerical"]
    X, _, _ = ds.get_X_y_data()
    assert X.shape == (60, 3)
