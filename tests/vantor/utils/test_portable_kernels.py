"""The setting that turns the compiled kernels' wider-register paths off.

With it, a processor that has every feature runs the portable loops that processors without AVX2
take: CI runs the kernels' tests once more that way, each test reported on its own
(ci/portable_kernels.sh).
"""

import os
import subprocess
import sys

from vantor import _native

ALL_OFF = "avx2,avx512f,fma,popcnt"


def _features_with(disabled):
    code = "from vantor import _native; print(sorted(k for k, v in _native.cpu_features().items() if v))"
    env = {**os.environ, "VANTOR_DISABLE_CPU_FEATURES": disabled}
    return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True, check=True).stdout


def test_features_named_in_the_setting_are_turned_off():
    have = {name for name, present in _native.cpu_features().items() if present}
    assert _features_with("") == f"{sorted(have)}\n"
    assert _features_with("avx2, popcnt") == f"{sorted(have - {'avx2', 'popcnt'})}\n"
    assert _features_with(ALL_OFF) == "[]\n"
