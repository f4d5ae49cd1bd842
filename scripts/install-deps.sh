#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Installs the Debian packages the build, the tests, the documentation and
# the demo need, when they are missing. As root it runs apt-get; otherwise
# it prints the command and stops. One line per run says what it did;
# apt's own output goes to a log that is shown only when it fails.
set -eu

# One package a line, so additions from parallel work merge cleanly.
packages=(
  g++
  pkg-config
  meson
  ninja-build
  libglib2.0-dev
  libglib2.0-dev-bin
  dbus-daemon
  libbenchmark-dev
  gobject-introspection
  # the example reader (examples/reader.py) loads the library's typelib
  python3-gi
  libgirepository1.0-dev
  gi-docgen
  shellcheck
  libjson-glib-dev
  libsqlite3-dev
  # the manual pages: written in scdoc, rendered by man(1) in the docs suite
  scdoc
  man-db
  groff-base
  # a real browser for the timeline's rendering test and benchmark
  chromium
  # the file systems of the reliability campaigns (mkfs, e2fsck, losetup, mount)
  e2fsprogs
  dosfstools
  util-linux
  # clang with its sanitizer and libFuzzer runtimes: the fuzz and thread
  # sanitizer campaigns
  clang
  libclang-rt-14-dev
  # the format check of the sources (.clang-format)
  clang-format
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing ${missing[*]}; run: sudo apt-get install -y ${missing[*]}"
  exit 1
fi

log=$(mktemp "${TMPDIR:-/tmp}/recindex-install-deps.XXXXXX.log")
echo "install-deps: installing ${missing[*]} (log: $log)"
export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } >"$log" 2>&1; then
  echo "install-deps: apt-get failed; its output:" >&2
  cat "$log" >&2
  exit 1
fi
rm -f "$log"
