#!/usr/bin/env bash
# Prints the tests of the last CTest run in build directory $1 (default: build) that skipped, each with its reason:
# GoogleTest's "[  SKIPPED ]" tests with the message after "Skipped", and the lines of pytest's short summary
# ("SKIPPED [n] file:line: reason"). Prints nothing when none skipped.
set -euo pipefail
log="${1:-build}/Testing/Temporary/LastTest.log"
[ -f "$log" ] || exit 0
awk '
  /: Skipped$/ { getline reason; next }
  /^\[  SKIPPED \] [^ ]+ \([0-9]+ ms\)$/ { gtest[++n] = $4 " -- " reason; next }
  /^SKIPPED \[/ { py[++m] = $0 }
  END {
    if (n + m == 0) exit
    print "Skipped tests (" n + m "):"
    for (i = 1; i <= n; ++i) print "  " gtest[i]
    for (i = 1; i <= m; ++i) print "  pytest " py[i]
  }' "$log"
