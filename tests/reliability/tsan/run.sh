#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Concurrency campaign: tsan_stress (16 producers on two volumes, a
# deleting and looking-up thread, removal passes, a stall watchdog) built
# with ThreadSanitizer by clang in build-tsan, with glib_tsan_shim.cpp
# giving it GLib's ordering. First the build proves itself: an unlocked
# counter must be reported, one under a GMutex and GCond must not (and
# must be, with the shim's annotations off). Pass: 0 races, 0 stalls,
# 0 lost or unparseable metafiles, at least 90 % of the removal thread's
# wake-ups ran a pass, and no released recording stayed cached longer
# than three removal periods (15 s).
#   run.sh           30 s
#   run.sh --short   10 s
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
campaign=tsan
build="$top/${TSAN_BUILD:-build-tsan}"
seconds=30
[ "${1:-}" = "--short" ] && seconds=10

skip () {
  printf 'SKIP\t%s\t%s\n' "$campaign" "$1"
  exit 77
}
command -v clang++ >/dev/null || skip "clang++ is not installed (scripts/install-deps.sh installs it)"

cd "$top" || exit 1
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ meson setup "$build" -Db_sanitize=thread -Db_lundef=false -Dbench=disabled \
    >"${TMPDIR:-/tmp}/$campaign-setup.log" 2>&1 || { cat "${TMPDIR:-/tmp}/$campaign-setup.log"; echo "tsan: configuring failed"; exit 1; }
fi
ninja -C "$build" -j4 tests/reliability/tsan/tsan_stress >"$build/tsan-build.log" 2>&1 \
  || { tail -40 "$build/tsan-build.log"; echo "tsan: building failed"; exit 1; }
stress="$build/tests/reliability/tsan/tsan_stress"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# GSlice hands memory between threads outside malloc; the interceptors
# judge only instrumented callers (GLib's and libc's own memory traffic
# is theirs, ordered by locks ThreadSanitizer cannot see).
export G_SLICE=always-malloc
export TSAN_OPTIONS="ignore_noninstrumented_modules=1:second_deadlock_stack=1:halt_on_error=0"

status=0
fail () {
  echo "tsan: FAIL: $1"
  status=1
}
reports () {
  grep -c 'WARNING: ThreadSanitizer' "$1"
}

"$stress" --self-check race >/dev/null 2>"$work/race.err"
[ "$(reports "$work/race.err")" -ge 1 ] || fail "an unlocked counter was not reported: the build does not detect races"
"$stress" --self-check locked >/dev/null 2>"$work/locked.err"
[ "$(reports "$work/locked.err")" -eq 0 ] || { fail "a counter under a GMutex was reported: the shim does not order GLib's locks"; cat "$work/locked.err"; }
GLIB_TSAN_SHIM_OFF=1 "$stress" --self-check locked >/dev/null 2>"$work/off.err"
[ "$(reports "$work/off.err")" -ge 1 ] || fail "without the shim's annotations a GMutex still ordered: the check proves nothing"

echo "tsan: ${seconds} s of 16 producers, deletions, lookups and removal passes"
timeout $((seconds + 120)) "$top/tests/with-private-bus.sh" "$stress" --seconds "$seconds" \
  >"$work/stress.out" 2>"$work/stress.err"
rc=$?
read -r _ recordings _ blocks _ deletions _ lookups _ passes _ metafiles _ lost _ unparseable \
  _ temporary _ of_deleted _ passes_run _ cached _ longest_cached_ms _ busy_tries \
  < <(cat "$work/stress.out")
# A pass for every wake-up, in per cent (a wake-up that comes while a pass
# runs or is owed asks for that pass; the timer's own wake-ups count too).
pass_share=0
[ "${passes:-0}" -gt 0 ] && pass_share=$(( ${passes_run:-0} * 100 / passes ))
min_pass_share=90
max_cached_ms=15000
races=$(reports "$work/stress.err")
stalls=$(grep -c 'STALL:' "$work/stress.err")
[ "$rc" -eq 124 ] && { stalls=$((stalls + 1)); fail "the run did not end within $((seconds + 120)) s"; }
[ "$races" -eq 0 ] || fail "$races ThreadSanitizer reports"
[ "$stalls" -eq 0 ] || fail "$stalls stalls: $(grep 'STALL:' "$work/stress.err")"
[ "$rc" -eq 0 ] || [ "$rc" -eq 124 ] || [ "$races" -gt 0 ] || fail "the stress program exited with $rc"
[ "${lost:-x}" = 0 ] || fail "${lost:-?} metafiles lost"
[ "${unparseable:-x}" = 0 ] || fail "${unparseable:-?} metafiles unparseable"
[ "$pass_share" -ge "$min_pass_share" ] \
  || fail "the removal thread ran a pass for ${pass_share} % of its wake-ups (${passes_run:-0} of ${passes:-0}), under ${min_pass_share} %"
if [ -z "${longest_cached_ms:-}" ] || [ "$longest_cached_ms" -gt "$max_cached_ms" ]; then
  fail "a released recording stayed cached ${longest_cached_ms:-?} ms, over ${max_cached_ms} ms"
fi
if [ "$status" -ne 0 ]; then
  echo "tsan: the stress program's stderr (reports first):"
  grep -v -E '^\*\* (Message|INFO)|WARNING \*\*' "$work/stress.err" | head -150
fi
echo "tsan: ${recordings:-0} recordings, ${blocks:-0} blocks, ${deletions:-0} deletion events," \
  "${lookups:-0} lookups, ${passes:-0} removal wake-ups; ${metafiles:-0} metafiles checked," \
  "${temporary:-0} temporary files left, ${of_deleted:-0} not written for deleted recordings;" \
  "the removal thread ran ${passes_run:-0} passes (${pass_share} % of the wake-ups;" \
  "${busy_tries:-0} tries found the cache lock busy and were made again)," \
  "${cached:-0} recordings still cached at the end, a released one cached ${longest_cached_ms:-?} ms at the longest"
printf 'FIGURE\t%s\traces\t%s\n' "$campaign" "$races"
printf 'FIGURE\t%s\tstalls\t%s\n' "$campaign" "$stalls"
printf 'FIGURE\t%s\tmetafiles checked\t%s\n' "$campaign" "${metafiles:-0}"
printf 'FIGURE\t%s\tlost or unparseable metafiles\t%s\n' "$campaign" "$(( ${lost:-0} + ${unparseable:-0} ))"
printf 'FIGURE\t%s\trecordings made\t%s\n' "$campaign" "${recordings:-0}"
printf 'FIGURE\t%s\tremoval passes run / woken\t%s / %s\n' "$campaign" "${passes_run:-0}" "${passes:-0}"
printf 'FIGURE\t%s\twake-ups that ran a removal pass (%%)\t%s\n' "$campaign" "$pass_share"
printf 'FIGURE\t%s\trecordings still cached at the end\t%s\n' "$campaign" "${cached:-0}"
printf 'FIGURE\t%s\tlongest a released recording stayed cached (ms)\t%s\n' "$campaign" "${longest_cached_ms:-0}"
exit $status
