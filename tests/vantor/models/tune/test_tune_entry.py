import subprocess
import sys

import vantor.models
import vantor.models.tune as tune

_NAMES = ["ModelTunePSO", "ModelTuneOptuna", "ModelTuneGridSearch", "ModelTuneRandomSearch"]


def test_package_and_models_export_the_four_tuners():
    assert tune.__all__ == _NAMES
    assert vantor.models.__all__[-4:] == _NAMES
    assert all(getattr(vantor.models, name) is getattr(tune, name) for name in _NAMES)


def test_package_loads_without_optuna():
    script = "import sys; sys.modules['optuna'] = None; from vantor.models import ModelTuneOptuna; print('ok')"
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert out.strip() == "ok"


def test_package_loads_without_the_swarm_library():
    # The dashboard's tuning panel imports the package with the dashboard extra alone.
    script = (
        "import sys; sys.modules['pyswarms'] = None\n"
        "from vantor.models import ModelTunePSO\n"
        "from vantor.models.tune import ModelTuneGridSearch, ModelTuneRandomSearch\n"
        "from vantor.models.tune.gridsearch import ModelTuneGridSearch as direct\n"
        "assert ModelTuneGridSearch is direct\n"
        "try:\n"
        "    ModelTunePSO(None, None)\n"
        "except ImportError as error:\n"
        "    print(error)\n"
    )
    out = subprocess.run([sys.executable, "-c", script], check=True, capture_output=True, text=True).stdout
    assert "ModelTunePSO needs pyswarms" in out and "pip install 'vantor[tune]'" in out
