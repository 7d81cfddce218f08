"""Every engineering and selection step on inputs without a gap, with one missing value and with a
constant column: no new column is missing throughout, or the step refuses naming the column."""

import numpy as np
import pandas as pd
import pytest
from threadpoolctl import threadpool_limits

from vantor.data.base import DataSetBase
from vantor.data.feature_engineering.bivector import FEBivector, FEWedgeBivector
from vantor.data.feature_engineering.kinematics import FEKinematics
from vantor.data.feature_engineering.phase import FEPhaseEncoder
from vantor.data.feature_engineering.rotation import FEShear, FEWhitening
from vantor.data.feature_engineering.row_geometry import FEBladeSpectrum, FEDensity
from vantor.data.feature_engineering.shape import FEGradeRatio, FEMultiGradeShape
from vantor.data.feature_engineering.tree_features import FEDirectRS, FERFProximity, FESpectralProximity
from vantor.data.feature_selection.corr import FeatureSelectCORR
from vantor.data.feature_selection.rcit import FeatureSelectRCIT
from vantor.data.feature_selection.xgbpfi import FeatureSelectXGBPFI

ROWS = 60
GAP_ROW = 3

ENGINEERING = {
    "bivector": (FEBivector, {}),
    "wedge_bivector": (FEWedgeBivector, {}),
    "whitening": (FEWhitening, {}),
    "shear": (FEShear, {}),
    "grade_ratio": (FEGradeRatio, {}),
    "multi_grade_shape": (FEMultiGradeShape, {}),
    "density": (FEDensity, {}),
    "blade_spectrum": (FEBladeSpectrum, {"n_neighbors": 5}),
    "rf_proximity": (FERFProximity, {"n_estimators": 10, "n_landmarks": 8}),
    "spectral_proximity": (FESpectralProximity, {"n_estimators": 10, "n_components": 3}),
    "direct_rs": (FEDirectRS, {"n_estimators": 10}),
    "phase_encoder": (FEPhaseEncoder, {}),
    "kinematics": (FEKinematics, {}),
}
SELECTION = {
    "corr_pearson": (FeatureSelectCORR, {"method": "pearson"}),
    "corr_spearman": (FeatureSelectCORR, {"method": "spearman"}),
    "corr_kendall": (FeatureSelectCORR, {"method": "kendall"}),
    "corr_xicor": (FeatureSelectCORR, {"method": "xicor"}),
    "xgbpfi": (FeatureSelectXGBPFI, {"n_repeats": 2}),
    "rcit": (FeatureSelectRCIT, {"threshold": 0.01}),
}
CASES = ["no gap", "one missing value", "a constant column"]


@pytest.fixture(scope="module", autouse=True)
def one_thread():
    with threadpool_limits(limits=1):
        yield


@pytest.fixture(scope="module")
def data_sets():
    rng = np.random.default_rng(0)
    a, b, d = rng.normal(size=(3, ROWS))
    y = (2 * a - b + rng.normal(scale=0.5, size=ROWS) > 0).astype(float)
    made = {}
    for case in CASES:
        frame = pd.DataFrame({"a": a, "b": b, "d": d, "y": y})
        if case == "one missing value":
            frame.loc[GAP_ROW, "a"] = np.nan
        elif case == "a constant column":
            frame["d"] = 1.5
        ds = DataSetBase(name=case)
        ds.load_dataframe(frame)
        ds.set_target("y")
        ds.set_train_idx(np.arange(45))
        ds.set_test_idx(np.arange(45, ROWS))
        made[case] = ds
    return made


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", list(ENGINEERING))
def test_engineering_steps(data_sets, name, case):
    step_class, kwargs = ENGINEERING[name]
    step = step_class(data_sets[case])
    step.run(**kwargs)
    out = step.transform(data_sets[case].data)
    assert len(out.columns) and not out.isna().all().any(), out.columns[out.isna().all()].tolist()
    if case == "one missing value":
        # Only the row missing a value may miss new values; a step that makes each column cell
        # by cell keeps that row's columns made from the other inputs.
        assert out.drop(index=GAP_ROW).notna().all().all()
        if name in ("bivector", "wedge_bivector", "phase_encoder"):
            assert out.loc[GAP_ROW].notna().any() and out.loc[GAP_ROW].isna().any()


@pytest.mark.parametrize("case", CASES)
@pytest.mark.parametrize("name", list(SELECTION))
def test_selection_steps(data_sets, name, case):
    step_class, kwargs = SELECTION[name]
    result = step_class(data_sets[case]).run(**kwargs)
    if step_class is FeatureSelectRCIT:
        assert "a" in result.value["selected"]
        return
    importance = result.table.set_index("Name")["Importance"]
    # The two informative features score whatever happens to the third, and a gap costs no score.
    assert importance[["a", "b"]].notna().all() and (importance[["a", "b"]] > 0.1).all(), importance
    assert "a" in result.value["selected"]


def test_a_column_missing_in_every_fitting_row_is_refused_by_name(data_sets):
    ds = data_sets["no gap"]
    empty = DataSetBase(name="gappy")
    frame = ds.data.copy()
    frame.loc[:, "d"] = np.where(np.arange(ROWS) < 45, np.nan, 1.0)
    empty.load_dataframe(frame)
    empty.set_target("y")
    empty.set_train_idx(np.arange(45))
    empty.set_test_idx(np.arange(45, ROWS))
    with pytest.raises(ValueError, match=r"fe_whitening has no row with a value in every column it reads: \['d'\]"):
        FEWhitening(empty).run(dataset="train")
