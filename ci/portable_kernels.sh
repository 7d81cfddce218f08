#!/usr/bin/env bash
# The compiled kernels' portable loops, which processors without AVX2 run. On a processor with
# every feature the kernels take their wider-register paths, so the tests of the kernels run once
# more with those paths turned off (VANTOR_DISABLE_CPU_FEATURES), each test reported on its own.
# Run after `make setup` (make test does it); the test run's temporary folder is removed after it.
set -euo pipefail
cd "$(dirname "$0")/.."
python=${PYTHON:-.venv/bin/python}

if ! "$python" -c 'import sys; from vantor import _native; sys.exit(not any(_native.cpu_features().values()))'; then
    echo "portable kernels: this processor runs the portable loops already, not run again"
    exit 0
fi

# The tests marked as running on the compiled kernels: the modules that say so and the folders
# tests/conftest.py names (KERNEL_FOLDERS).

# Every temporary file of the run, pytest's and the libraries', goes to one folder removed at the end.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
VANTOR_DISABLE_CPU_FEATURES=avx2,avx512f,fma,popcnt TMPDIR="$scratch" "$python" -m pytest -q -p no:cacheprovider \
    --basetemp="$scratch/pytest" -m compiled_kernels tests
