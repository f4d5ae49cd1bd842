# SPDX-License-Identifier: LGPL-2.1-or-later
# shellcheck shell=bash
# What the timeline's browser test (timeline-in-browser.sh) and its
# benchmark (bench/timeline-render.sh) share, sourced by both: the card of
# 100 000 blocks, the browser and the way it is run.

# The card: 20 recordings of 5 000 one-minute blocks.
timeline_recordings=20
timeline_blocks=5000

# Headless Chromium as both run it; the caller adds the window size, the
# profile directory and the screenshot.
# shellcheck disable=SC2034  # used by the scripts that source this file
timeline_browser_args=(--headless --no-sandbox --disable-gpu --hide-scrollbars)

# Prints the browser's path, or nothing where none is installed.
timeline_browser() {
  command -v chromium || command -v chromium-browser || true
}

# Makes DIR/card with the tree tool TIMELINE_TREE (build/tests/tools/timeline-tree).
#   timeline_card TIMELINE_TREE DIR
timeline_card() {
  mkdir "$2/card"
  "$1" "$2/card" "$timeline_recordings" "$timeline_blocks"
}

# Removes DIR, a card's recordings side by side (200 000 small files: one
# rm after the other takes six times as long on a disk).
#   timeline_remove DIR
timeline_remove() {
  if [ -d "$1/card" ]; then
    find "$1/card" -mindepth 3 -maxdepth 3 -type d -print0 |
      xargs -0 -r -n 1 -P "$(nproc)" rm -rf
  fi
  rm -rf "$1"
}
