#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Fuzz campaign: the libFuzzer targets of this directory, built with clang
# under AddressSanitizer and UndefinedBehaviorSanitizer in a build
# directory of their own (build-fuzz), all at once, each from the
# seeds in corpus/<target> (copied: what the fuzzer adds stays in the
# build directory). A crash, a sanitizer report or a broken property ends
# a target with its input kept under build-fuzz/fuzz-artifacts/.
#   run.sh           10 000 000 executions per target
#   run.sh --short   60 s per target
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../../.." && pwd)
campaign=fuzz
build="$top/${FUZZ_BUILD:-build-fuzz}"
targets="time replies metafile events scan"

limit=(-runs=10000000)
[ "${1:-}" = "--short" ] && limit=(-max_total_time=60)

skip () {
  printf 'SKIP\t%s\t%s\n' "$campaign" "$1"
  exit 77
}

command -v clang++ >/dev/null || skip "clang++ is not installed (scripts/install-deps.sh installs it)"
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long){return 0;}\n' \
  >"$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
  rm -rf "$probe"
  skip "clang cannot link -fsanitize=fuzzer (libclang-rt-14-dev missing)"
fi
rm -rf "$probe"

cd "$top" || exit 1
if [ ! -f "$build/build.ninja" ]; then
  CC=clang CXX=clang++ meson setup "$build" -Dfuzz=true -Db_sanitize=address,undefined \
    -Db_lundef=false -Dbench=disabled >"${TMPDIR:-/tmp}/$campaign-setup.log" 2>&1 \
    || { cat "${TMPDIR:-/tmp}/$campaign-setup.log"; echo "fuzz: configuring $build failed"; exit 1; }
fi
binaries=()
for t in $targets; do binaries+=("tests/reliability/fuzz/fuzz_$t"); done
ninja -C "$build" -j4 "${binaries[@]}" >"$build/fuzz-build.log" 2>&1 \
  || { tail -40 "$build/fuzz-build.log"; echo "fuzz: building the targets failed"; exit 1; }

artifacts="$build/fuzz-artifacts"
mkdir -p "$artifacts"
# The fast unwinder here: a full unwind at every allocation slows the
# targets about tenfold.
export ASAN_OPTIONS="abort_on_error=1:detect_leaks=1"
export LSAN_OPTIONS="suppressions=$top/scripts/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

run_target () {
  local t=$1 corpus="$build/fuzz-corpus/$1" wrapper=()
  mkdir -p "$corpus"
  cp -n "$here/corpus/$t/"* "$corpus/" 2>/dev/null
  # The event handlers belong to a library that needs its bus.
  [ "$t" = events ] && wrapper=("$top/tests/with-private-bus.sh")
  "${wrapper[@]}" "$build/tests/reliability/fuzz/fuzz_$t" "${limit[@]}" -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$corpus" >"$build/fuzz-$t.log" 2>&1
  echo $? >"$build/fuzz-$t.rc"
}

echo "fuzz: ${limit[*]} per target, targets: $targets"
pids=()
for t in $targets; do
  run_target "$t" &
  pids+=($!)
done
wait "${pids[@]}"

status=0
for t in $targets; do
  rc=$(cat "$build/fuzz-$t.rc")
  runs=$(awk '/stat::number_of_executed_units:/ {print $2}' "$build/fuzz-$t.log" | tail -1)
  [ -n "$runs" ] || runs=$(sed -n 's/^Done \([0-9]*\) runs.*/\1/p' "$build/fuzz-$t.log" | tail -1)
  corpus=$(find "$build/fuzz-corpus/$t" -type f | wc -l)
  crashes=0
  if [ "$rc" -ne 0 ]; then
    crashes=1
    status=1
    echo "fuzz: $t failed (exit $rc); its log ends:"
    grep -a -E "property failed|ERROR|runtime error|SUMMARY|Test unit written|CRITICAL" \
      "$build/fuzz-$t.log" | head -20
  fi
  if [ "${limit[0]}" = "-runs=10000000" ] && [ "${runs:-0}" -lt 10000000 ] && [ "$rc" -eq 0 ]; then
    echo "fuzz: $t ran ${runs:-0} executions, fewer than 10 000 000"
    status=1
  fi
  echo "fuzz: $t: ${runs:-0} executions, corpus $corpus inputs, exit $rc (log $build/fuzz-$t.log)"
  printf 'FIGURE\t%s\t%s executions\t%s\n' "$campaign" "$t" "${runs:-0}"
  printf 'FIGURE\t%s\t%s crashes\t%s\n' "$campaign" "$t" "$crashes"
done
exit $status
