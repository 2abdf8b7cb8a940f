#!/usr/bin/env bash
# build.sh's pass runner: a pass that fails, even one that set -e ends without a word of its
# own, is FAILED in the summary together with why; a pass that succeeds shows no reason.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../../build.sh
. "$here/../../build.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/build-summary-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
ROOT=$work

# The fault that once ended a pass silently: a producer killed by `head` under pipefail.
silent_pass() {
  local first
  first=$(yes | head -n 1)
  echo "never reached: $first"
}
talking_pass() {
  echo "talking: the chroot could not be made" >&2
  return 1
}
good_pass() { echo "all fine"; }

failures=0
expect() { # NAME PATTERN TEXT: TEXT holds a line matching PATTERN
  if grep -qE -- "$2" <<<"$3"; then
    echo "ok: $1"
  else
    echo "FAIL: $1: no line matching '$2' in:"
    printf '%s\n' "$3" | sed 's/^/    /'
    failures=$((failures + 1))
  fi
}

run_pass silent silent_pass >/dev/null 2>&1
run_pass talking talking_pass >/dev/null 2>&1
run_pass good good_pass >/dev/null 2>&1
rc=0
summary=$(print_summary 2>&1) || rc=$?

expect "the summary fails" '^failed$' "$([ $rc -ne 0 ] && echo failed || echo passed)"
expect "a silent pass is FAILED" '^silent +FAILED' "$summary"
expect "a silent pass's reason names the command that stopped it" \
  '^    silent: ".*head -n 1.*" failed \(status 141\)' "$summary"
expect "a pass's own message is shown" '^    talking: the chroot could not be made' "$summary"
expect "a good pass is ok" '^good +ok' "$summary"
if grep -q 'all fine\|good failed' <<<"$summary"; then
  echo "FAIL: a good pass shows a reason"
  failures=$((failures + 1))
fi
expect "each pass's output is kept" 'all fine' "$(cat "$work/build/logs/good.log")"
[ $failures -eq 0 ]
