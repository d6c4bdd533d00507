#!/usr/bin/env bash
# Runs a Windows test program under Wine: ctest's runner for the cross build. The prefix and the
# X display come from scripts/test_windows.sh, which creates them once.
set -uo pipefail
if [[ -z "${WINEPREFIX:-}" || -z "${DISPLAY:-}" ]]; then
  echo "wine_run.sh: WINEPREFIX and DISPLAY must be set (run the tests with scripts/test_windows.sh)" >&2
  exit 2
fi
export WINEDEBUG="${WINEDEBUG:--all}"
# Wine's own service processes, started by the first program, inherit its output and outlive it:
# the output goes through a file so that ctest does not wait for them to close its pipe.
out="$(mktemp)"
trap 'rm -f "$out"' EXIT
wine "$@" >"$out" 2>&1
rc=$?
cat "$out"
exit $rc
