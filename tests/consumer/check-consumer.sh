#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Uses the library as a producer's developer does, from an installed copy:
#  1. builds and installs the tree into a temporary prefix;
#  2. compiles every installed header alone as C99 and as C++11, -Werror;
#  3. builds producer.c with pkg-config alone and runs it on a private bus,
#     the volume announced from another process by recindex-event-send;
#  4. builds with -Dplatform=device against a "device" platform (the
#     stand-ins, moved aside under pkg-config names of their own) and checks
#     that no stand-in is installed.
#   tests/consumer/check-consumer.sh
# Exit status: 0 when every step held, 1 otherwise.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
wait_s=10

step() { echo "consumer-check: $*"; }
die() { echo "consumer-check: FAILED: $*" >&2; exit 1; }

# Runs a command quietly; its output is shown only when it fails.
quiet() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    cat "$log" >&2
    die "$* (log above)"
  fi
}

# On the private bus: start the producer, wait until it is listening, then
# announce its volume the way the device's storage daemon would.
if [ "${1:-}" = "--on-bus" ]; then
  producer=$2 send=$3 volume=$4 ready=$5
  "$producer" "$volume" "$ready" &
  pid=$!
  for _ in $(seq 1 $((wait_s * 20))); do
    [ -e "$ready" ] && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  [ -e "$ready" ] || { kill "$pid" 2>/dev/null; wait "$pid"; die "the producer did not start"; }
  "$send" Category=Storage EventName=StorageStatus DiskID=consumer-volume \
    "DiskMountPoint=$volume" DiskAvailable=Yes DiskRemoved=No DiskFull=No DiskLocked=No \
    DiskReadOnly=No DiskStorageDisk=Yes || { kill "$pid"; wait "$pid"; die "the volume could not be announced"; }
  wait "$pid"
  exit $?
fi

# On the private bus, from the installed copy alone: the storage daemon
# stand-in and the service, then the example producer records, then the
# example Python reader (a process that starts after everything was
# announced) finds the recording through the service and walks its three
# blocks.
if [ "${1:-}" = "--examples" ]; then
  prefix=$2 work=$3 producer=$4 python=$5
  bin=$prefix/bin
  mkdir -p "$work/example-volume" "$work/example-state"
  "$bin/recindex-storaged" --volume "EXAMPLE=$work/example-volume" --always-mounted EXAMPLE \
    >"$work/storaged.log" 2>&1 &
  storaged=$!
  "$bin/recindex-indexerd" --state-dir "$work/example-state" >"$work/indexerd.log" 2>&1 &
  indexerd=$!
  stop() { kill "$indexerd" "$storaged" 2>/dev/null; wait "$indexerd" "$storaged" 2>/dev/null; }
  if ! id=$("$producer" EXAMPLE); then
    stop; cat "$work/storaged.log" "$work/indexerd.log" >&2; die "the example producer failed"
  fi
  if ! "$python" "$prefix/share/doc/recindex/examples/reader.py" EXAMPLE "$id" >"$work/reader.out"; then
    stop; cat "$work/indexerd.log" >&2; die "the example reader failed"
  fi
  stop
  blocks=$(wc -l <"$work/reader.out")
  [ "$blocks" -eq 3 ] || { cat "$work/reader.out" >&2; die "the example reader walked $blocks blocks, not 3"; }
  echo "consumer-check: the example reader walked recording $id: $(tr '\n' ';' <"$work/reader.out")"
  exit 0
fi

