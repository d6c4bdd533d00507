#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test suite: the web UI's unit tests, then
# all C++ and end-to-end tests under ctest inside a private network namespace where only
# 127.0.0.1 exists. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$here/build}"

"$here/scripts/deps.sh" test
"$here/scripts/build.sh"

status=0
if [[ -f "$here/ui/package.json" ]]; then
  echo "== web UI unit tests"
  (cd "$here/ui" && npx --no-install vitest run) || status=1
fi

echo "== native and end-to-end tests"
# A test that fails is run once more before it counts as failed: the browser suites share two
# cores and are sensitive to load. A second failure fails the run; flaky tests are fixed, not hidden.
sudo_cmd=()
[[ $(id -u) -ne 0 ]] && sudo_cmd=(sudo)
"${sudo_cmd[@]}" unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh \
  ctest --test-dir "$build" --output-on-failure -j2 --timeout 600 --repeat until-pass:2 || status=1

# Outside the namespace: it installs the packages into a fresh Debian root from the mirror.
echo "== packages"
"${sudo_cmd[@]}" env VELTRUN_BUILD_DIR="$build" "$here/tests/package/package_test.sh" || status=1
exit $status
