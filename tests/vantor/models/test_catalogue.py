import os
import subprocess
import sys

import pytest

import vantor.models as M


def _run(script, **env):
    return subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True,
                          env={**os.environ, **env}).stdout.strip()


def test_catalogue_order_and_resolution():
    assert len(set(M.__all__)) == len(M.__all__) and all(name in M._LOCATIONS for name in M.__all__)
    assert M.__all__[:4] == ["ModelBaseRegressor", "ModelBaseClassifier", "VtElasticNet", "VtLogisticRegression"]
    assert M.__all__[-4:] == ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]
    assert all(getattr(M, name) is not None for name in M.__all__)
    assert callable(M.vantor_sklearn_regressor) and "vantor_sklearn_regressor" not in M.__all__


def test_kernel_machines_resolve_to_their_package():
    pytest.importorskip("torch")
    from vantor.models import fusekernel
    from vantor.models.fusekernel import api

    assert M.VtFuseKernelRegressor is fusekernel.VtFuseKernelRegressor is api.VtFuseKernelRegressor
    assert fusekernel.__all__ == ["VtFuseKernelRegressor", "VtFuseKernelClassifier"]


def test_star_import_and_environment():
    script = ("ns = {}; exec('from vantor.models import *', ns); import os, vantor.models as M; "
              "names = sorted(k for k in ns if not k.startswith('__')); "
              "print(names == sorted(M.__all__), os.environ['PYTORCH_ENABLE_MPS_FALLBACK'])")
    assert _run(script, PYTORCH_ENABLE_MPS_FALLBACK="0") == "True 1"


def test_import_loads_no_heavy_library():
    # PyTorch is left out: the package entry loads it when it is installed.
    script = ("import sys, vantor.models; "
              "print([m for m in ('xgboost', 'lightgbm', 'catboost') if m in sys.modules])")
    assert _run(script) == "[]"