tmp=$(mktemp -d "${TMPDIR:-/tmp}/recindex-consumer.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix=$tmp/prefix

step "installing into a temporary prefix"
quiet "$tmp/setup.log" meson setup "$tmp/build" "$top" --prefix="$prefix" -Dbench=disabled
quiet "$tmp/build.log" ninja -j4 -C "$tmp/build"
quiet "$tmp/install.log" meson install -C "$tmp/build"
pc=$(find "$prefix" -name recindex.pc)
[ -n "$pc" ] || die "no recindex.pc installed"
libdir=$(dirname "$(dirname "$pc")")
export PKG_CONFIG_PATH=$libdir/pkgconfig
read -r -a cflags <<<"$(pkg-config --cflags recindex)"
read -r -a libs <<<"$(pkg-config --libs recindex)"

compile_headers() {
  local includedir=$1 count=0 header name
  for header in "$includedir"/*.h; do
    name=$(basename "$header")
    # A declaration after the include: a header of macros alone would
    # leave an empty translation unit, which -pedantic refuses.
    printf '#include <recindex/%s>\ntypedef int recindex_header_check;\n' "$name" >"$tmp/one.c"
    cp "$tmp/one.c" "$tmp/one.cpp"
    cc -std=c99 -Wall -Wextra -Werror -pedantic "${cflags[@]}" -c "$tmp/one.c" -o "$tmp/one.o" \
      || die "$name does not compile alone as C99"
    c++ -std=c++11 -Wall -Wextra -Werror -pedantic "${cflags[@]}" -c "$tmp/one.cpp" -o "$tmp/one.o" \
      || die "$name does not compile alone as C++11"
    count=$((count + 1))
  done
  [ "$count" -gt 0 ] || die "no headers installed in $includedir"
  step "$count installed headers compile alone as C99 and C++11, as <recindex/NAME.h>"
  # The family headers' generic names must not be reachable bare.
  printf '#include <metafile.h>\n' >"$tmp/bare.c"
  if cc -std=c99 "${cflags[@]}" -c "$tmp/bare.c" -o "$tmp/bare.o" 2>/dev/null; then
    die "<metafile.h> is on the consumer's include path"
  fi
}
compile_headers "$prefix/include/recindex"

# The link needs nothing but pkg-config: the library finds the stand-ins
# installed beside it by itself. Running from a prefix outside the loader's
# path needs LD_LIBRARY_PATH (or the program's own rpath), as for any library.
step "building the C producer with pkg-config"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$here/producer.c" "${cflags[@]}" "${libs[@]}" \
  -o "$tmp/producer" || die "producer.c does not build with pkg-config alone"

step "running the producer on a private bus"
export LD_LIBRARY_PATH=$libdir
mkdir "$tmp/volume"
"$top/tests/with-private-bus.sh" "$0" --on-bus "$tmp/producer" "$prefix/bin/recindex-event-send" \
  "$tmp/volume" "$tmp/ready" || die "the producer's recording failed"

step "building the example producer and running both examples against the installed service"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$top/examples/producer.c" "${cflags[@]}" "${libs[@]}" \
  -o "$tmp/example-producer" || die "examples/producer.c does not build with pkg-config alone"
python=
for candidate in /usr/bin/python3 python3; do
  if "$candidate" -c 'import gi' 2>/dev/null; then python=$candidate; break; fi
done
[ -n "$python" ] || die "no python3 with python3-gi (scripts/install-deps.sh installs it)"
typelib=$(find "$prefix" -name 'Recindex-0.typelib' | head -n 1)
[ -n "$typelib" ] || die "no Recindex-0.typelib installed"
GI_TYPELIB_PATH=$(dirname "$typelib") "$top/tests/with-private-bus.sh" "$0" --examples "$prefix" "$tmp" \
  "$tmp/example-producer" "$python" || die "the examples failed against the installed service"

step "building for a device platform"
device=$tmp/device
mkdir -p "$device/include" "$device/lib/pkgconfig"
mv "$prefix/include/recindex-platform/eventlib.h" "$prefix/include/recindex-platform/storagemgr.h" "$device/include/"
cp -P "$libdir"/librecindex-eventlib.so* "$libdir"/librecindex-storagemgr.so* "$device/lib/"
for lib in eventlib:recindex-eventlib storagemgr:recindex-storagemgr; do
  cat >"$device/lib/pkgconfig/device-${lib%%:*}.pc" <<EOF
Name: device-${lib%%:*}
Description: the device's ${lib%%:*} (here: the stand-in, moved aside)
Version: 1
Cflags: -I$device/include
Libs: -L$device/lib -l${lib#*:}
EOF
done
export PKG_CONFIG_PATH=$device/lib/pkgconfig
export LD_LIBRARY_PATH=$device/lib
quiet "$tmp/device-setup.log" meson setup "$tmp/device-build" "$top" --prefix="$tmp/device-prefix" \
  -Dplatform=device -Ddevice_eventlib=device-eventlib -Ddevice_storagemgr=device-storagemgr
quiet "$tmp/device-build.log" ninja -j4 -C "$tmp/device-build"
quiet "$tmp/device-install.log" meson install -C "$tmp/device-build"
stand_ins=$(find "$tmp/device-prefix" -name 'eventlib*.h' -o -name 'storagemgr*.h' \
  -o -name 'librecindex-*' | sed "s|$tmp/||")
[ -z "$stand_ins" ] || die "a device build installed stand-ins: $stand_ins"
device_pc=$(find "$tmp/device-prefix" -name recindex.pc)
device_libdir=$(dirname "$(dirname "$device_pc")")
export PKG_CONFIG_PATH=$device_libdir/pkgconfig:$device/lib/pkgconfig
export LD_LIBRARY_PATH=$device_libdir:$device/lib
read -r -a cflags <<<"$(pkg-config --cflags recindex)"
read -r -a libs <<<"$(pkg-config --libs recindex)"
compile_headers "$tmp/device-prefix/include/recindex"
cc -std=c99 -Wall -Wextra -Werror -pedantic "$here/producer.c" "${cflags[@]}" "${libs[@]}" \
  -o "$tmp/device-producer" || die "producer.c does not build against the device install"
step "the device build links the device's libraries and installs no stand-in"
