# SPDX-License-Identifier: LGPL-2.1-or-later
# Shared by the campaigns' run.sh (sourced, not run). Sets $top (the source
# tree), $build (the meson build directory: RELIABILITY_BUILD, default
# "build"), $work (a scratch directory removed at exit, with every mount
# made through mount_* below undone first).
# shellcheck shell=bash

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build_dir=${RELIABILITY_BUILD:-build}
case "$build_dir" in
  /*) build=$build_dir ;;
  *) build=$top/$build_dir ;;
esac
campaign=$(basename "$(cd "$(dirname "$0")" && pwd)")
# Read by the campaigns that source this file.
short=0
if [ "${1:-}" = "--short" ]; then
  # shellcheck disable=SC2034
  short=1
fi

# Every campaign makes its mounts in a mount namespace of its own, like the
# unit tests (tests/support/private_mounts.h): a process elsewhere that
# makes a namespace of its own while a campaign's image is mounted would
# otherwise take a copy of that mount, and the campaign's umount would
# leave the image's file system alive (and the next mount of the image
# would get that old one back, shut down after a power cut). Without
# root, or where no namespace can be made, the campaigns run as they are.
if [ -z "${RELIABILITY_OWN_MOUNTS:-}" ] && [ "$(id -u)" -eq 0 ] &&
  unshare --mount --propagation private true 2>/dev/null; then
  export RELIABILITY_OWN_MOUNTS=1
  exec unshare --mount --propagation private "$0" "$@"
fi

# Every campaign runs on a private bus of its own, like the unit tests.
if [ -z "${RELIABILITY_ON_BUS:-}" ]; then
  export RELIABILITY_ON_BUS=1
  exec "$top/tests/with-private-bus.sh" "$0" "$@"
fi

figure () {
  printf 'FIGURE\t%s\t%s\t%s\n' "$campaign" "$1" "$2"
}

skip () {
  printf 'SKIP\t%s\t%s\n' "$campaign" "$1"
  exit 77
}

failures=0
# check DESCRIPTION CONDITION...: counts and names a failed check.
check () {
  local what=$1
  shift
  if "$@"; then
    return 0
  fi
  echo "FAILED: $what"
  failures=$((failures + 1))
  return 1
}

need_program () {
  [ -x "$build/tests/reliability/$1" ] ||
    { echo "$build/tests/reliability/$1 is missing: build first (ninja -C $build_dir)"; exit 1; }
}

work=$(mktemp -d "${TMPDIR:-/tmp}/recindex-$campaign.XXXXXX")
mounts=()

cleanup_work () {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[$i]}" 2>/dev/null || umount -l "${mounts[$i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup_work EXIT

is_root () {
  [ "$(id -u)" -eq 0 ]
}

# Can this machine loop-mount an image? Prints the reason when not.
loop_mount_works () {
  if ! is_root; then
    echo "not root"
    return 1
  fi
  if ! losetup -f >/dev/null 2>&1; then
    echo "no free loop device (losetup -f failed)"
    return 1
  fi
  local p
  for p in mkfs.ext4 e2fsck mkfs.vfat; do
    command -v "$p" >/dev/null || { echo "$p missing (scripts/install-deps.sh)"; return 1; }
  done
  return 0
}

# mount_image TYPE SIZE_MB DIR [OPTIONS]: a fresh image file of that file
# system, loop-mounted at DIR (made). The image is DIR.img.
mount_image () {
  local type=$1 size=$2 dir=$3 options=${4:-}
  mkdir -p "$dir"
  rm -f "$dir.img"
  truncate -s "${size}M" "$dir.img" || return 1
  case "$type" in
    ext4) mkfs.ext4 -q -F "$dir.img" || return 1 ;;
    vfat) mkfs.vfat "$dir.img" >/dev/null || return 1 ;;
    *) echo "unknown image type $type"; return 1 ;;
  esac
  remount_image "$dir" "$options"
}

# remount_image DIR [OPTIONS]: mounts DIR.img at DIR again (an unmounted
# entry left in the list is harmless: the clean-up's umount just fails).
remount_image () {
  local dir=$1 options=${2:-}
  mount -o "loop${options:+,$options}" "$dir.img" "$dir" || return 1
  mounts+=("$dir")
}

# unmount_image DIR TIMEOUT_S: unmounts DIR and waits until DIR.img is
# attached to no loop device any more, that is until its file system is
# gone and the next look at the image (e2fsck, a mount) gets what is on
# it. Says what held it when that does not come within the time.
unmount_image () {
  local dir=$1 deadline=$((SECONDS + $2)) held
  umount "$dir" || return 1
  while held=$(losetup -n -O NAME -j "$dir.img") && [ -n "$held" ]; do
    if [ "$SECONDS" -ge "$deadline" ]; then
      echo "$dir.img is still attached to $held $2 s after its unmount: its file system is held elsewhere"
      return 1
    fi
    sleep 0.01
  done
}

# mount_tmpfs SIZE DIR: a size-limited tmpfs at DIR (made).
mount_tmpfs () {
  mkdir -p "$2"
  mount -t tmpfs -o "size=$1" tmpfs "$2" || return 1
  mounts+=("$2")
}

# wait_for_files TIMEOUT_S FILE...: true once every file exists.
wait_for_files () {
  local deadline=$((SECONDS + $1)) f
  shift
  for f in "$@"; do
    while [ ! -e "$f" ]; do
      [ "$SECONDS" -ge "$deadline" ] && return 1
      sleep 0.01
    done
  done
}

# A value from "key=value" words of a line: field LINE KEY.
field () {
  local word
  for word in $1; do
    case "$word" in
      "$2"=*) echo "${word#*=}"; return 0 ;;
    esac
  done
  echo ""
}

# The same as a number for sums: 0 when the line has no such key (the
# program that should have printed it failed, and that is checked apart).
num () {
  local v
  v=$(field "$1" "$2")
  case "$v" in
    '' | *[!0-9]*) echo 0 ;;
    *) echo "$v" ;;
  esac
}

finish () {
  if [ "$failures" -ne 0 ]; then
    echo "$campaign: $failures check(s) failed"
    exit 1
  fi
  echo "$campaign: all checks passed"
  exit 0
}
