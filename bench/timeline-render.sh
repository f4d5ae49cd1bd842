#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# How long a browser takes to show the timeline of a card of 100 000
# blocks (20 recordings of 5 000 one-minute blocks): recindex-volume
# writes the SVG and the HTML page, headless Chromium loads each and takes
# its screenshot. Five runs each, min and median; goal: under 5 s.
#   bench/timeline-render.sh BUILD_DIR
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=../tests/tools/timeline-card.sh
. "$(dirname "$0")/../tests/tools/timeline-card.sh"
build=${1:-build}
goal_s=5
browser=$(timeline_browser)
if [ -z "$browser" ]; then
  echo "timeline render: skipped, chromium is not installed (apt-get install chromium)"
  exit 0
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/recindex-bench-timeline.XXXXXX")
trap 'timeline_remove "$tmp"' EXIT
timeline_card "$build/tests/tools/timeline-tree" "$tmp"

seconds() { date +%s.%N; }
for form in svg html; do
  times=()
  for _ in 1 2 3 4 5; do
    start=$(seconds)
    "$build/tools/volume/recindex-volume" timeline "$tmp/card" -o "$tmp/card.$form" >/dev/null
    "$browser" "${timeline_browser_args[@]}" \
      --user-data-dir="$tmp/profile" --window-size=1500,620 \
      --screenshot="$tmp/shot.png" "file://$tmp/card.$form" >/dev/null 2>&1
    times+=("$(awk -v a="$start" -v b="$(seconds)" 'BEGIN { print b - a }')")
  done
  sorted=$(printf '%s\n' "${times[@]}" | sort -n)
  min=$(head -n 1 <<<"$sorted")
  median=$(sed -n 3p <<<"$sorted")
  size=$(stat -c %s "$tmp/card.$form")
  verdict=$(awk -v m="$median" -v g="$goal_s" 'BEGIN { print (m < g) ? 1 : 0 }')
  printf 'timeline render, %s (%d bytes), write + browser load + screenshot: min %.2f s, median %.2f s (load %s), goal < %d s: %s\n' \
    "$form" "$size" "$min" "$median" "$(cut -d' ' -f1 /proc/loadavg)" "$goal_s" \
    "$([ "$verdict" = 1 ] && echo ok || echo short)"
done
