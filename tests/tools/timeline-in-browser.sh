#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# The timeline of a card of 100 000 blocks, drawn by a real browser: the
# SVG and the HTML page rendered by headless Chromium, and the screenshot's
# pixels show every recording's row with its bars (each row a band of the
# complete-block colour). Skipped (77) where Chromium is not installed.
#   timeline-in-browser.sh RECINDEX_VOLUME TIMELINE_TREE PNG_BANDS
set -euo pipefail
# shellcheck source-path=SCRIPTDIR source=timeline-card.sh
. "$(dirname "$0")/timeline-card.sh"
volume_tool=$1 tree_tool=$2 bands_tool=$3
recordings=$timeline_recordings blocks=$timeline_blocks
browser=$(timeline_browser)
if [ -z "$browser" ]; then
  echo "1..0 # SKIP chromium is not installed (apt-get install chromium)"
  exit 77
fi
tmp=$(mktemp -d "${TMPDIR:-/tmp}/recindex-browser.XXXXXX")
trap '[ -n "${RECINDEX_KEEP_SHOTS:-}" ] || timeline_remove "$tmp"' EXIT
timeline_card "$tree_tool" "$tmp"

echo "1..2"
n=0
for form in svg html; do
  n=$((n + 1))
  "$volume_tool" timeline "$tmp/card" -o "$tmp/card.$form" >/dev/null
  # The page's height follows its rows; a window a little taller shows all.
  height=$(sed -n 's/.*<svg [^>]*height="\([0-9]*\)".*/\1/p' "$tmp/card.$form" | head -n 1)
  timeout 120 "$browser" "${timeline_browser_args[@]}" \
    --user-data-dir="$tmp/profile" --window-size="1500,$((height + 60))" \
    --screenshot="$tmp/shot-$form.png" "file://$tmp/card.$form" >"$tmp/browser.log" 2>&1 \
    || { cat "$tmp/browser.log" >&2; echo "not ok $n - $form: the browser failed"; exit 1; }
  # The plot spans x 346 to 1446 below the axis (y 112); complete blocks
  # are #3b75af.
  result=$(python3 "$bands_tool" "$tmp/shot-$form.png" 3b75af 346 1446 112)
  while read -r line; do echo "# $form: $line"; done <<<"$result"
  bands=$(sed -n 's/^bands //p' <<<"$result")
  if [ "$bands" -ne "$recordings" ]; then
    echo "not ok $n - $form: $bands rows show bars, $recordings recordings"
    exit 1
  fi
  echo "ok $n - $form: all $recordings rows of $((recordings * blocks)) blocks show their bars"
done
