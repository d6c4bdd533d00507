#!/usr/bin/env bash
# Installs what is missing, builds, starts a local signaling server on 127.0.0.1:8080 and the
# Veltrun window; stops the server again when the window closes.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$here/build}"

"$here/scripts/deps.sh" build
"$here/scripts/build.sh"

server_pid=""
if "$build/server/veltrun-server" --version >/dev/null 2>&1; then
  "$build/server/veltrun-server" &
  server_pid=$!
  trap '[[ -n "$server_pid" ]] && kill "$server_pid" 2>/dev/null || true' EXIT
  echo "run: signaling server on http://127.0.0.1:8080 (pid $server_pid)"
fi
"$build/src/app/veltrun" "$@"
