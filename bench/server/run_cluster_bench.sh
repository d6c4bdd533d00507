#!/usr/bin/env bash
# Benchmark of veltrun-server in cluster mode: one redis-server and three nodes on this machine,
# driven by signaling_load. Prints figures; asserts nothing.
#   1. relay latency between session pairs on the same node against pairs split over two
#      nodes (through Redis), same run, alternating rounds; throughput saturated and paced
#   2. idle: registered connections held by the three nodes together, and their RSS
# Usage (as root): bench/server/run_cluster_bench.sh [build-dir]
# Environment: VELTRUN_BENCH_PAIRS (default 500), VELTRUN_BENCH_SECONDS (5), VELTRUN_BENCH_RATE
#              (paced msg/s, 5000), VELTRUN_BENCH_ROUNDS (2), VELTRUN_BENCH_IDLE_PER_NODE (15000).
# Everything stays on 127.0.0.1 in a private network namespace.
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
repo="$(cd "$here/../.." && pwd)"
build="${1:-${VELTRUN_BUILD_DIR:-$repo/build}}"
pairs="${VELTRUN_BENCH_PAIRS:-500}"
secs="${VELTRUN_BENCH_SECONDS:-5}"
rate="${VELTRUN_BENCH_RATE:-5000}"
rounds="${VELTRUN_BENCH_ROUNDS:-2}"
idle="${VELTRUN_BENCH_IDLE_PER_NODE:-15000}"

source "$here/bench_namespace.sh"
# One load generator per node holds that node's connections: each needs a descriptor per socket.
if (( idle > hard - 1000 )); then
  echo "note: open-file hard limit is $hard here; holding $((hard - 1000)) idle connections per node instead of $idle"
  idle=$((hard - 1000))
fi

server_bin="$build/server/veltrun-server"
load_bin="$build/bench/server/signaling_load"
redis_bin="$(command -v redis-server || echo /usr/bin/redis-server)"
for f in "$server_bin" "$load_bin" "$redis_bin"; do
  [[ -x "$f" ]] || { echo "missing $f: build veltrun-server and signaling_load, install redis-server" >&2; exit 1; }
done

tmp="$(mktemp -d)"
pids=()
# Nodes first, Redis last (the nodes would log its loss otherwise).
cleanup() {
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[$i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

redis_port=6390
"$redis_bin" --port "$redis_port" --bind 127.0.0.1 --save '' --appendonly no --dir "$tmp" --daemonize no \
  --loglevel warning >"$tmp/redis.log" 2>&1 &
redis_pid=$!
pids+=("$redis_pid")
for _ in $(seq 50); do
  grep -q "Ready to accept" "$tmp/redis.log" 2>/dev/null && break
  sleep 0.1
done

ports=()
metrics_ports=()  # each node's metrics listener (the second stdout line)
node_pids=()
for n in 1 2 3; do
  fifo="$tmp/node$n.out"
  mkfifo "$fifo"
  VELTRUN_SERVER_CLUSTER_SECRET=bench-cluster-secret-0123456789 \
    "$server_bin" --port 0 --log-level error --max-connections 200000 --redis "tcp://127.0.0.1:$redis_port" \
    --node-id "node-$n" --message-rate 0 --metrics-listen 127.0.0.1:0 >"$fifo" &
  node_pids+=("$!")
  pids+=("$!")
  exec 3<"$fifo"
  read -r line <&3
  read -r metrics_line <&3
  exec 3<&-
  ports+=("${line##*[: ]}")
  metrics_line="${metrics_line%/metrics}"
  metrics_ports+=("${metrics_line##*:}")
done
sleep 1  # the nodes connect to Redis
csv() { local IFS=,; echo "$*"; }

echo "== signaling cluster benchmark: 3 nodes + redis ($(nproc) cores; $(date -u +%FT%TZ))"
for round in $(seq "$rounds"); do
  echo "-- same node: $pairs session pairs on node-1 (round $round, load average $(cut -d' ' -f1 /proc/loadavg))"
  "$load_bin" relay --ports "${ports[0]}" --pairs "$pairs" --seconds "$secs" --paced-rate "$rate" --sources 16 \
    --server-pids "$(csv "${node_pids[@]}")" | grep -v registered || echo "(same-node relay run failed)"
  echo "-- across nodes: viewers on node-1, hosts on node-2, through Redis (round $round)"
  "$load_bin" relay --ports "${ports[0]},${ports[1]}" --pairs "$pairs" --seconds "$secs" --paced-rate "$rate" \
    --sources 16 --server-pids "$(csv "${node_pids[@]}" "$redis_pid")" | grep -v registered ||
    echo "(cross-node relay run failed)"
done

echo "-- idle: $idle registered connections per node, three nodes"
loaders=()
hold=$((idle / 1000 + 20))  # long enough for the slowest loader to finish opening
for n in 0 1 2; do
  "$load_bin" idle --ports "${ports[$n]}" --connections "$idle" --server-pid "${node_pids[$n]}" --sources 16 \
    --hold "$hold" --first-id $((n * 1000000)) >"$tmp/idle$n.txt" 2>&1 &
  loaders+=("$!")
done
# Every loader reports once its node holds all its connections and keeps them open a while:
# read the cluster's figures when all three have reported.
for _ in $(seq $((hold * 10))); do
  (( $(cat "$tmp"/idle*.txt 2>/dev/null | grep -c '^idle:') == 3 )) && break
  sleep 0.1
done
cat "$tmp"/idle*.txt
rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
sleep 6  # one heartbeat round (a third of the 15 s presence period)
echo "cluster holding them: $(curl -fsS "http://127.0.0.1:${metrics_ports[0]}/metrics" | grep -E '^veltrun_cluster_(devices_online|nodes_alive) ' | tr '\n' ' ')"
echo "RSS: nodes $(( ($(rss_kib "${node_pids[0]}") + $(rss_kib "${node_pids[1]}") + $(rss_kib "${node_pids[2]}")) / 1024 )) MiB," \
  "redis $(( $(rss_kib "$redis_pid") / 1024 )) MiB"
for l in "${loaders[@]}"; do kill "$l" 2>/dev/null || true; done
