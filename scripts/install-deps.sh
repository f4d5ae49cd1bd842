#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need, when
# they are missing. As root it runs apt-get; otherwise it prints the command
# and stops.
set -eu
packages="g++ pkg-config meson ninja-build libglib2.0-dev libglib2.0-dev-bin dbus-daemon libbenchmark-dev"
# clang with its sanitizer and libFuzzer runtimes: the fuzz and thread
# sanitizer campaigns of tests/reliability/.
packages="$packages clang libclang-rt-14-dev"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
[ -z "$missing" ] && exit 0
if [ "$(id -u)" -eq 0 ]; then
  echo "Installing:$missing"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
else
  echo "Missing packages:$missing"
  echo "Run: sudo apt-get install -y$missing"
  exit 1
fi
