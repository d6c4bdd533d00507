#!/usr/bin/env bash
# Runs a command inside a private headless GNOME Wayland session: its own session D-Bus, PipeWire
# and WirePlumber, and Mutter with virtual monitors. Everything lives in a temporary runtime
# folder and ends with the command; the command's exit status is the script's.
#
# Usage: wayland_session.sh [--virtual-monitor WxH]... [--keep-logs DIR] -- COMMAND [ARGS...]
#   default: one virtual monitor of 1920x1080.
# The command sees DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR, WAYLAND_DISPLAY and
# XDG_SESSION_TYPE=wayland of that session, VELTRUN_WAYLAND_LOGS (the services' logs), and
# VELTRUN_MUTTER_PID and VELTRUN_PIPEWIRE_PID (for benchmarks that count the compositor's CPU).
set -euo pipefail

monitors=()
keep_logs=""
while (($#)); do
  case "$1" in
    --virtual-monitor) monitors+=("$2"); shift 2 ;;
    --keep-logs) keep_logs="$2"; shift 2 ;;
    --) shift; break ;;
    *) echo "wayland_session: unknown option $1" >&2; exit 2 ;;
  esac
done
(($#)) || { echo "usage: wayland_session.sh [--virtual-monitor WxH]... -- COMMAND [ARGS...]" >&2; exit 2; }
((${#monitors[@]})) || monitors=(1920x1080)

for tool in dbus-daemon pipewire wireplumber mutter gdbus; do
  command -v "$tool" >/dev/null || { echo "wayland_session: $tool is not installed (scripts/deps.sh test)" >&2; exit 2; }
done

runtime="$(mktemp -d "${TMPDIR:-/tmp}/veltrun-wayland.XXXXXX")"
chmod 700 "$runtime"
logs="$runtime/logs"
mkdir -p "$logs" "$runtime/config" "$runtime/state" "$runtime/data"
pids=()

cleanup() {
  local status=$?
  # Newest first: Mutter, then WirePlumber, PipeWire, and the bus last.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do kill -0 "${pids[i]}" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "${pids[i]}" 2>/dev/null || true
    wait "${pids[i]}" 2>/dev/null || true
  done
  if [[ -n "$keep_logs" ]]; then mkdir -p "$keep_logs" && cp -r "$logs/." "$keep_logs/"; fi
  if ((status != 0)) && [[ -z "$keep_logs" ]]; then
    for f in "$logs"/*.log; do echo "--- $(basename "$f") (last lines)" >&2; tail -n 15 "$f" >&2; done
  fi
  rm -rf "$runtime"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export XDG_RUNTIME_DIR="$runtime"
export XDG_CONFIG_HOME="$runtime/config" XDG_STATE_HOME="$runtime/state" XDG_DATA_HOME="$runtime/data"
export GSETTINGS_BACKEND=memory  # no dconf service: settings stay in memory
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS

# Waits until `check` succeeds, at most $1 seconds; fails with the message $2.
wait_for() {
  local seconds="$1" what="$2"
  shift 2
  for _ in $(seq $((seconds * 10))); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "wayland_session: $what did not come up within ${seconds} s" >&2
  return 1
}

has_name() {
  [[ "$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner "$1")" == "(true,)" ]]
}

bus="$runtime/bus"
dbus-daemon --session --nofork --nopidfile --address="unix:path=$bus" >"$logs/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS="unix:path=$bus"
wait_for 10 "the session bus" test -S "$bus"

pipewire >"$logs/pipewire.log" 2>&1 &
pids+=($!)
pipewire_pid=$!
wait_for 10 "PipeWire" test -S "$runtime/pipewire-0"
wireplumber >"$logs/wireplumber.log" 2>&1 &
pids+=($!)

display="veltrun-wayland-0"
mutter_args=(--headless --wayland --no-x11 --wayland-display="$display")
for m in "${monitors[@]}"; do mutter_args+=(--virtual-monitor "$m"); done
mutter "${mutter_args[@]}" >"$logs/mutter.log" 2>&1 &
pids+=($!)
mutter_pid=$!
for name in org.gnome.Mutter.DisplayConfig org.gnome.Mutter.ScreenCast org.gnome.Mutter.RemoteDesktop; do
  wait_for 30 "$name" has_name "$name"
done
wait_for 10 "the Wayland socket" test -S "$runtime/$display"

export WAYLAND_DISPLAY="$display" XDG_SESSION_TYPE=wayland VELTRUN_WAYLAND_LOGS="$logs"
export VELTRUN_MUTTER_PID="$mutter_pid" VELTRUN_PIPEWIRE_PID="$pipewire_pid"
set +e
"$@"
status=$?
set -e
exit "$status"
