#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Renders one manual page as man(1) would (groff's man macros, UTF-8 text)
# with every groff warning on, and fails on any warning.
#   render-man-page.sh PAGE
set -euo pipefail
page=$1
warnings=$(groff -man -ww -z -Tutf8 "$page" 2>&1)
if [ -n "$warnings" ]; then
  printf '%s: renders with warnings:\n%s\n' "$page" "$warnings" >&2
  exit 1
fi
lines=$(groff -man -Tutf8 "$page" 2>/dev/null | wc -l)
[ "$lines" -gt 10 ] || { echo "$page: renders to $lines lines" >&2; exit 1; }
echo "$page: $lines lines, no warnings"
