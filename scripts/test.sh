#!/usr/bin/env bash
# Installs what is missing, builds, and runs every gate and test suite: style and static analysis
# (scripts/lint.sh), the web UI's unit tests, all C++ and end-to-end tests under ctest inside a
# private network namespace where only 127.0.0.1 exists, the Windows cross build with its tests
# under Wine (scripts/test_windows.sh), the C++ unit and integration tests again in a sanitizer
# build (AddressSanitizer + UndefinedBehaviorSanitizer, build-asan/; VELTRUN_SANITIZE_TESTS=0
# skips it), and the packages. Exits non-zero on any failure.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$here/build}"
asan_build="${VELTRUN_ASAN_BUILD_DIR:-$here/build-asan}"

"$here/scripts/deps.sh" test
"$here/scripts/build.sh"

status=0
echo "== style and static analysis"
VELTRUN_BUILD_DIR="$build" "$here/scripts/lint.sh" || status=1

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

echo "== Windows cross build and its tests under Wine"
# Built outside the namespace (incremental, build-win/); the tests run inside it like the others.
if "$here/scripts/build_windows.sh"; then
  "${sudo_cmd[@]}" unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh \
    env VELTRUN_WIN_SKIP_BUILD=1 "$here/scripts/test_windows.sh" || status=1
else
  status=1
fi

if [[ "${VELTRUN_SANITIZE_TESTS:-1}" == 1 ]]; then
echo "== sanitizer build: C++ unit and integration tests"
# The browser end-to-end suites are left out (no UI in this build) and so are the fuzz targets,
# which have their own sanitizer build. Leaks inside system libraries are suppressed by name.
# -O1 with line tables only: about the cost of the plain build, with usable reports.
if [[ ! -f "$asan_build/build.ninja" ]]; then
  cmake -S "$here" -B "$asan_build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1" -DVELTRUN_SANITIZE=ON \
    -DVELTRUN_BUILD_UI=OFF -DVELTRUN_BUILD_BENCH=OFF >/dev/null
fi
if cmake --build "$asan_build" -j"$(nproc)"; then
  "${sudo_cmd[@]}" env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    LSAN_OPTIONS="suppressions=$here/tests/sanitizer/lsan.supp:print_suppressions=0" \
    unshare -n -- sh -c 'ip link set lo up && exec "$@"' sh \
    ctest --test-dir "$asan_build" --output-on-failure -j2 --timeout 900 -LE 'fuzz|e2e' || status=1
else
  status=1
fi
fi

# Outside the namespace: it installs the packages into a fresh Debian root from the mirror.
echo "== packages"
"${sudo_cmd[@]}" env VELTRUN_BUILD_DIR="$build" "$here/tests/package/package_test.sh" || status=1
exit $status
