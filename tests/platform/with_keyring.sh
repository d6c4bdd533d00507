#!/bin/sh
# Runs "$@" with a Secret Service of its own: a private session bus and GNOME Keyring, its login
# keyring created and unlocked with a fixed password from stdin, under a temporary home. The
# daemon leaves with the bus. With --bus-only the bus has no keyring started (one the bus may
# start on demand has no login keyring).
set -eu
start='printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
if [ "${1:-}" = --bus-only ]; then
  start=''
  shift
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
status=0
dbus-run-session -- sh -c "${start}"'exec "$@"' sh "$@" || status=$?
exit "$status"
