#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Power cut: a producer records on a loop-mounted ext4 volume; at a random
# moment the file system is shut down without flushing its journal (as a
# pulled plug leaves it), the producer is killed, the volume unmounted,
# checked with "e2fsck -fy" and mounted again. Every "*.xml" must then
# parse as a complete metafile (old or new content, never empty or cut).
# Every metafile write the library reported done must still be there.
# First the method itself is checked: data written without a sync must be
# lost by it, synced data kept, or the campaign could not fail.
# Mounted with noauto_da_alloc, so ext4's flush-on-rename heuristic cannot
# make up for a missing sync in the library.
#   run.sh [--short]   50 cuts (10 with --short); RELIABILITY_SEED fixes the moments
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"

need_program reliability-producer
need_program reliability-metafile-check
need_program reliability-fs-shutdown
reason=$(loop_mount_works) || skip "$reason: needs a loop-mounted ext4 volume"
runs=50
[ "$short" -eq 1 ] && runs=10
threads=2
seed=${RELIABILITY_SEED:-$$}
RANDOM=$seed
vol=$work/volume
options=noauto_da_alloc
shutdown_tool=$build/tests/reliability/reliability-fs-shutdown

mount_image ext4 128 "$vol" "$options" || { echo "could not mount an ext4 image"; exit 1; }
echo "powercut: $runs cuts of a producer with $threads threads on a loop-mounted ext4 image ($options), seed $seed"

# After the shutdown (and the writers' end): unmount, e2fsck, mount again.
# The shut-down file system must be gone before either looks at the image.
# Sets fsck_rc.
recover () {
  unmount_image "$vol" 60 || return 1
  e2fsck -fy "$vol.img" >"$work/fsck.log" 2>&1
  fsck_rc=$?
  remount_image "$vol" "$options"
}

# The method: a file written without sync must not come back whole, a
# file written with fsync must.
head -c 262144 /dev/urandom >"$work/pattern"
dd if="$work/pattern" of="$vol/synced" bs=64k conv=fsync status=none
dd if="$work/pattern" of="$vol/unsynced" bs=64k status=none
if ! "$shutdown_tool" "$vol" || ! recover; then
  echo "FAILED: the shutdown, unmount or remount did not work"
  exit 1
fi
unsynced_kept=no synced_kept=no
cmp -s "$work/pattern" "$vol/unsynced" && unsynced_kept=yes
cmp -s "$work/pattern" "$vol/synced" && synced_kept=yes
echo "method: unsynced file kept whole: $unsynced_kept, synced file kept: $synced_kept, e2fsck exit $fsck_rc"
check "the cut loses data written without sync" [ "$unsynced_kept" = no ]
check "the cut keeps data written with fsync" [ "$synced_kept" = yes ]
rm -f "$vol/synced" "$vol/unsynced"

checked=0 bad=0 max_temps=0 fsck_errors=0 confirmed=0 lost=0 seen=0 seen_lost=0 done_runs=0
for ((k = 1; k <= runs; k++)); do
  find "$vol" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +
  sync -f "$vol"
  rm -f "$work/ready" "$work/log"
  "$build/tests/reliability/reliability-producer" --storage-id POWERCUT --mount "$vol" \
    --threads "$threads" --ready "$work/ready" --log "$work/log" 2>>"$work/producer.err" &
  pid=$!
  if ! wait_for_files 20 "$work/ready"; then
    echo "FAILED: the producer of cut $k did not get the volume writable within 20 s"
    failures=$((failures + 1))
  fi
  sleep "0.$(printf '%03d' $((50 + RANDOM % 700)))"
  if ! "$shutdown_tool" "$vol"; then
    echo "FAILED: the shutdown of cut $k did not work"
    failures=$((failures + 1))
  fi
  { kill -KILL "$pid"; wait "$pid"; } 2>/dev/null
  recover || { echo "FAILED: unmount, e2fsck or mount after cut $k"; exit 1; }
  done_runs=$((done_runs + 1))
  if [ "$fsck_rc" -ge 4 ]; then
    echo "FAILED: e2fsck could not repair the volume after cut $k (exit $fsck_rc)"
    cat "$work/fsck.log"
    failures=$((failures + 1))
  fi
  # A replayed journal always leaves the free counts to fix; anything else
  # e2fsck had to repair is worth a look.
  repairs=$(awk '/\? yes$/ && prev !~ /count wrong/ {n++} {prev = $0} END {print n + 0}' "$work/fsck.log")
  if [ "$repairs" -ne 0 ]; then
    fsck_errors=$((fsck_errors + 1))
    echo "cut $k: e2fsck repaired more than the free counts:"
    cat "$work/fsck.log"
  fi

  if ! out=$("$build/tests/reliability/reliability-metafile-check" "$vol" 2>"$work/check.err"); then
    echo "FAILED: after cut $k:"
    cat "$work/check.err"
    failures=$((failures + 1))
  fi
  checked=$((checked + $(num "$out" xml)))
  bad=$((bad + $(num "$out" bad)))
  temps=$(num "$out" temps)
  [ "$temps" -gt "$max_temps" ] && max_temps=$temps
  if [ "$temps" -gt "$threads" ]; then
    echo "FAILED: cut $k left $temps temporary files (at most $threads expected)"
    failures=$((failures + 1))
  fi
  # What the cut left of the writes the library had reported done ("ok"),
  # and of the new blocks' metafiles merely seen on the volume ("seen"):
  # the library does not say whether those writes succeeded, so a cut may
  # take them back.
  if [ -f "$work/log" ]; then
    while read -r kind path; do
      if [ "$kind" = ok ]; then
        confirmed=$((confirmed + 1))
        [ -f "$path" ] || { lost=$((lost + 1)); echo "cut $k: reported written, gone: ${path#"$vol"/}"; }
      else
        seen=$((seen + 1))
        [ -f "$path" ] || seen_lost=$((seen_lost + 1))
      fi
    done < <(sort -u "$work/log")
  fi
done
check "no metafile reported written is missing after a cut" [ "$lost" -eq 0 ]

figure "cuts (shutdown without journal flush at random moments)" "$done_runs"
figure "method: unsynced data lost / synced data kept" "$([ "$unsynced_kept" = no ] && echo yes || echo no) / $synced_kept"
figure "metafiles checked after cuts" "$checked"
figure "metafiles empty, cut or unparseable" "$bad"
figure "most temporary files one cut left" "$max_temps"
figure "metafiles reported written (distinct)" "$confirmed"
figure "reported written, missing after the cut" "$lost"
figure "new blocks' metafiles seen (write not reported) / missing after the cut" "$seen / $seen_lost"
figure "cuts after which e2fsck repaired more than the free counts" "$fsck_errors"
finish
