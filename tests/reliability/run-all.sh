#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Runs every campaign (tests/reliability/*/run.sh), shows its output as it
# goes, and prints one table of all figures at the end.
#   run-all.sh [--short]
# RELIABILITY_BUILD names the meson build directory (default "build"). A
# campaign exits 0 when its checks passed, 1 when one failed, 77 when it
# was skipped (it says why on a line "SKIP<TAB>campaign<TAB>reason"); it
# prints "FIGURE<TAB>campaign<TAB>name<TAB>value" for the table. Exits 1 when
# any campaign failed.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
args=()
[ "${1:-}" = "--short" ] && args=(--short)

out=$(mktemp -d "${TMPDIR:-/tmp}/recindex-reliability.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
: >"$out/figures"
: >"$out/results"

for run in "$here"/*/run.sh; do
  name=$(basename "$(dirname "$run")")
  echo "== reliability: $name ${args[*]}"
  start=$SECONDS
  "$run" "${args[@]}" 2>&1 | tee "$out/$name.log"
  rc=${PIPESTATUS[0]}
  took=$((SECONDS - start))
  grep -a $'^FIGURE\t' "$out/$name.log" >>"$out/figures"
  case "$rc" in
    0) result="passed" ;;
    77)
      reason=$(grep -a $'^SKIP\t' "$out/$name.log" | head -n 1 | cut -f 3)
      result="skipped: ${reason:-no reason given}" ;;
    *) result="FAILED (exit $rc)"; status=1 ;;
  esac
  printf '%s\t%s\t%s s\n' "$name" "$result" "$took" >>"$out/results"
done

echo
echo "== reliability figures${args[*]:+ (${args[*]})}"
echo
echo "| campaign | result | time |"
echo "|---|---|---|"
while IFS=$'\t' read -r name result took; do
  echo "| $name | $result | $took |"
done <"$out/results"
echo
echo "| campaign | figure | value |"
echo "|---|---|---|"
while IFS=$'\t' read -r _ name figure value; do
  echo "| $name | $figure | $value |"
done <"$out/figures"
exit $status
