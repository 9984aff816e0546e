#!/usr/bin/env bash
# loadgen refuses an option it does not have as unknown, whether or not a value follows it,
# and a known one without its value as missing one; nothing starts. $1: the loadgen program.
set -uo pipefail
loadgen=$1
err=$(mktemp)
trap 'rm -f "$err"' EXIT
failures=0
# arguments | the first line on standard error
while IFS='|' read -r args expected; do
  # shellcheck disable=SC2086  # the arguments are words
  "$loadgen" $args > /dev/null 2> "$err"
  status=$?
  first=$(head -n1 "$err")
  if [[ $status -ne 1 || $first != "$expected" ]]; then
    echo "FAIL: loadgen $args: exit $status, '$first', expected '$expected'"
    failures=$((failures + 1))
  fi
done <<'CASES'
--bogus|loadgen: unknown option --bogus
--bogus 5|loadgen: unknown option --bogus
--hauling --bogus|loadgen: unknown option --bogus
--pilots|loadgen: missing value for --pilots
CASES
exit $((failures > 0))
