"""The library entry, and what every class shares: cloning and refitting in scikit-learn."""

import subprocess
import sys

import numpy as np
import pytest
from sklearn.base import BaseEstimator, TransformerMixin, clone
from sklearn.pipeline import make_pipeline

from vantor.data.feature_engineering import tarnel

CLASSES = [
    ("BivectorFeatures", "bivector"),
    ("SymmetricBivector", "bivector"),
    ("SelectiveBivector", "bivector"),
    ("WedgeBivector", "bivector"),
    ("RotorWhitening", "rotation"),
    ("PairwiseShear", "shear"),
    ("MultiGradeShape", "shape"),
    ("ContextShape", "shape"),
    ("TripletShape", "shape"),
    ("QuadrupletShape", "shape"),
    ("GradeRatioShape", "shape"),
    ("PhaseEncoder", "phase"),
    ("KinematicsTransformer", "kinematics"),
    ("CoordinationDensity", "row_geometry"),
    ("BladeSpectrum", "row_geometry"),
    ("DirectRSTransformer", "tree_ops"),
    ("RFProximityTransformer", "tree_ops"),
    ("SpectralProximityTransformer", "tree_ops"),
    ("TreeRotor", "rotation"),
    ("ContextualShear", "shear"),
    ("TreeShear", "shear"),
]

NON_DEFAULT = {
    "BivectorFeatures": {"max_features": 3, "selection": "variance"},
    "SymmetricBivector": {"include_squares": False, "include_linear": True},
    "SelectiveBivector": {"pairs": [(0, 2), (3, 1)]},
    "WedgeBivector": {"max_features": 4, "selection": "random", "random_state": 3},
    "RotorWhitening": {"regularization": 1e-3},
    "PairwiseShear": {"threshold": 0.05},
    "MultiGradeShape": {"grades": [2, 3], "n_bins": 3, "regularization": 1e-4},
    "ContextShape": {"grades": [3], "n_bins": 3, "temperature": 2.0},
    "TripletShape": {"max_triplets": 2, "selection": "random"},
    "QuadrupletShape": {"max_quadruplets": None, "selection": "all"},
    "GradeRatioShape": {"max_triplets": 2, "regularization": 1e-4, "random_state": 1},
    "PhaseEncoder": {"n_thresholds": 3, "include_original": True},
    "KinematicsTransformer": {"n_timesteps": 2, "n_features_per_step": 2, "include_energy": False},
    "CoordinationDensity": {"bandwidth": 0.7, "n_reference": 20, "log_density": False, "random_state": 5},
    "BladeSpectrum": {"n_neighbors": 4, "max_triplets": 3, "regularization": 1e-4, "random_state": 1},
    "DirectRSTransformer": {"n_estimators": 4, "max_depth": 2, "regularization": 1e-3, "random_state": 2},
    "RFProximityTransformer": {"n_estimators": 4, "max_depth": 3, "n_landmarks": 6, "random_state": 2},
    "SpectralProximityTransformer": {"n_estimators": 4, "max_depth": 3, "n_components": 3, "random_state": 2},
    "TreeRotor": {"depth": 2, "n_trees": 2, "epochs": 5, "lr": 0.5, "device": "cpu"},
    "ContextualShear": {"n_contexts": 3, "min_samples": 5},
    "TreeShear": {"depth": 2, "threshold": -1.0},
}

SUPERVISED = {"MultiGradeShape", "ContextShape", "DirectRSTransformer", "RFProximityTransformer",
              "SpectralProximityTransformer", "TreeRotor", "ContextualShear", "TreeShear"}  # fmt: skip


def test_version_and_bindings():
    assert tarnel.__version__ == "0.2.0"
    bound = [name for name in vars(tarnel) if name[0].isupper()]
    assert bound == [name for name, _ in CLASSES]
    for name, module in CLASSES:
        cls = getattr(tarnel, name)
        assert cls is getattr(getattr(tarnel, module), name)
        assert cls.__bases__ == (BaseEstimator, TransformerMixin)


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(0)
    X = rng.normal(size=(40, 4)).astype(np.float32)
    return X, (X[:, 0] + X[:, 1] > 0).astype(float)


def _fit_output(estimator, X, y):
    if type(estimator).__name__ in SUPERVISED:
        return estimator.fit_transform(X, y)
    return estimator.fit(X).transform(X)


@pytest.mark.parametrize("name", list(NON_DEFAULT))
def test_every_class_clones_and_refits_to_the_same_output(name, data):
    X, y = data
    estimator = getattr(tarnel, name)(**NON_DEFAULT[name])
    assert estimator.get_params() == NON_DEFAULT[name] | {
        k: v for k, v in estimator.get_params().items() if k not in NON_DEFAULT[name]
    }
    first = _fit_output(estimator, X, y)
    twin = clone(estimator)
    assert twin.get_params() == estimator.get_params()
    assert np.array_equal(_fit_output(twin, X, y), first, equal_nan=True)
    assert np.array_equal(_fit_output(estimator, X, y), first, equal_nan=True)


def test_transformers_work_in_a_pipeline(data):
    X, _ = data
    pipe = make_pipeline(tarnel.RotorWhitening(), tarnel.BivectorFeatures(max_features=2, selection="variance"))
    assert pipe.fit_transform(X).shape == (40, 2)


def test_one_module_loads_the_whole_library_without_pytorch():
    code = (
        "import sys\n"
        "class NoTorch:\n"
        "    def find_spec(self, name, path=None, target=None):\n"
        "        if name.split('.')[0] == 'torch':\n"
        "            raise ImportError('no torch here')\n"
        "sys.meta_path.insert(0, NoTorch())\n"
        "import vantor.data.feature_engineering.tarnel.shape\n"
        "t = sys.modules['vantor.data.feature_engineering.tarnel']\n"
        "mods = ['bivector', 'rotation', 'shear', 'shape', 'phase', 'kinematics', 'row_geometry', 'tree_ops']\n"
        "assert all(t.__name__ + '.' + m in sys.modules for m in mods)\n"
        "assert t.rotation._HAS_TORCH is False and t.TreeRotor().device == 'cpu'\n"
        "print(sum(name[0].isupper() for name in vars(t)))\n"
    )
    result = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert result.stdout.strip() == "21"


@pytest.mark.parametrize("name", ["TreeRotor", "TreeShear"])
def test_fit_without_catboost_names_the_extra(name, data, monkeypatch):
    monkeypatch.setitem(sys.modules, "catboost", None)
    X, y = data
    estimator = getattr(tarnel, name)()
    with pytest.raises(ImportError, match=r"install the 'boost' extra"):
        estimator.fit(X, y)
    assert estimator.n_features_ is None
