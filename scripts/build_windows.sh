#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with Debian's mingw-w64 into build-win/
# (configured once, then incremental). docs/windows.md says what is built.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_WIN_BUILD_DIR:-$here/build-win}"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$here" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_TOOLCHAIN_FILE="$here/cmake/toolchain-mingw64.cmake" "$@" >/dev/null
fi
cmake --build "$build" -j"$(nproc)"
