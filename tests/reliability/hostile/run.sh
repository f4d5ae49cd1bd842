#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Hostile-input campaign: hostile_sender floods the bus with random
# storage status, indexer status and deletion events (keys missing,
# unknown keys, huge values, every status text) while hostile_producer
# records on the volume they name, built with AddressSanitizer and
# UndefinedBehaviorSanitizer (build dir build-hostile) and run with
# G_DEBUG=fatal-criticals, so a GLib critical ends it. Pass: the producer
# ran to the end event and exited 0 (its handling never stopped moving
# for 60 s), it handled the last event less than 5 s (short form: 1 s)
# after the sender had sent it, every event of the three classes reached
# it, no critical and no sanitizer report.
#   run.sh           200 000 events
#   run.sh --short    50 000 events
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
campaign=hostile
build="$top/${HOSTILE_BUILD:-build-hostile}"
events=200000
max_lag_ms=5000
if [ "${1:-}" = "--short" ]; then
  events=50000
  max_lag_ms=1000
fi
seed=${HOSTILE_SEED:-$RANDOM}

cd "$top" || exit 1
if [ ! -f "$build/build.ninja" ]; then
  meson setup "$build" -Db_sanitize=address,undefined -Db_lundef=false -Dbench=disabled \
    >"${TMPDIR:-/tmp}/$campaign-setup.log" 2>&1 || { cat "${TMPDIR:-/tmp}/$campaign-setup.log"; echo "hostile: configuring failed"; exit 1; }
fi
ninja -C "$build" -j4 tests/reliability/hostile/hostile_producer \
  tests/reliability/hostile/hostile_sender >"$build/hostile-build.log" 2>&1 \
  || { tail -40 "$build/hostile-build.log"; echo "hostile: building failed"; exit 1; }

work=$(mktemp -d)
# HOSTILE_KEEP=1 keeps the run's files (the logs of both processes).
[ -n "${HOSTILE_KEEP:-}" ] || trap 'rm -rf "$work"' EXIT
export G_DEBUG=fatal-criticals G_SLICE=always-malloc
# Stacks of allocations are unwound the fast way: the slow unwinder on
# every allocation (fast_unwind_on_malloc=0, as the unit tests' ASan run
# uses for its leak reports) costs the producer more than the events it
# handles, and the lag would measure the sanitizer. Leaks are still found.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1:detect_odr_violation=0:fast_unwind_on_malloc=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export HOSTILE_BIN="$build/tests/reliability/hostile" HOSTILE_WORK="$work"
export HOSTILE_EVENTS="$events" HOSTILE_SEED_USED="$seed"

echo "hostile: $events events, seed $seed (HOSTILE_SEED=$seed repeats the run)"
start=$(date +%s)
# One private bus for both processes.
"$top/tests/with-private-bus.sh" "$here/session.sh"
elapsed=$(( $(date +%s) - start ))

status=0
fail () {
  echo "hostile: FAIL: $1"
  status=1
}
producer_rc=$(cat "$work/producer.rc" 2>/dev/null || echo none)
sender_rc=$(cat "$work/sender.rc" 2>/dev/null || echo none)
read -r _ sent _ sent_storage _ sent_indexer _ sent_deletion < <(cat "$work/sender.out" 2>/dev/null)
read -r _ _ got_storage _ got_indexer _ got_deletion _ recordings _ refused _ stops \
  < <(grep '^delivered' "$work/producer.out" 2>/dev/null)
criticals=$(grep -c 'CRITICAL' "$work/producer.err")
sanitizer=$(grep -c -E 'ERROR: (Address|Leak)Sanitizer|runtime error:' "$work/producer.err")

[ "$sender_rc" = 0 ] || fail "the sender exited with $sender_rc: $(head -5 "$work/sender.err")"
[ -f "$work/producer.stuck" ] && fail "the producer's handling of events stopped moving for 60 s"
[ "$producer_rc" = 0 ] || fail "the producer exited with $producer_rc"
[ "$criticals" -eq 0 ] || fail "$criticals criticals"
[ "$sanitizer" -eq 0 ] || fail "$sanitizer sanitizer reports"
if [ "${sent_storage:-x}" != "${got_storage:-y}" ] || [ "${sent_indexer:-x}" != "${got_indexer:-y}" ] \
   || [ "${sent_deletion:-x}" != "${got_deletion:-y}" ]; then
  fail "sent storage/indexer/deletion ${sent_storage:-?}/${sent_indexer:-?}/${sent_deletion:-?}, delivered ${got_storage:-?}/${got_indexer:-?}/${got_deletion:-?}"
fi
# How long after the sender had put its last event on the bus the
# producer handled it (0 when it kept up).
sent_us=$(cat "$work/sent-at-us" 2>/dev/null)
handled_us=$(sed -n 's/^end-handled //p' "$work/producer.out" 2>/dev/null | tail -1)
lag_ms=""
if [ -n "$sent_us" ] && [ -n "$handled_us" ]; then
  lag_ms=$(( (handled_us - sent_us) / 1000 ))
  [ "$lag_ms" -lt 0 ] && lag_ms=0
fi
if [ -z "$lag_ms" ]; then
  fail "no lag measured: the producer never reported handling the end event"
elif [ "$lag_ms" -ge "$max_lag_ms" ]; then
  fail "the producer handled the last event ${lag_ms} ms after the sender had sent it, not under ${max_lag_ms} ms"
fi
lag_s=$(printf '%d.%03d' $(( ${lag_ms:-0} / 1000 )) $(( ${lag_ms:-0} % 1000 )))
if [ "$status" -ne 0 ]; then
  echo "hostile: the producer's stderr ends:"
  grep -v -E '^\*\* (Message|INFO)|WARNING' "$work/producer.err" | tail -40
fi
echo "hostile: ${sent:-0} events in ${elapsed} s; producer: ${recordings:-0} recordings made," \
  "${refused:-0} refused, ${stops:-0} stop notices; $(grep -c WARNING "$work/producer.err") warnings logged"

catch_up=$(cat "$work/catch-up" 2>/dev/null || echo 0)
echo "hostile: the producer handled the last event ${lag_s} s after the sender had sent it" \
  "(limit $(( max_lag_ms / 1000 )) s) and exited ${catch_up} s after"
survived=no
[ "$producer_rc" = 0 ] && [ ! -f "$work/producer.stuck" ] && survived=yes
printf 'FIGURE\t%s\tevents sent\t%s\n' "$campaign" "${sent:-0}"
printf 'FIGURE\t%s\tevents delivered to the producer\t%s\n' "$campaign" \
  "$(( ${got_storage:-0} + ${got_indexer:-0} + ${got_deletion:-0} ))"
printf 'FIGURE\t%s\tproducer survived\t%s\n' "$campaign" "$survived"
printf 'FIGURE\t%s\trecordings made meanwhile\t%s\n' "$campaign" "${recordings:-0}"
printf 'FIGURE\t%s\tseconds the producer lagged behind the sender\t%s\n' "$campaign" "$lag_s"
printf 'FIGURE\t%s\tcriticals\t%s\n' "$campaign" "$criticals"
printf 'FIGURE\t%s\tsanitizer reports\t%s\n' "$campaign" "$sanitizer"
exit $status
