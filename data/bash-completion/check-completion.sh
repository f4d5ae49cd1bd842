#!/usr/bin/env bash
# SPDX-License-Identifier: LGPL-2.1-or-later
# Completes a table of command lines with the installed completion file
# and checks the words offered.
#   check-completion.sh COMPLETION_FILE
set -uo pipefail
# shellcheck source=/dev/null
source "$1"
failed=0

# complete_line "WORDS..." : what the program's function offers for the
# last word (an empty last word when the line ends with a blank).
complete_line ()
{
  local line=$1 fn
  read -r -a COMP_WORDS <<<"$line"
  [[ $line == *' ' ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  fn=$(complete -p "${COMP_WORDS[0]}" | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
  COMPREPLY=()
  "$fn"
  echo "${COMPREPLY[*]}"
}

check ()
{
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  if [ "$got" != "$want" ]; then
    echo "not ok - '$line': offered '$got', expected '$want'"
    failed=1
  else
    echo "ok - '$line' -> '$got'"
  fi
}

check "recindex-volume " "ls verify timeline"
check "recindex-volume ti" "timeline"
check "recindex-volume --js" "--json"
check "recindex-volume -r REC ve" "verify"
check "recindex-volume timeline /nonexistent-recindex-dir --gr" "--group"
check "recindex-event-send --us" "--user-data"
check "recindex-event-send Disk" "DiskID= DiskMountPoint= DiskAvailable= DiskRemoved= DiskFull= DiskLocked= DiskReadOnly= DiskStorageDisk="
check "recindex-event-watch --co" "--count"
check "recindex-storaged --al" "--always-mounted"
check "recindex-storaged --volume " ""
check "recindex-indexerd --st" "--state-dir"
check "recindex-indexerd --ver" "--verbose --version"
check "recindex-search " "summary recordings info events"
check "recindex-search --json ev" "events"
check "recindex-search events --back" "--backward"
exit $failed
