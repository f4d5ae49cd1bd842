#!/usr/bin/env bash
# Runs one command on a private bus of its own, exported as the system bus,
# with a temporary directory of its own (TMPDIR) for everything the command
# writes. The daemon is stopped only after the command has exited: GLib's
# shared bus connection ends the process when its bus goes away. The
# directory is removed however the command ends, so a failed or crashed
# test leaves nothing behind for a later run to trip over.
set -u
here=$(cd "$(dirname "$0")" && pwd)
tmp=$(mktemp -d "${TMPDIR:-/tmp}/recindex-bus.XXXXXX")
daemon=

cleanup () {
  if [ -n "$daemon" ]; then
    kill "$daemon" 2>/dev/null
    wait "$daemon" 2>/dev/null
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

dbus-daemon --config-file="$here/private-bus.conf" --nofork --nopidfile \
  --address="unix:path=$tmp/bus" --print-address=1 >"$tmp/address" 2>"$tmp/daemon.log" &
daemon=$!
for _ in $(seq 1 200); do
  [ -s "$tmp/address" ] && break
  sleep 0.025
done
if [ ! -s "$tmp/address" ]; then
  echo "with-private-bus: dbus-daemon did not start:" >&2
  cat "$tmp/daemon.log" >&2
  exit 99
fi
DBUS_SYSTEM_BUS_ADDRESS=$(head -n 1 "$tmp/address")
export DBUS_SYSTEM_BUS_ADDRESS
# Nothing under test may reach the machine's own session bus either.
export DBUS_SESSION_BUS_ADDRESS="$DBUS_SYSTEM_BUS_ADDRESS"
mkdir "$tmp/tmp"
# Searchable by everyone: a test that drops root to check permission
# failures (the volume walk's unreadable directory) still reaches its tree.
chmod 0755 "$tmp" "$tmp/tmp"
export TMPDIR="$tmp/tmp"
"$@"
rc=$?
cleanup
trap - EXIT
exit $rc
