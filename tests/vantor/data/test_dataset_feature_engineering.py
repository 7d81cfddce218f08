"""Feature engineering through the data set: queue, run, replay on new rows and reset."""

import numpy as np
import pytest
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


def _supervised_then(step, split_first):
    rng = np.random.default_rng(2)
    frame = pd.DataFrame(rng.normal(size=(150, 3)), columns=["a", "b", "c"])
    frame["y"] = rng.integers(0, 2, size=150)  # pure noise: only the test rows' own targets could score it
    frame["g"] = rng.choice(["u", "v", "w"], size=150)
    ds = LocalDataSet(name="fe-supervised")
    ds.load_dataframe(frame)
    ds.set_target("y")
    ds.set_task_type("Classification")
    if split_first:
        ds.set_random_split(random_state=0)
    step(ds)
    return ds


# Steps that learn from the target: (queue and run it, the step named in the refusal).
SUPERVISED = {
    "forest proximity": (lambda ds: (ds.fe_rf_proximity(features=["a", "b"], n_estimators=5, n_landmarks=10),
                                     ds.engineer_features()), "fe_rf_proximity"),
    "target encoding": (lambda ds: (ds.encode_categorical(features=["g"], method="target"), ds.preprocess()),
                        "categorical_encoding"),
}


@pytest.mark.parametrize("kind", list(SUPERVISED))
@pytest.mark.parametrize("split_first", [False, True])
def test_a_split_after_a_step_that_learnt_from_the_target_is_refused_naming_it(kind, split_first):
    step, name = SUPERVISED[kind]
    ds = _supervised_then(step, split_first)
    before = (None if not split_first else np.asarray(ds.test_idx).copy())
    with pytest.raises(ValueError, match=f"The step '[a-z_]*{name}[a-z_]*' learnt from the targets of the"):
        ds.set_random_split(random_state=7)
    assert before is None and not ds.is_splitted() or np.array_equal(ds.test_idx, before)
    # an unsupervised step, or a reset first, lets the split go on
    ds.reset_preprocess()
    ds.reset_feature_engineering()
    ds.set_random_split(random_state=7)
