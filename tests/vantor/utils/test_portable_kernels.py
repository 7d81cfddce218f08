"""The compiled kernels' portable loops, which processors without AVX2 run.

On a machine with every feature the kernels take their wider-register paths, so the tests of the
kernels are run once more in a process that turns those paths off.
"""

import os
import subprocess
import sys
from pathlib import Path

import pytest

from vantor import _native

TESTS = Path(__file__).resolve().parents[2]
# Tests of models built on the core beside those that call it by name.
BUILT_ON_CORE = [
    "vantor/models/glmtree",
    "vantor/models/directrs",
    "vantor/testsuite/interpret/fanova",
    "vantor/testsuite/interpret/ombrix",
]
ALL_OFF = "avx2,fma,popcnt"


def _core_tests():
    named = sorted(
        path
        for path in TESTS.rglob("test_*.py")
        if "dashboard" not in path.parts and path.name != Path(__file__).name and "_native" in path.read_text()
    )
    return [str(path) for path in named] + [str(TESTS / folder) for folder in BUILT_ON_CORE]


def _features_with(disabled):
    code = "from vantor import _native; print(sorted(k for k, v in _native.cpu_features().items() if v))"
    env = {**os.environ, "VANTOR_DISABLE_CPU_FEATURES": disabled}
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def test_features_named_in_the_setting_are_turned_off():
    have = {name for name, present in _native.cpu_features().items() if present}
    assert _features_with("") == f"{sorted(have)}\n"
    assert _features_with("avx2, popcnt") == f"{sorted(have - {'avx2', 'popcnt'})}\n"
    assert _features_with(ALL_OFF) == "[]\n"


@pytest.mark.skipif(not any(_native.cpu_features().values()), reason="this processor runs the portable loops already")
def test_kernel_tests_pass_on_the_portable_loops():
    env = {**os.environ, "VANTOR_DISABLE_CPU_FEATURES": ALL_OFF}
    result = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-x", "-p", "no:cacheprovider", *_core_tests()],
        env=env,
        capture_output=True,
        text=True,
        cwd=TESTS.parent,
    )
    assert result.returncode == 0, result.stdout[-6000:] + result.stderr[-2000:]
