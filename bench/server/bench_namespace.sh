# Shared start of the server benchmarks (source it first): re-runs the script inside a private
# network namespace with only loopback, widens the port range and backlog there, and raises the
# open-file limit as far as this process may. Sets `hard` to that limit.
if [[ -z "${VELTRUN_BENCH_IN_NS:-}" ]]; then
  exec unshare -n -- env VELTRUN_BENCH_IN_NS=1 "$0" "$@"
fi
ip link set lo up
sysctl -qw net.ipv4.ip_local_port_range="1024 65535"
sysctl -qw net.core.somaxconn=8192
# Every connection is a descriptor in the server and one in the load generator. Without
# CAP_SYS_RESOURCE the hard limit cannot be raised: hold as many as it allows and say so.
hard="$(ulimit -Hn)"
[[ "$hard" == unlimited ]] && hard=1048576
ulimit -n "$hard"
