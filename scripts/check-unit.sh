#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Checks the service's systemd unit as built in BUILD_DIR (default build):
# `systemd-analyze verify` must be clean and the exposure that
# `systemd-analyze security --offline=true` reports must stay below 4.0.
# When systemd-analyze is missing it installs Debian's systemd package, as
# root and only when apt says that removes nothing (a machine on another
# init keeps it); otherwise it says why it skips and exits 0.
set -u
build=${1:-build}
unit="$build/indexer/recindex-indexerd.service"
program="$build/indexer/recindex-indexerd"

if [ ! -f "$unit" ] || [ ! -x "$program" ]; then
  echo "check-unit: $unit or $program is not built" >&2
  exit 1
fi

if ! command -v systemd-analyze >/dev/null; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "check-unit: skipped: systemd-analyze is missing and installing it needs root"
    exit 0
  fi
  if ! plan=$(apt-get install -s -y systemd 2>&1); then
    echo "check-unit: skipped: the systemd package cannot be installed here:"
    echo "$plan" | tail -n 3
    exit 0
  fi
  if echo "$plan" | grep -q '^Remv '; then
    echo "check-unit: skipped: installing systemd would remove packages:"
    echo "$plan" | grep '^Remv '
    exit 0
  fi
  if ! apt-get install -y -q systemd >/dev/null 2>&1 || ! command -v systemd-analyze >/dev/null; then
    echo "check-unit: skipped: the systemd package did not install"
    exit 0
  fi
fi

status=0
# verify wants the program the unit starts to exist: a copy that starts
# the built one.
tmp=$(mktemp -d "${TMPDIR:-/tmp}/recindex-check-unit.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
sed "s|^ExecStart=[^ ]*|ExecStart=$(cd "$(dirname "$program")" && pwd)/recindex-indexerd|" \
  "$unit" >"$tmp/recindex-indexerd.service"
# verify also looks up the unit's Documentation= pages: the built ones,
# laid out as man(1) finds them.
man_args=(--man=no)
if [ -f "$build/docs/man/recindex-indexerd.8" ]; then
  mkdir -p "$tmp/man/man5" "$tmp/man/man8"
  cp "$build/docs/man/recindex-indexerd.8" "$tmp/man/man8/"
  cp "$build/docs/man/recindex-indexerd.conf.5" "$tmp/man/man5/"
  man_args=()
else
  echo "check-unit: the manual pages are not built: their look-up is not checked"
fi
if ! out=$(MANPATH="$tmp/man" systemd-analyze verify "${man_args[@]}" "$tmp/recindex-indexerd.service" 2>&1) \
   || [ -n "$out" ]; then
  echo "check-unit: systemd-analyze verify is not clean:"
  echo "$out"
  status=1
fi
# The bus activation file starts the unit by its alias.
activation="$build/indexer/com.velk.Indexer.service"
alias=$(sed -n 's/^Alias=//p' "$unit")
wanted=$(sed -n 's/^SystemdService=//p' "$activation" 2>/dev/null)
if [ -z "$alias" ] || [ "$alias" != "$wanted" ] || ! grep -qx 'Name=com.velk.Indexer' "$activation"; then
  echo "check-unit: $activation starts '$wanted' for com.velk.Indexer, the unit's alias is '$alias'"
  status=1
fi
# --threshold counts tenths: above 3.9 fails.
report=$(systemd-analyze security --offline=true --threshold=39 "$unit" 2>&1)
rc=$?
echo "$report" | grep 'Overall exposure'
if [ $rc -ne 0 ]; then
  echo "check-unit: the unit's exposure is 4.0 or more:"
  echo "$report" | grep '✗'
  status=1
fi
[ $status -eq 0 ] && echo "check-unit: verify clean, exposure below 4.0, bus activation starts the unit"
exit $status
