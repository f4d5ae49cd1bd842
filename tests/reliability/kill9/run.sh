#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Kill -9 during writes: two producer processes (two recording threads
# each) record and rewrite metafiles as fast as they can on one volume and
# are killed with SIGKILL at random moments. After every kill each "*.xml"
# on the volume must parse as a complete metafile (old or new content,
# never empty or cut), and a kill may leave at most the one temporary file
# per writer process that its write in flight was making.
#   run.sh [--short]   1000 kills (100 with --short); RELIABILITY_SEED fixes the moments
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"

need_program reliability-producer
need_program reliability-metafile-check
kills=1000
[ "$short" -eq 1 ] && kills=100
processes=2
threads=2
wipe_every=20
seed=${RELIABILITY_SEED:-$$}
RANDOM=$seed
vol=$work/volume

if reason=$(loop_mount_works); then
  mount_image ext4 256 "$vol" || { echo "could not mount an ext4 image"; exit 1; }
  where="loop-mounted ext4 image"
else
  mkdir -p "$vol"
  where="temporary directory ($(stat -f -c %T "$vol"), $reason: no loop-mounted ext4)"
fi
echo "kill9: $kills kills of $processes producers x $threads threads on a $where, seed $seed"

checked=0 bad=0 temps_before=0 max_new_temps=0 all_new_temps=0 done_writes=0 runs=0
for ((k = 1; k <= kills; k++)); do
  pids=() ready=()
  for ((p = 0; p < processes; p++)); do
    ready+=("$work/ready.$p")
    rm -f "$work/ready.$p"
    "$build/tests/reliability/reliability-producer" --storage-id KILL9 --mount "$vol" \
      --threads "$threads" --ready "$work/ready.$p" --log "$work/log" 2>>"$work/producer.err" &
    pids+=($!)
  done
  if ! wait_for_files 20 "${ready[@]}"; then
    echo "FAILED: producers of kill $k did not get the volume writable within 20 s"
    failures=$((failures + 1))
  fi
  # The moments: each process on its own, 0 to 400 ms into its writes.
  {
    for ((p = 0; p < processes; p++)); do
      sleep "0.$(printf '%03d' $((RANDOM % 400)))"
      kill -KILL "${pids[$p]}"
    done
    for pid in "${pids[@]}"; do wait "$pid"; done
  } 2>/dev/null
  runs=$((runs + 1))

  if ! out=$("$build/tests/reliability/reliability-metafile-check" "$vol" 2>"$work/check.err"); then
    echo "FAILED: after kill $k:"
    cat "$work/check.err"
    failures=$((failures + 1))
  fi
  checked=$((checked + $(num "$out" xml)))
  bad=$((bad + $(num "$out" bad)))
  temps=$(num "$out" temps)
  new_temps=$((temps - temps_before))
  [ "$new_temps" -gt "$max_new_temps" ] && max_new_temps=$new_temps
  all_new_temps=$((all_new_temps + new_temps))
  if [ "$new_temps" -gt "$processes" ]; then
    echo "FAILED: kill $k left $new_temps new temporary files (at most $processes expected)"
    failures=$((failures + 1))
  fi
  temps_before=$temps
  if ((k % wipe_every == 0)); then
    # Keeps each check's walk short; every file was checked after each kill.
    find "$vol" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +
    temps_before=0
  fi
done
[ -f "$work/log" ] && done_writes=$(wc -l <"$work/log")

# A producer that ends by itself leaves no temporary file at all.
find "$vol" -mindepth 1 -maxdepth 1 ! -name lost+found -exec rm -rf {} +
"$build/tests/reliability/reliability-producer" --storage-id KILL9 --mount "$vol" \
  --threads "$threads" --recordings 3 2>>"$work/producer.err"
clean_rc=$?
out=$("$build/tests/reliability/reliability-metafile-check" "$vol" 2>&1)
check "a producer that ends by itself exits 0 (was $clean_rc)" [ "$clean_rc" -eq 0 ]
check "a clean end leaves every metafile complete: $out" [ "$(field "$out" bad)" = 0 ]
check "a clean end leaves no temporary file: $out" [ "$(field "$out" temps)" = 0 ]
check "a clean end wrote its recordings: $out" [ "$(field "$out" recordings)" = $((threads * 3)) ]

check "every run wrote metafiles before its kill" [ "$done_writes" -gt 0 ]
figure "volume" "$where"
figure "kills (SIGKILL at random moments)" "$runs"
figure "metafile writes reported done before the kills" "$done_writes"
figure "metafiles checked after kills" "$checked"
figure "metafiles empty, cut or unparseable" "$bad"
figure "most temporary files one kill left" "$max_new_temps"
figure "temporary files left by all kills (until a reconcile removes them)" "$all_new_temps"
finish
