#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan + UBSan) in <build>/fuzz and runs each one: first
# over its seed corpus (bench/fuzz/corpus/<target>), then mutating for the given time with a
# working corpus in <build>/fuzz/corpus/<target>. Exits non-zero when a target fails; the input
# that made it fail is kept in <build>/fuzz/crashes/.
# Usage: bench/fuzz/run_fuzz.sh [--seconds N] [--build-only | --no-build] [target...]
#   default: every target, 60 s each
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../.." && pwd)"
build="${VELTRUN_BUILD_DIR:-$root/build}/fuzz"
targets_all=(fuzz_server_envelope fuzz_relay_splice fuzz_ws_frame fuzz_signaling_in fuzz_input_channel fuzz_compact_event)

seconds=60
build_only=0
no_build=0
targets=()
while (($#)); do
  case "$1" in
    --seconds) seconds="$2"; shift 2 ;;
    --build-only) build_only=1; shift ;;
    --no-build) no_build=1; shift ;;
    -h|--help) sed -n "2,8p" "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
  esac
done
((${#targets[@]})) || targets=("${targets_all[@]}")

if ((!no_build)); then
  if [[ ! -f "$build/build.ninja" ]]; then
    cmake -S "$here" -B "$build" -G Ninja -DCMAKE_CXX_COMPILER="${CXX_FUZZ:-clang++}" -DCMAKE_BUILD_TYPE=None >/dev/null
  fi
  cmake --build "$build" -j2 --target "${targets[@]}"
fi
((build_only)) && exit 0

status=0
mkdir -p "$build/crashes"
for t in "${targets[@]}"; do
  work="$build/corpus/$t"
  seeds="$here/corpus/$t"
  mkdir -p "$work"
  echo "== $t: seed corpus, then ${seconds}s"
  # -rss_limit_mb: a run that grows without bound counts as a failure too.
  if ! "$build/$t" -max_total_time="$seconds" -print_final_stats=1 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$build/crashes/$t-" "$work" "$seeds" 2>"$build/$t.log"; then
    status=1
    echo "$t FAILED; see $build/$t.log and $build/crashes/" >&2
    tail -40 "$build/$t.log" >&2
  fi
  grep -E "^stat::number_of_executed_units|^stat::peak_rss_mb|^#[0-9]+.*DONE" "$build/$t.log" || true
done
exit $status
