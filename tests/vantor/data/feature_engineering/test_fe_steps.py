"""Feature-engineering steps on a real data set: inputs, names, results and replay."""

import numpy as np
import pandas as pd
import pytest

from vantor.data.base import DataSetBase
from vantor.data.feature_engineering.bivector import FEBivector, FEWedgeBivector
from vantor.data.feature_engineering.kinematics import FEKinematics
from vantor.data.feature_engineering.phase import FEPhaseEncoder
from vantor.data.feature_engineering.rotation import FEShear, FEWhitening
from vantor.data.feature_engineering.row_geometry import FEBladeSpectrum, FEDensity
from vantor.data.feature_engineering.shape import FEGradeRatio, FEMultiGradeShape
from vantor.data.feature_engineering.tree_features import FEDirectRS, FERFProximity, FESpectralProximity


def make_dataset(rows=60, seed=0, target=None):
    rng = np.random.default_rng(seed)
    frame = pd.DataFrame(
        {
            "a": rng.normal(size=rows),
            "b": rng.normal(size=rows) * 2,
            "c": rng.choice(["u", "v"], size=rows),
            "d": rng.normal(size=rows),
            "y": (rng.normal(size=rows) > 0).astype(float) if target is None else target,
        }
    )
    ds = DataSetBase(name="toy")
    ds.load_dataframe(frame)
    return ds


@pytest.fixture
def ds():
    return make_dataset()


def test_bivector_step_protocol(ds):
    step = FEBivector(ds)
    assert (step.key, step.fitted_) == ("data_fe_bivector", False)
    result = step.run()
    assert step.feature_names_in_ == ["a", "b", "d"]  # the target "y" and categorical "c" stay out
    assert result.value == {"n_features_out": 3, "feature_names_out": ["bv_a*b", "bv_a*d", "bv_b*d"]}
    assert result.value["feature_names_out"] == step.feature_names_out_
    assert result.key == "data_fe_bivector" and result.data == "toy"
    assert result.inputs == {"features": None, "dataset": "main", "max_features": 300, "selection": "variance"}
    frame = ds.data.iloc[5:8]
    out = step.transform(frame[["d", "b", "a"]])
    assert list(out.index) == [0, 1, 2] and out.dtypes.iloc[0] == np.float32
    np.testing.assert_allclose(out["bv_a*d"], (frame["a"] * frame["d"]).astype(np.float32), rtol=1e-6)
    pd.testing.assert_frame_equal(step.transform(ds.data.to_numpy()[5:8]), out)
    single = FEBivector(ds).run(features="a")
    assert single.value["n_features_out"] == 0 and single.inputs["features"] == "a"
    assert FEBivector(ds).run(features=("b", "a")).value["feature_names_out"] == ["bv_b*a"]


def test_wedge_names_and_errors(ds):
    names = FEWedgeBivector(ds).run(features=["a", "b", "y"]).value["feature_names_out"]
    assert names == ["wbv_wedge_f0^f1", "wbv_wedge_f0^f2", "wbv_wedge_f1^f2"]
    with pytest.raises(ValueError, match="valid not found."):
        FEBivector(ds).run(dataset="valid")
    with pytest.raises(ValueError):
        FEBivector(ds).run(features=["a", "nope"])


def test_train_split_fits_on_its_active_rows(ds):
    ds.set_random_split(test_ratio=0.25, random_state=1)
    step = FEWhitening(ds)
    assert step.run(dataset="train").value["feature_names_out"] == ["wh_a", "wh_b", "wh_d"]
    train = ds.data.iloc[ds.train_idx]
    np.testing.assert_allclose(step.transform(train).mean(axis=0), 0.0, atol=1e-6)
    assert not np.allclose(step.transform(ds.data).mean(axis=0), 0.0, atol=1e-6)


