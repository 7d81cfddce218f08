#!/usr/bin/env bash
# The newest releases inside the package's ranges, as a user installs them with pip: a fresh
# Python 3.12 environment, the sdist built from this tree and a wheel built from that sdist.
# First the wheel alone (no extra) runs the road of the scikit-learn families; then
# `pip install --upgrade` takes the newest release inside every range, with the extras, and the
# README tour, the estimator checks, the GLM trees, the store tests and the installed package's
# quick start and dashboard page run on it. PyTorch stays out: the registry holds no CPU build
# of it for Python 3.12, so the PyTorch families' tests skip, saying so.
set -euo pipefail
cd "$(dirname "$0")/.."

python=${NEWEST_PYTHON:-}
if [ -z "$python" ]; then
    for candidate in python3.12 "$HOME/.pyenv/versions/3.12.1/bin/python3.12"; do
        if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 12))' 2>/dev/null; then
            python=$candidate
            break
        fi
    done
fi
if [ -z "$python" ]; then
    echo "newest releases: no Python 3.12 on this machine, not run"
    exit 0
fi

work=build/newest
rm -rf "$work"
mkdir -p "$work/dist"
started=$(date +%s)
step() { echo "== newest releases: $1 (at $(( $(date +%s) - started )) s)"; }

step "fresh environment of $("$python" --version)"
"$python" -m venv "$work/venv"
venv="$work/venv/bin/python"
"$venv" -m pip install --quiet --upgrade pip
"$venv" -m pip install --quiet "scikit-build-core>=0.10,<1.3"

step "sdist"
sdist=$("$venv" -c "from scikit_build_core.build import build_sdist; print(build_sdist('$work/dist'))" | tail -n 1)
step "wheel from $sdist"
"$venv" -m pip wheel --quiet --no-deps --wheel-dir "$work/dist" "$work/dist/$sdist"
wheel=$(ls "$work"/dist/vantor-*.whl)

step "the wheel without extras: $(basename "$wheel")"
"$venv" -m pip install --quiet "$wheel"
"$venv" ci/no_extras_road.py

step "the newest releases inside the ranges, with the extras"
"$venv" -m pip install --quiet --upgrade --upgrade-strategy eager "$wheel[test,boost,explain,tune,dashboard,extras]"
echo "resolved versions:"
"$venv" -m pip list --format=freeze --exclude pip | sed 's/^/    /'

step "tests"
VANTOR_INSTALLED_CHECK=1 "$venv" -m pytest -p no:cacheprovider -q -rs \
    tests/test_readme.py \
    tests/vantor/models/test_estimator_checks.py \
    tests/vantor/models/glmtree/test_glmtree.py \
    tests/vantor/utils/test_adapters.py \
    tests/vantor/utils/test_mlflow.py \
    tests/vantor/utils/test_store_making.py \
    tests/vantor/data/test_data_registry.py \
    tests/vantor/dashboard/test_installed_package.py
step "done"
