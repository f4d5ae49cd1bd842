#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The whole system for a long while on a small card: the storage daemon,
# the indexer service, a producer recording six recordings at once through
# the public API (about 1 MB/s in all) and a reader walking and sizing them
# through the service, while the service and the producer are killed
# (SIGKILL) and restarted and the card is pulled and put back at seeded
# random moments. Retention keeps 20 % free.
# At every checkpoint and at the end:
#   - `recindex-volume verify` finds no problem on the card;
#   - no block is marked repaired that its producer finished, no recording
#     got one block id twice, no recording of a producer gone for longer
#     than the longest block plus a check interval lacks a stop;
#   - no walk from a recording's start came back empty while the service
#     had blocks for it;
# and all along: free space under the floor for at most two check
# intervals at a time (while the service can act), the write-ahead log
# within its bound, the resident sizes flat after the warm-up. At the end,
# after a last restart of the service (a reconcile), every row has its
# files and every file its row.
# The card is a loop-mounted 96 MB ext4 image when root (a pull is a lazy
# unmount), else a plain directory with a 96 MB space budget (a pull
# renames it away).
#   run.sh [--short]   20 minutes (3 with --short); RELIABILITY_SEED fixes the
#                      moments, RELIABILITY_SOAK_SECONDS the length,
#                      RELIABILITY_SOAK_KEEP=DIR keeps the logs
set -uo pipefail
# shellcheck source-path=SCRIPTDIR source=../lib.sh
. "$(dirname "$0")/../lib.sh"

need_program reliability-soak-producer
need_program reliability-soak-reader
need_program reliability-soak-check
for p in indexer/recindex-indexerd tools/storaged/recindex-storaged tools/volume/recindex-volume; do
  [ -x "$build/$p" ] || { echo "$build/$p is missing: build first (ninja -C $build_dir)"; exit 1; }
done

seconds=${RELIABILITY_SOAK_SECONDS:-1200}
[ "$short" -eq 1 ] && seconds=${RELIABILITY_SOAK_SECONDS:-170}
seed=${RELIABILITY_SEED:-$$}
RANDOM=$seed
id=SOAK
card_mb=96
card_bytes=$((card_mb * 1024 * 1024))
floor_percent=20
interval=2
longest=20
block_ms=5000
rate=170000
# A recording of a producer gone for this long must have its stop: the
# longest block, a check interval, and the service's own start.
grace=$((longest + interval + 15))
vol=$work/card
db=$vol/.recindex/index.db
state=$work/state
mkdir -p "$state"