@pytest.mark.parametrize(
    "step_class, kwargs, names",
    [
        (FEShear, {}, ["sh_a", "sh_b", "sh_d"]),
        (FEGradeRatio, {}, ["grade_ratio"]),
        (FEMultiGradeShape, {}, ["mahal_ctx0.0", "mahal_ctx1.0"]),
        (FEDensity, {}, ["coord_density"]),
        (FEBladeSpectrum, {"n_neighbors": 3}, ["bs_E1", "bs_E2", "bs_E3", "bs_lam1", "bs_lam2", "bs_lam3", "bs_alpha", "bs_kstar"]),
        (FEPhaseEncoder, {"n_thresholds": 2}, ["ph_f0_q0", "ph_f0_q1", "ph_f1_q0", "ph_f1_q1", "ph_f2_q0", "ph_f2_q1"]),
        (FEKinematics, {}, ["kin_vel_0", "kin_acc_0", "kin_mean_speed", "kin_energy", "kin_persistence"]),
        (FERFProximity, {"n_estimators": 5, "n_landmarks": 4}, ["rfp_0", "rfp_1", "rfp_2", "rfp_3"]),
        (FESpectralProximity, {"n_estimators": 5, "n_components": 2}, ["spe_0", "spe_1"]),
        (FEDirectRS, {"n_estimators": 5}, ["drs_0", "drs_1", "drs_2"]),
    ],
)
def test_every_step_names_and_fills_its_columns(ds, step_class, kwargs, names):
    step = step_class(ds)
    result = step.run(**kwargs)
    assert step.fitted_ and result.value == {"n_features_out": len(names), "feature_names_out": names}
    assert result.key == step.key and step.key.startswith("data_fe_")
    assert list(result.inputs)[:2] == ["features", "dataset"]
    out = step.transform(ds.data)
    assert list(out.columns) == names and len(out) == len(ds.data)
    assert np.all(np.isfinite(out.to_numpy(dtype=float)))


def test_density_inputs_in_signature_order(ds):
    result = FEDensity(ds).run()
    assert result.value == {"n_features_out": 1, "feature_names_out": ["coord_density"]}
    assert list(result.inputs) == ["features", "dataset", "bandwidth", "n_reference", "log_density"]


def test_density_far_from_the_origin_keeps_its_definition():
    """Points of one city: squared distances expanded about the origin would cancel to noise."""
    rng = np.random.default_rng(0)
    points = np.c_[37.77 + rng.uniform(-0.02, 0.02, 400), -122.42 + rng.uniform(-0.02, 0.02, 400)]
    ds = DataSetBase(name="city")
    ds.load_dataframe(pd.DataFrame(points, columns=["lat", "lon"]))
    step = FEDensity(ds)
    step.run(features=["lat", "lon"], n_reference=100)
    transformer = step.tarnel_transformer_
    # The definition in double precision, from the raw coordinates of the reference rows.
    reference = points[np.random.RandomState(42).choice(400, 100, replace=False)]
    np.testing.assert_array_equal(reference.astype(np.float32), transformer.X_ref_)
    squared = ((points[:, None, :] - reference[None, :, :]) ** 2).sum(axis=2)
    expected = np.log(np.exp(-squared / (2 * transformer.sigma_**2)).mean(axis=1) + 1e-10)
    np.testing.assert_allclose(step.transform(ds.data)["coord_density"], expected, atol=1e-3)


def test_supervised_steps_need_a_target(ds):
    ds.set_target(None)
    with pytest.raises(ValueError, match=r"The data set has no target, .* set_target\(name\)"):
        FEMultiGradeShape(ds).run()
    assert FEGradeRatio(ds).run().value["n_features_out"] == 1


def test_forest_steps_on_few_rows():
    small = make_dataset(rows=30)
    assert FERFProximity(small).run(n_estimators=5).value["feature_names_out"] == [f"rfp_{i}" for i in range(30)]
    tiny = make_dataset(rows=8, target=np.arange(8) % 2)
    assert FESpectralProximity(tiny).run(n_estimators=5).value["n_features_out"] == 7


def test_phase_step_with_originals_names_every_column(ds):
    step = FEPhaseEncoder(ds)
    names = step.run(features=["a"], n_thresholds=2, include_original=True).value["feature_names_out"]
    assert names == ["ph_orig_f0", "ph_f0_q0", "ph_f0_q1"]
    assert list(step.transform(ds.data).columns) == names
