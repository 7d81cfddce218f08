#!/usr/bin/env bash
# The newest releases inside the package's ranges, as a user installs them with pip, on Python 3.12:
# the sdist built from this tree, a wheel built from that sdist, and one fresh environment holding
# the wheel without extras. Each check below runs in a copy of that environment:
# - the road without extras (ci/extras_road.py);
# - each extra alone, `pip install "<wheel>[EXTRA]"`, and the road of that extra: what the README's
#   Install section says it brings (for the dashboard, the example page served and drawn as well);
# - every extra together, `pip install --upgrade --upgrade-strategy eager`, which takes the newest
#   release inside every range, and the whole test suite on it.
# PyTorch: no CPU build of it is to be had for Python 3.12, so the PyTorch families' tests skip here,
# saying so, and the torch extra's road runs on Python 3.11 with the CPU build ci/constraints.txt pins.
# Every check runs; the script fails at the end when any failed. A missing interpreter fails it
# too, naming it, unless VANTOR_CI_ALLOW_MISSING=1 (a machine of one's own): then its checks are
# left out, saying so.
set -uo pipefail
cd "$(dirname "$0")/.."
source ci/missing.sh

find_python() {  # find_python 3.12: an interpreter of that version, or nothing
    local candidate
    for candidate in "python$1" "$HOME/.pyenv/versions/$1"*/bin/"python$1"; do
        if "$candidate" -c "import sys; sys.exit('%d.%d' % sys.version_info[:2] != '$1')" 2>/dev/null; then
            echo "$candidate"
            return
        fi
    done
}

python=${NEWEST_PYTHON:-$(find_python 3.12)}
if [ -z "$python" ]; then
    missing "newest releases" "Python 3.12 (python3.12 on PATH, ~/.pyenv/versions/3.12*, or NEWEST_PYTHON)"
    exit $?
fi
# The whole suite runs on the newest releases, on two workers (the suite's libraries run at one
# thread each).
workers=${NEWEST_WORKERS:-2}

work=build/newest
rm -rf "$work"
mkdir -p "$work/dist"
started=$(date +%s)
failed=""
step() { echo "== newest releases: $1 (at $(( $(date +%s) - started )) s)"; }
check() {  # check NAME COMMAND...: run a check, keep going when it fails
    local name=$1
    shift
    "$@" || { echo "== newest releases: $name FAILED"; failed="$failed $name"; }
}

step "fresh environment of $("$python" --version)"
"$python" -m venv "$work/base" || exit 1
base="$work/base/bin/python"
"$base" -m pip install --quiet --upgrade pip "scikit-build-core>=0.10,<1.3" || exit 1

step "sdist"
sdist=$("$base" -c "from scikit_build_core.build import build_sdist; print(build_sdist('$work/dist'))" | tail -n 1)
step "wheel from $sdist"
"$base" -m pip wheel --quiet --no-deps --wheel-dir "$work/dist" "$work/dist/$sdist" || exit 1
wheel=$(ls "$work"/dist/vantor-*.whl)
"$base" -m pip uninstall --quiet --yes scikit-build-core
"$base" -m pip install --quiet "$wheel" || exit 1

# A copy of the environment without extras, with the given extra (or none) installed into it.
environment() {  # environment NAME [PIP ARGUMENTS...]
    local name=$1
    shift
    rm -rf "$work/$name"
    cp -a "$work/base" "$work/$name" && { [ $# -eq 0 ] || "$work/$name/bin/python" -m pip install --quiet "$@"; }
}

step "the wheel without extras: $(basename "$wheel")"
check "no-extras" "$base" ci/extras_road.py

# Each environment goes once its checks ran: a copy holds about a gigabyte.
for extra in boost explain tune dashboard extras spark; do
    step "the $extra extra alone"
    if environment "$extra" "$wheel[$extra]"; then
        check "$extra" "$work/$extra/bin/python" ci/extras_road.py "$extra"
    else
        echo "== newest releases: installing the $extra extra FAILED"
        failed="$failed $extra"
    fi
    if [ "$extra" = dashboard ] && [ -x "$work/dashboard/bin/python" ]; then
        # The example page, served and drawn by the installed-package test: pytest alone is
        # added, none of the test extra's libraries.
        step "the dashboard extra alone serves the example page"
        check "dashboard-page" bash -c "'$work/dashboard/bin/python' -m pip install --quiet pytest &&
            VANTOR_INSTALLED_CHECK=1 '$work/dashboard/bin/python' -m pytest -p no:cacheprovider -q \
                tests/vantor/dashboard/test_installed_package.py -k 'installed_wheel or dashboard_page'"
    fi
    rm -rf "${work:?}/$extra"
done

step "the torch extra alone, on Python 3.11 with the pinned CPU build"
python311=$(find_python 3.11)
if [ -z "$python311" ]; then
    missing "newest releases, the torch extra's road" "Python 3.11 (python3.11 on PATH or ~/.pyenv/versions/3.11*)" ||
        failed="$failed torch-python3.11"
else
    check "torch" bash -c "'$python311' -m venv '$work/torch' &&
        '$work/torch/bin/python' -m pip install --quiet --upgrade pip &&
        '$work/torch/bin/python' -m pip wheel --quiet --no-deps --wheel-dir '$work/dist311' '$work/dist/$sdist' &&
        '$work/torch/bin/python' -m pip install --quiet -c ci/constraints.txt \"\$(ls $work/dist311/vantor-*.whl)[torch]\" &&
        '$work/torch/bin/python' ci/extras_road.py torch"
    rm -rf "$work/torch" "$work/dist311"
fi

step "the newest releases inside the ranges, with every extra but torch"
if environment full --upgrade --upgrade-strategy eager "$wheel[test,boost,explain,tune,dashboard,extras,spark]"; then
    echo "resolved versions:"
    "$work/full/bin/python" -m pip list --format=freeze --exclude pip | sed 's/^/    /'
    "$work/full/bin/python" -c "import importlib.metadata as m, ipykernel, pandas, pyarrow
print(f'pandas {pandas.__version__}, pyarrow {pyarrow.__version__}, ipykernel {ipykernel.__version__}, '
      f'interpret-core {m.version(\"interpret-core\")}, threadpoolctl {m.version(\"threadpoolctl\")}')"
    step "the whole test suite, $workers workers"
    check "suite" env VANTOR_INSTALLED_CHECK=1 "$work/full/bin/python" -m pytest -p no:cacheprovider -q \
        -n "$workers" tests
else
    echo "== newest releases: installing every extra FAILED"
    failed="$failed full-install"
fi

rm -rf "$work/full" "$work/base"
step "done"
if [ -n "$failed" ]; then
    echo "newest releases FAILED:$failed"
    exit 1
fi
