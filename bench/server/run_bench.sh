#!/usr/bin/env bash
# Benchmark of veltrun-server beside a minimal relay on Node's ws package (reference_relay.mjs),
# same machine, same run, same load generator (signaling_load). Prints figures; asserts nothing.
#   1. idle: registered connections held and server RSS per connection (default 50 000)
#   2. relay: 1 000 accepted session pairs exchanging offer/candidate messages: throughput and
#      p50/p99 relay latency, saturated (one message in flight per connection) and at a fixed rate
#   3. attack (veltrun-server only, with its default limits): one legitimate pair's relay latency
#      and unattended access while 200 connections from 4 addresses flood a receiver that never
#      reads, hold idle HTTP sockets, spam the legitimate host with requests and wrong passwords,
#      and register with passwords in a loop (signaling_attack)
# Usage (as root): bench/server/run_bench.sh [build-dir]
# Environment: VELTRUN_BENCH_IDLE (connections), VELTRUN_BENCH_PAIRS, VELTRUN_BENCH_SECONDS,
#              VELTRUN_BENCH_ATTACKERS (default 200),
#              VELTRUN_BENCH_RATE (paced msg/s), VELTRUN_BENCH_ROUNDS (relay rounds, alternating
#              the two servers, since a shared machine's load moves between runs). Everything stays on 127.0.0.1 in a private
#              network namespace, where the port range and backlog can be widened safely.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-${VELTRUN_BUILD_DIR:-$repo/build}}"
idle="${VELTRUN_BENCH_IDLE:-50000}"
pairs="${VELTRUN_BENCH_PAIRS:-1000}"
secs="${VELTRUN_BENCH_SECONDS:-8}"
rate="${VELTRUN_BENCH_RATE:-20000}"
rounds="${VELTRUN_BENCH_ROUNDS:-3}"
attackers="${VELTRUN_BENCH_ATTACKERS:-200}"

source "$here/bench_namespace.sh"
if (( idle > hard - 1000 )); then
  echo "note: open-file hard limit is $hard here; holding $((hard - 1000)) idle connections instead of $idle"
  idle=$((hard - 1000))
fi

server_bin="$build/server/veltrun-server"
load_bin="$build/bench/server/signaling_load"
attack_bin="$build/bench/server/signaling_attack"
for f in "$server_bin" "$load_bin" "$attack_bin"; do
  [[ -x "$f" ]] || { echo "missing $f: build the targets veltrun-server, signaling_load and signaling_attack" >&2; exit 1; }
done
[[ -d "$here/node_modules/ws" ]] || (cd "$here" && npm ci --no-audit --no-fund --loglevel=error)

per_address=(--max-connections-per-address 200000 --new-ids-per-address 10000000)
[[ "${VELTRUN_BENCH_OLD_FLAGS:-0}" == 1 ]] && per_address=()

tmp="$(mktemp -d)"
pid=""
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; wait 2>/dev/null || true; rm -rf "$tmp"; }
trap cleanup EXIT

# Starts one server, sets $pid and $port from the first line it prints.
start() {
  local kind="$1" fifo="$tmp/out.$RANDOM"
  mkfifo "$fifo"
  case "$kind" in
    # The load comes from 16 loopback addresses, thousands of devices each: lift the per-address
    # limits (the main binary of an older build may not know them: VELTRUN_BENCH_OLD_FLAGS=1).
    veltrun-defaults) "$server_bin" --port 0 --log-level error >"$fifo" & ;;
    veltrun) "$server_bin" --port 0 --log-level error --max-connections 200000 "${per_address[@]}" >"$fifo" & ;;
    node) node --max-old-space-size=8192 "$here/reference_relay.mjs" 0 >"$fifo" & ;;
  esac
  pid=$!
  exec 3<"$fifo"
  local line
  read -r line <&3
  exec 3<&-
  port="${line##*[: ]}"
}
stop() { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; pid=""; }

echo "== signaling server benchmark ($(nproc) cores; $(date -u +%FT%TZ))"
for kind in veltrun node; do
  echo "-- $kind: idle connections"
  start "$kind"
  "$load_bin" idle --port "$port" --connections "$idle" --server-pid "$pid" --sources 16 || echo "($kind: idle run failed)"
  stop
done
for round in $(seq "$rounds"); do
  for kind in veltrun node; do
    echo "-- $kind: relay between $pairs session pairs (round $round, load average $(cut -d' ' -f1 /proc/loadavg))"
    start "$kind"
    "$load_bin" relay --port "$port" --pairs "$pairs" --seconds "$secs" --paced-rate "$rate" --sources 16 \
      --server-pid "$pid" | grep -v registered || echo "($kind: relay run failed)"
    stop
  done
done
for round in $(seq "$rounds"); do
  echo "-- veltrun: a legitimate pair beside $attackers attacking connections (round $round)"
  start veltrun-defaults
  "$attack_bin" --port "$port" --attackers "$attackers" --seconds "$secs" --server-pid "$pid" --sources 4 \
    || echo "(attack run failed)"
  stop
done
