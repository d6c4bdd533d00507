#!/usr/bin/env bash
# Runs the Windows build's tests (ctest label "windows") under Wine, on a private Xvfb display.
# The Wine prefix lives in the build folder and is created on the first run only (wineboot takes
# a while); one Wine server serves all test programs and is ended with the display. Builds first
# unless VELTRUN_WIN_SKIP_BUILD=1 (scripts/test.sh builds outside the network namespace).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_WIN_BUILD_DIR:-$here/build-win}"
[[ "${VELTRUN_WIN_SKIP_BUILD:-0}" == 1 ]] || "$here/scripts/build_windows.sh"

export WINEPREFIX="$build/wineprefix"
export WINEDEBUG=-all
# No installer dialogs for the .NET and HTML engines: the tests need neither.
export WINEDLLOVERRIDES="mscoree,mshtml="
export WINEARCH=win64

display=""
for n in $(seq 140 199); do
  if [[ ! -e /tmp/.X11-unix/X$n && ! -e /tmp/.X$n-lock ]]; then display=":$n"; break; fi
done
[[ -n "$display" ]] || { echo "test_windows.sh: no free X display" >&2; exit 1; }
Xvfb "$display" -screen 0 1024x768x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  kill "$xvfb_pid" 2>/dev/null || true
  wait "$xvfb_pid" 2>/dev/null || true
}
trap cleanup EXIT
for _ in $(seq 100); do
  [[ -e /tmp/.X11-unix/X${display#:} ]] && break
  sleep 0.05
done
export DISPLAY="$display"

if [[ ! -f "$WINEPREFIX/system.reg" ]]; then
  echo "test_windows.sh: creating the Wine prefix (once)" >&2
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi
wineserver -p  # stays up between the test programs until cleanup ends it

ctest --test-dir "$build" -L windows --output-on-failure --timeout 300 "$@"
