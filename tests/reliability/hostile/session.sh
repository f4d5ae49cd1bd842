#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# One hostile run on the private bus run.sh made: the producer, then the
# sender once the producer listens, then the producer's end. Everything
# goes to files in $HOSTILE_WORK for run.sh to judge.
set -u
mkdir -p "$HOSTILE_WORK/volume"
"$HOSTILE_BIN/hostile_producer" >"$HOSTILE_WORK/producer.out" 2>"$HOSTILE_WORK/producer.err" &
producer=$!
for _ in $(seq 1 600); do
  grep -q "^ready" "$HOSTILE_WORK/producer.out" 2>/dev/null && break
  kill -0 "$producer" 2>/dev/null || break
  sleep 0.05
done
"$HOSTILE_BIN/hostile_sender" --events "$HOSTILE_EVENTS" --seed "$HOSTILE_SEED_USED" \
  --mount "$HOSTILE_WORK/volume" >"$HOSTILE_WORK/sender.out" 2>"$HOSTILE_WORK/sender.err"
echo $? >"$HOSTILE_WORK/sender.rc"
# Every event is on the bus now; the producer's "end-handled" line says
# when it had handled them all (the same wall clock, in microseconds).
date +%s%6N >"$HOSTILE_WORK/sent-at-us"
# The end event stops the producer. It may lag behind the sender; it is
# stuck when its count of handled events has not moved for 60 s.
sent_at=$(date +%s)
last=""
moved_at=$sent_at
while kill -0 "$producer" 2>/dev/null; do
  now=$(grep '^progress' "$HOSTILE_WORK/producer.out" | tail -1)
  [ "$now" != "$last" ] && { last=$now; moved_at=$(date +%s); }
  if [ $(( $(date +%s) - moved_at )) -gt 60 ]; then
    echo "stuck" >"$HOSTILE_WORK/producer.stuck"
    kill -TERM "$producer"
    for _ in $(seq 1 50); do
      kill -0 "$producer" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "$producer" 2>/dev/null
    break
  fi
  sleep 0.5
done
echo $(( $(date +%s) - sent_at )) >"$HOSTILE_WORK/catch-up"
wait "$producer"
echo $? >"$HOSTILE_WORK/producer.rc"
