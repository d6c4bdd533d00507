#!/bin/sh
# Runs "$@" with a Secret Service of its own: a private session bus and GNOME Keyring, its login
# keyring created and unlocked with a fixed password from stdin, under a temporary home. The
# daemon leaves with the bus. With --bus-only the bus has no keyring started (one the bus may
# start on demand has no login keyring); with --keep-home the caller's home and XDG folders stay.
set -eu
start='printf test | gnome-keyring-daemon --unlock --components=secrets >/dev/null && '
keep_home=0
while :; do
  case "${1:-}" in
    --bus-only) start='' ;;
    --keep-home) keep_home=1 ;;
    *) break ;;
  esac
  shift
done
if [ "$keep_home" = 0 ]; then
  home=$(mktemp -d)
  trap 'rm -rf "$home"' EXIT
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
fi
status=0
dbus-run-session -- sh -c "${start}"'exec "$@"' sh "$@" || status=$?
exit "$status"