loop_dev=""
loop_fd=""
pids_to_end=()
# shellcheck disable=SC2317  # run by the EXIT trap
end_processes () {
  local pid
  # Only the campaign's own shell: a subshell that ends must not take the
  # processes and the card with it.
  [ "$BASHPID" -eq "$$" ] || return 0
  for pid in "${pids_to_end[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  wait 2>/dev/null
  # RELIABILITY_SOAK_KEEP=DIR keeps the logs (not the card) for a look.
  if [ -n "${RELIABILITY_SOAK_KEEP:-}" ]; then
    mkdir -p "$RELIABILITY_SOAK_KEEP" && cp "$work"/*.log "$work"/*.err "$work"/deaths \
      "$work"/reader.out "$RELIABILITY_SOAK_KEEP"/ 2>/dev/null
  fi
  cleanup_work
  if [ -n "$loop_dev" ]; then
    [ -n "$loop_fd" ] && exec {loop_fd}<&-
    losetup -d "$loop_dev" 2>/dev/null
  fi
}
trap end_processes EXIT

budget_line=""
if reason=$(loop_mount_works); then
  if ! truncate -s "${card_mb}M" "$work/card.img" || ! mkfs.ext4 -q -F "$work/card.img"; then
    echo "could not make the card image"
    exit 1
  fi
  # One loop device for the whole run: a card put back while the old mount
  # is still held lazily is the same device, so the kernel shares the one
  # file system rather than mounting the image twice.
  loop_dev=$(losetup -f --show "$work/card.img") || { echo "losetup failed"; exit 1; }
  # Held open for the run: a detach asked meanwhile (by anyone) only takes
  # effect once the campaign lets go, so the card always comes back.
  exec {loop_fd}<"$loop_dev"
  mkdir -p "$vol"
  mount "$loop_dev" "$vol" || { echo "could not mount the card"; exit 1; }
  mounts+=("$vol")
  where="loop-mounted ${card_mb} MB ext4 image"
  storaged_args=(--volume "$id=$vol" --full-below $((4 << 20)))
else
  mkdir -p "$vol"
  where="plain directory with a ${card_mb} MB space budget ($reason: no loop-mounted card)"
  budget_line="space-budget-bytes=$card_bytes"
  storaged_args=(--volume "$id=$vol" --always-mounted "$id")
fi
cat >"$work/indexerd.conf" <<CONF
[Indexer]
StateDirectory=$state
LongestBlockSeconds=$longest
[retention]
min-free-percent=$floor_percent
check-interval-seconds=$interval
$budget_line
CONF
echo "soak: $seconds s on a $where, seed $seed"

# The log's bound on this card (2 % of it, 1 to 16 MiB) and one batch.
wal_bound=$((card_bytes * 2 / 100))
[ "$wal_bound" -lt $((1 << 20)) ] && wal_bound=$((1 << 20))
[ "$wal_bound" -gt $((16 << 20)) ] && wal_bound=$((16 << 20))
wal_allowed=$((wal_bound + (512 << 10)))

deaths=$work/deaths
plog=$work/producer.log
: >"$deaths"
: >"$plog"

"$build/tools/storaged/recindex-storaged" "${storaged_args[@]}" --space-interval-ms 500 \
  >"$work/storaged.log" 2>&1 &
storaged_pid=$!
pids_to_end+=("$storaged_pid")

service_pid=""
service_runs=0
service_ready_at=0
start_service () {
  service_runs=$((service_runs + 1))
  "$build/indexer/recindex-indexerd" --config "$work/indexerd.conf" --verbose \
    >"$work/indexerd.$service_runs.log" 2>&1 &
  service_pid=$!
  pids_to_end+=("$service_pid")
  echo "service $(date +%s)" >>"$deaths"
}
# Ready once it says the card is: a reconcile ran.
wait_service_ready () {
  local deadline=$((SECONDS + 90))
  while ! grep -q "ready volumes: '$id'" "$work/indexerd.$service_runs.log" 2>/dev/null; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
  service_ready_at=$SECONDS
}
producer_pid=""
producer_runs=0
start_producer () {
  producer_runs=$((producer_runs + 1))
  "$build/tests/reliability/reliability-soak-producer" --storage-id "$id" --log "$plog" \
    --recordings 6 --block-ms "$block_ms" --rate "$rate" --seed $((seed + producer_runs)) \
    >>"$work/producer.err" 2>&1 &
  producer_pid=$!
  pids_to_end+=("$producer_pid")
}
"$build/tests/reliability/reliability-soak-reader" --storage-id "$id" --producer-log "$plog" \
  --out "$work/reader.out" >>"$work/reader.err" 2>&1 &
reader_pid=$!
pids_to_end+=("$reader_pid")

start_service
wait_service_ready || { echo "FAILED: the service never had the card ready"; exit 1; }
start_producer

card_in=1
rss_of () {
  local kib
  kib=$(awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null)
  echo "${kib:-0}"
}
free_bytes () {
  if [ -z "$budget_line" ]; then
    echo $(($(stat -f -c '%a * %S' "$vol")))
  else
    local used
    used=$(du -sb "$vol" 2>/dev/null | cut -f 1)
    echo $((card_bytes - ${used:-0}))
  fi
}
# The floor as retention computes it: of the file system's own size (an
# ext4 image gives some of its bytes to the journal and tables), or of
# the budget.
if [ -z "$budget_line" ]; then
  floor_bytes=$(($(stat -f -c '%b * %S' "$vol") * floor_percent / 100))
else
  floor_bytes=$((card_bytes * floor_percent / 100))
fi
under_since=-1 longest_under=0 wal_max=0 samples=0 under_samples=0
warm_until=$((seconds / 4))
service_rss_warm=0 service_rss_max=0 producer_rss_warm=0 producer_rss_max=0
t0=$SECONDS

# One second of watching: free space, the log, resident sizes.
sample () {
  local now=$((SECONDS - t0)) free wal rss
  if [ "$card_in" -eq 1 ] && [ -n "$service_pid" ] &&
    [ $((SECONDS - service_ready_at)) -gt "$interval" ]; then
    free=$(free_bytes)
    samples=$((samples + 1))
    if [ "$free" -lt "$floor_bytes" ]; then
      under_samples=$((under_samples + 1))
      [ "$under_since" -lt 0 ] && under_since=$SECONDS
      [ $((SECONDS - under_since)) -gt "$longest_under" ] && longest_under=$((SECONDS - under_since))
    else
      under_since=-1
    fi
  else
    under_since=-1
  fi
  wal=$(stat -c %s "$db-wal" 2>/dev/null || echo 0)
  [ "$wal" -gt "$wal_max" ] && wal_max=$wal
  if [ -n "$service_pid" ]; then
    rss=$(rss_of "$service_pid")
    if [ "$now" -le "$warm_until" ]; then
      [ "$rss" -gt "$service_rss_warm" ] && service_rss_warm=$rss
    else
      [ "$rss" -gt "$service_rss_max" ] && service_rss_max=$rss
    fi
  fi
  if [ -n "$producer_pid" ]; then
    rss=$(rss_of "$producer_pid")
    if [ "$now" -le "$warm_until" ]; then
      [ "$rss" -gt "$producer_rss_warm" ] && producer_rss_warm=$rss
    else
      [ "$rss" -gt "$producer_rss_max" ] && producer_rss_max=$rss
    fi
  fi
}

# observe SECONDS: samples once a second meanwhile.
observe () {
  local i
  for ((i = 0; i < $1; i++)); do
    sample
    sleep 1
  done
}

verify_failures=0 checkpoints=0
declare -A interrupted_blocks=()
: >"$work/pulls"
# interrupted_block FINDING: the finding is a block's metafile without its
# media file, of a block the producer never finished, made at most 15 s
# before the producer was killed or the card pulled: the kill or the pull
# came between the library's metafile and the producer's first media
# write, and the card keeps what it had. Anything else is a problem.
interrupted_block () {
  local path=${1#problem: } block made moment
  case "$1" in
    *": block metafile without its media file") path=${path%%: *} ;;
    *) return 1 ;;
  esac
  block=$(basename "$path" .xml)
  grep -q " $block\$" <(grep '^finished ' "$plog") && return 1
  # The id's date and time are the block's start in local time.
  made=$(date -d "${block:0:8} ${block:9:2}:${block:11:2}:${block:13:2}" +%s 2>/dev/null) || return 1
  while read -r moment; do
    [ "$moment" -ge "$made" ] && [ "$moment" -le $((made + 15)) ] && return 0
  done < <(cat "$work/pulls"; awk '$1 == "dead" {print $3}' "$deaths")
  return 1
}
# verify: the card as `recindex-volume verify` sees it, asked again twice
# to step over a block half made or half deleted at that very moment.
verify_card () {
  local line real
  for _ in 1 2 3; do
    "$build/tools/volume/recindex-volume" verify "$vol" >"$work/verify.out" 2>&1
    [ $? -eq 2 ] && { sleep 1; continue; }
    real=0
    while read -r line; do
      if interrupted_block "$line"; then
        interrupted_blocks[$line]=1
      else
        real=$((real + 1))
      fi
    done < <(grep '^problem: ' "$work/verify.out")
    [ "$real" -eq 0 ] && return 0
    sleep 1
  done
  return 1
}
checkpoint () {
  local strict=${1:-} out
  checkpoints=$((checkpoints + 1))
  if ! verify_card; then
    verify_failures=$((verify_failures + 1))
    echo "FAILED: checkpoint $checkpoints: recindex-volume verify:"
    grep '^problem' "$work/verify.out" | head -n 20
    failures=$((failures + 1))
  fi
  out=$("$build/tests/reliability/reliability-soak-check" --mount "$vol" --db "$db" \
    --producer-log "$plog" --deaths "$deaths" --grace-s "$grace" ${strict:+"$strict"} 2>"$work/check.err")
  local rc=$?
  last_check=$out
  if [ "$rc" -ne 0 ]; then
    echo "FAILED: checkpoint $checkpoints${strict:+ (strict)}: $out"
    head -n 20 "$work/check.err"
    failures=$((failures + 1))
  fi
}

kills_service=0 kills_producer=0 pulls=0 next_checkpoint=60
[ "$short" -eq 1 ] && next_checkpoint=40
checkpoint_every=$next_checkpoint
while [ $((SECONDS - t0)) -lt "$seconds" ]; do
  observe $((4 + RANDOM % 9))
  case $((RANDOM % 10)) in
    0 | 1)
      kill -KILL "$service_pid" 2>/dev/null
      wait "$service_pid" 2>/dev/null
      kills_service=$((kills_service + 1))
      service_pid=""
      observe $((RANDOM % 3))
      start_service
      wait_service_ready || { echo "FAILED: the service restarted after kill $kills_service never had the card ready"; failures=$((failures + 1)); }
      ;;
    2 | 3)
      kill -KILL "$producer_pid" 2>/dev/null
      wait "$producer_pid" 2>/dev/null
      echo "dead $producer_pid $(date +%s)" >>"$deaths"
      kills_producer=$((kills_producer + 1))
      producer_pid=""
      observe $((RANDOM % 4))
      start_producer
      ;;
    4)
      pulls=$((pulls + 1))
      date +%s >>"$work/pulls"
      card_in=0
      if [ -n "$loop_dev" ]; then
        umount -l "$vol"
      else
        mv "$vol" "$vol.out"
      fi
      observe $((2 + RANDOM % 4))
      if [ -n "$loop_dev" ]; then
        mount "$loop_dev" "$vol" || { echo "FAILED: the card could not be put back"; failures=$((failures + 1)); }
      else
        mv "$vol.out" "$vol"
      fi
      card_in=1
      service_ready_at=$SECONDS
      ;;
  esac
  if [ $((SECONDS - t0)) -ge "$next_checkpoint" ] && [ -n "$service_pid" ]; then
    next_checkpoint=$((next_checkpoint + checkpoint_every))
    checkpoint
  fi
done

# A producer signalled before its main has run dies of the signal instead
# of ending its recordings: the end waits (at most 30 s) until the last one
# has started a recording, which it logs with its pid.
wait_producer_started () {
  local i
  for i in $(seq 1 600); do
    grep -q "^start .* $producer_pid\$" "$plog" 2>/dev/null && return 0
    kill -0 "$producer_pid" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The end: the producer ends its recordings, the service restarts once
# more (a reconcile of everything), and everything must match.
wait_producer_started || echo "soak: the last producer did not start a recording within 30 s"
kill -TERM "$producer_pid" 2>/dev/null
wait "$producer_pid"
producer_rc=$?
producer_pid=""
observe $((interval + 3))
kill -TERM "$service_pid" 2>/dev/null
wait "$service_pid"
service_rc=$?
wal_after_clean=$(stat -c %s "$db-wal" 2>/dev/null || echo 0)
start_service
wait_service_ready || { echo "FAILED: the last start of the service never had the card ready"; failures=$((failures + 1)); }
observe $((interval * 2 + 2))
checkpoint --strict
kill -TERM "$reader_pid" 2>/dev/null
wait "$reader_pid"
reader=$(cat "$work/reader.out" 2>/dev/null)
kill -TERM "$service_pid" 2>/dev/null
wait "$service_pid"
last_service_rc=$?

check "the producer ended cleanly on SIGTERM (exit $producer_rc)" [ "$producer_rc" -eq 0 ]
check "the service ended cleanly on SIGTERM (exit $service_rc, then $last_service_rc)" \
  [ $((service_rc + last_service_rc)) -eq 0 ]
check "no walk from a recording's start came back empty while the service had blocks: $reader" \
  [ "$(num "$reader" empty)" -eq 0 ]
check "the reader walked ($reader)" [ "$(num "$reader" walks)" -gt 0 ]
check "free space under the floor for at most two check intervals at a time (longest $longest_under s)" \
  [ "$longest_under" -le $((2 * interval + 1)) ]
check "the write-ahead log within its bound ($wal_max of $wal_allowed bytes)" \
  [ "$wal_max" -le "$wal_allowed" ]
check "the write-ahead log is empty after a clean stop ($wal_after_clean bytes)" \
  [ "$wal_after_clean" -eq 0 ]
# Flat: at most half as much again as the warm-up's peak, and 8 MiB.
check "the service's resident size flat after the warm-up ($service_rss_warm -> $service_rss_max KiB)" \
  [ "$service_rss_max" -le $((service_rss_warm * 3 / 2 + 8192)) ]
check "the producer's resident size flat after the warm-up ($producer_rss_warm -> $producer_rss_max KiB)" \
  [ "$producer_rss_max" -le $((producer_rss_warm * 3 / 2 + 8192)) ]
check "the producer recorded blocks" [ "$(grep -c '^finished ' "$plog")" -gt 0 ]
check "retention deleted blocks" [ "$(cat "$work"/indexerd.*.log | grep -c 'deleted block')" -gt 0 ]

figure "card" "$where"
figure "seed" "$seed"
figure "seconds" "$seconds"
figure "service kills (SIGKILL) and restarts" "$kills_service"
figure "producer kills (SIGKILL) and restarts" "$kills_producer"
figure "card pulls" "$pulls"
figure "checkpoints (verify and index checks)" "$checkpoints"
figure "blocks a kill or a pull left with a metafile and no media (not counted as problems)" "${#interrupted_blocks[@]}"
figure "recordings made" "$(grep -c '^start ' "$plog")"
figure "blocks made / finished by the producer" "$(grep -c '^block ' "$plog") / $(grep -c '^finished ' "$plog")"
figure "blocks deleted by retention" "$(cat "$work"/indexerd.*.log | grep -c 'deleted block')"
figure "recordings ended by the service (producer gone)" "$(cat "$work"/indexerd.*.log | grep -c 'has no producer any more')"
figure "blocks marked repaired" "$(cat "$work"/indexerd.*.log | grep -c 'marked repaired')"
figure "index at the end" "$last_check"
figure "reader" "$reader"
figure "longest time under the free-space floor (s)" "$longest_under"
figure "seconds under the floor / sampled" "$under_samples / $samples"
figure "largest write-ahead log (bytes; bound $wal_bound)" "$wal_max"
figure "service resident size, warm-up peak -> later peak (KiB)" "$service_rss_warm -> $service_rss_max"
figure "producer resident size, warm-up peak -> later peak (KiB)" "$producer_rss_warm -> $producer_rss_max"
finish
