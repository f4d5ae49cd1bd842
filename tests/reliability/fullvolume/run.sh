#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Full, read-only and vanishing volumes, each on tmpfs, a loop-mounted ext4
# image and a loop-mounted vfat image. A producer records on the volume;
# then the volume is filled (dd until ENOSPC), remounted read-only or
# lazily unmounted ("umount -l", as a pulled card) while its recordings are
# open and writing. Checked for each case:
#   - the writes fail, and every failed write is reported to the storage
#     manager (one read/write error each);
#   - the metafiles written before are all intact, no temporary file is left
#     (a failed write removes its own), and after the lazy unmount nothing
#     lands in the directory underneath;
#   - once the storage daemon's event comes, every recording is told to
#     stop with the reason of that change ("immediate" for a full volume,
#     "error" for a read-only or removed one);
#   - after space is freed, the volume is writable again or a new volume is
#     mounted, a new recording is made and written without failure.
#   run.sh [--short]   (the same cases either way: they take seconds)
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"

need_program reliability-steps
need_program reliability-metafile-check
is_root || skip "not root: mounting tmpfs, ext4 and vfat volumes needs root"
reason=$(loop_mount_works) || skip "$reason: needs loop-mounted ext4 and vfat volumes"
checker=$build/tests/reliability/reliability-metafile-check

# make_volume FS DIR
make_volume () {
  case "$1" in
    tmpfs) mount_tmpfs 4m "$2" ;;
    ext4 | vfat) mount_image "$1" 16 "$2" ;;
  esac
}

# The shell text that mounts FS at DIR again (after a lazy unmount).
remount_text () {
  case "$1" in
    tmpfs) echo "mount -t tmpfs -o size=4m tmpfs $2" ;;
    *) echo "mount -o loop $2.img $2" ;;
  esac
}

# script FS SCENARIO ID DIR OUT: the steps of one case (see reliability-steps).
script () {
  local fs=$1 scenario=$2 id=$3 dir=$4 out=$5 fault event recover
  case "$scenario" in
    full)
      fault="shell? dd if=/dev/zero of=$dir/filler1 bs=1M 2>/dev/null; dd if=/dev/zero of=$dir/filler2 bs=4k 2>/dev/null; dd if=/dev/zero of=$dir/filler3 bs=512 2>/dev/null; df $dir >&2"
      event="announce Yes No Yes No No"
      recover="shell rm -f $dir/filler1 $dir/filler2 $dir/filler3
announce Yes No No No No" ;;
    readonly)
      fault="shell mount -o remount,ro $dir"
      event="announce Yes No No No Yes"
      recover="shell mount -o remount,rw $dir
announce Yes No No No No" ;;
    vanish)
      fault="hold $dir
shell umount -l $dir"
      event="announce No Yes No No No"
      recover="release
shell $(remount_text "$fs" "$dir")
announce Yes No No No No" ;;
  esac
  local intact_dir=$dir
  # Expanded by the shell the steps program runs: $PPID is that program.
  # shellcheck disable=SC2016
  [ "$scenario" = vanish ] && intact_dir='/proc/$PPID/fd/100'
  cat <<STEPS
volume $id $dir
announce Yes No No No No
phase before
start 2
write 3
$fault
phase fault
write 3
shell? $checker $intact_dir >$out/intact 2>&1
shell find $dir -mindepth 1 ! -name lost+found | wc -l >$out/underneath
phase event
$event
wait-stop 10000
end
$recover
phase resumed
start 1
write 3
end
phase done
STEPS
}

# phase_line LOG NAME
phase_line () {
  grep "^PHASE $2 " "$1" | head -n 1
}

# listed WORD LIST: WORD is one of the comma-separated LIST.
listed () {
  case ",$2," in
    *",$1,"*) return 0 ;;
  esac
  return 1
}

# The kernel must know the file system (no module can be loaded here).
fs_known () {
  [ "$1" = tmpfs ] || grep -qw "$1" /proc/filesystems
}

# expected_reason SCENARIO
expected_reason () {
  case "$1" in
    full) echo immediate ;;
    *) echo error ;;
  esac
}

