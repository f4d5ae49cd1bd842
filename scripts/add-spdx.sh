#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Adds the licence's SPDX line to every source file of the tree that lacks
# one (or to the files given), in the comment syntax of the file's kind:
# after a "#!" line, else as the first line. Running it again changes
# nothing.
#   scripts/add-spdx.sh [FILE ...]
set -eu
cd "$(dirname "$0")/.."
spdx="SPDX-License-Identifier: LGPL-2.1-or-later"

comment_for() {
  case "$1" in
    *.c | *.h | *.h.in | *.map) echo "/* $spdx */" ;;
    *.cpp) echo "// $spdx" ;;
    *.sh | *.py | meson.build | */meson.build | meson_options.txt | Makefile | .ci/run | *.supp | *.list | .clang-format | .editorconfig)
      echo "# $spdx" ;;
    *.xml) echo "<!-- $spdx -->" ;;
    # A bus policy is XML; a key file (GKeyFile) takes "#" comments.
    *.conf) if head -c 1 "$1" | grep -q '<'; then echo "<!-- $spdx -->"; else echo "# $spdx"; fi ;;
    *) return 1 ;;
  esac
}

# The line after which the SPDX line goes: a "#!" line, or an XML prolog
# (declaration and doctype, which may span lines), else none (0).
insert_after() {
  awk '
    NR == 1 && /^#!/ { print 1; exit }
    NR == 1 && !/^<([?]|!DOCTYPE)/ { print 0; exit }
    { if (!open && !/^<([?]|!DOCTYPE)/) { print NR - 1; exit } open = !/>[[:space:]]*$/ }
    END { if (NR == 0) print 0 }
  ' "$1"
}

add_line() {
  local file=$1 line=$2 after tmp
  after=$(insert_after "$file")
  tmp=$(mktemp)
  { head -n "$after" "$file"; echo "$line"; tail -n +"$((after + 1))" "$file"; } >"$tmp"
  # Keep the file's mode (executable scripts stay executable).
  cat "$tmp" >"$file"
  rm -f "$tmp"
}

if [ "$#" -gt 0 ]; then
  files=("$@")
else
  mapfile -t files < <(git ls-files)
fi
for file in "${files[@]}"; do
  [ -f "$file" ] || continue
  line=$(comment_for "$file") || continue
  head -n 5 "$file" | grep -q "SPDX-License-Identifier:" && continue
  add_line "$file" "$line"
  echo "added: $file"
done
