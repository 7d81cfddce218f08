# Sourced by the CI scripts. `missing STEP WHAT`: a tool or interpreter WHAT that STEP needs is
# absent. Fails (returns 1) naming it, unless VANTOR_CI_ALLOW_MISSING=1, when it says the step is
# left out and returns 0.
missing() {
    if [ "${VANTOR_CI_ALLOW_MISSING:-}" = 1 ]; then
        echo "$1: $2 missing, left out (VANTOR_CI_ALLOW_MISSING=1)"
        return 0
    fi
    echo "$1 FAILED: $2 missing; install it, or set VANTOR_CI_ALLOW_MISSING=1 to leave the step out" >&2
    return 1
}

# `require_tools STEP COMMAND...`: every COMMAND is on PATH, or `missing` for each absent one.
require_tools() {
    local step=$1 tool status=0
    shift
    for tool in "$@"; do
        command -v "$tool" >/dev/null 2>&1 || missing "$step" "$tool" || status=1
    done
    return $status
}