skipped=""
total_failed=0 total_reported=0 total_intact=0 total_old=0 total_temps=0 stopped_right=0 resumed=0 cases=0
for fs in tmpfs ext4 vfat; do
  if ! fs_known "$fs"; then
    echo "fullvolume: the kernel has no $fs file system (not in /proc/filesystems): its cases are skipped"
    skipped="$skipped $fs"
    continue
  fi
  for scenario in full readonly vanish; do
    name=$fs-$scenario
    id=$(echo "${fs}_$scenario" | tr '[:lower:]' '[:upper:]')
    dir=$work/$name
    out=$work/$name.out
    mkdir -p "$out"
    make_volume "$fs" "$dir" || { echo "FAILED: $name: could not make the volume"; failures=$((failures + 1)); continue; }
    mounts+=("$dir")
    script "$fs" "$scenario" "$id" "$dir" "$out" >"$out/steps"
    "$build/tests/reliability/reliability-steps" <"$out/steps" >"$out/log" 2>"$out/err"
    rc=$?
    cases=$((cases + 1))
    if [ "$rc" -ne 0 ]; then
      echo "FAILED: $name: the steps did not run to their end:"
      cat "$out/log"
      failures=$((failures + 1))
      continue
    fi
    before=$(phase_line "$out/log" before)
    fault=$(phase_line "$out/log" fault)
    event=$(phase_line "$out/log" event)
    again=$(phase_line "$out/log" resumed)
    intact=$(head -n 1 "$out/intact")
    underneath=$(cat "$out/underneath")
    failed=$(num "$fault" failed)
    reported=$(num "$fault" reported)
    reasons=$(field "$event" reasons)
    want=$(expected_reason "$scenario")
    echo "$name: before: $before"
    echo "$name: fault:  $fault"
    echo "$name: check:  $intact"
    echo "$name: event:  $event"
    echo "$name: again:  $again"
    check "$name: writes before the fault succeed" [ "$(field "$before" failed)" = 0 ]
    check "$name: writes fail on the volume" [ "$failed" -gt 0 ]
    check "$name: every failed write is reported once ($failed failed, $reported reported)" \
      [ "$failed" = "$reported" ]
    check "$name: the old metafiles are intact" [ "$(field "$intact" bad)" = 0 ]
    # 2 recordings, each its metafile and 3 blocks, before the fault.
    check "$name: the old metafiles are all there" [ "$(field "$intact" xml)" -ge 8 ]
    check "$name: no temporary file is left" [ "$(field "$intact" temps)" = 0 ]
    if [ "$scenario" = vanish ]; then
      check "$name: nothing landed underneath the unmounted volume ($underneath entries)" \
        [ "$underneath" = 0 ]
    fi
    check "$name: every recording told to stop once the event came" \
      [ "$(field "$event" all_stopped)" = yes ]
    check "$name: the stop reason is '$want' (got '$reasons')" listed "$want" "$reasons"
    check "$name: a new recording is made after recovery" [ "$(field "$again" started)" = 1 ]
    check "$name: it is written without failure" [ "$(field "$again" failed)" = 0 ]
    check "$name: it writes blocks" [ "$(field "$again" writes)" -gt 0 ]
    total_failed=$((total_failed + failed))
    total_reported=$((total_reported + reported))
    total_old=$((total_old + $(num "$intact" xml)))
    total_intact=$((total_intact + $(num "$intact" xml) - $(num "$intact" bad)))
    total_temps=$((total_temps + $(num "$intact" temps)))
    listed "$want" "$reasons" && stopped_right=$((stopped_right + 1))
    [ "$(field "$again" failed)" = 0 ] && [ "$(field "$again" started)" = 1 ] && resumed=$((resumed + 1))
    umount "$dir" 2>/dev/null
  done
done

figure "cases (full, read-only, lazy unmount x tmpfs, ext4, vfat)" "$cases"
[ -n "$skipped" ] && figure "file systems skipped (not in the kernel)" "${skipped# }"
figure "writes failed" "$total_failed"
figure "failures reported to the storage manager" "$total_reported"
figure "old metafiles intact" "$total_intact of $total_old"
figure "temporary files left" "$total_temps"
figure "cases stopped with the right reason" "$stopped_right of $cases"
figure "cases that resumed recording" "$resumed of $cases"
finish
