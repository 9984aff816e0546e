#!/usr/bin/env bash
# Asking the scripts for help prints their usage and runs nothing: scripts/run neither
# installs, builds nor starts the server for -h or --help in an option's place, and hands
# every other argument to the server as it is; fuzz/make-corpus starts no server.
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# scripts/run in a tree of its own whose steps only note that they ran.
tree="$work/tree"
mkdir -p "$tree/scripts" "$tree/build/release/bin" "$work/path"
cp "$root/scripts/run" "$tree/scripts/run"
printf '#!/bin/sh\necho install-deps >> "%s"\n' "$work/steps" > "$tree/scripts/install-deps"
printf '#!/bin/sh\necho cmake >> "%s"\n' "$work/steps" > "$work/path/cmake"
printf '#!/bin/sh\necho "server[$*]" >> "%s"\n' "$work/steps" > "$tree/build/release/bin/brevane-server"
touch "$tree/build/release/build.ninja"
chmod +x "$tree/scripts/install-deps" "$work/path/cmake" "$tree/build/release/bin/brevane-server"

# name | arguments | what ran, "|"-joined with ";" ("help": the usage and nothing else)
while IFS='|' read -r name args expected; do
  rm -f "$work/steps"
  # shellcheck disable=SC2086  # the arguments are words
  PATH="$work/path:$PATH" "$tree/scripts/run" $args > "$work/out" 2> "$work/err"
  status=$?
  ran=$(paste -sd';' "$work/steps" 2>/dev/null)
  if [[ $expected == help ]]; then
    [[ $status -eq 0 ]] || fail "$name: exit $status"
    [[ -z $ran ]] || fail "$name: ran $ran"
    head -n1 "$work/out" | grep -q '^Usage: scripts/run ' || fail "$name: no usage on standard output"
    [[ ! -s $work/err ]] || fail "$name: wrote to standard error: $(cat "$work/err")"
  else
    [[ $ran == "$expected" ]] || fail "$name: ran '$ran', expected '$expected'"
  fi
done <<'CASES'
--help|--help|help
-h|-h|help
help after an option and its value|--bind 127.0.0.1:9000 --help|help
help after options, ahead of others|--db w.sqlite -h --bogus|help
no arguments||install-deps;cmake;server[]
options for the server|--bind 127.0.0.1:9000 --db w.sqlite|install-deps;cmake;server[--bind 127.0.0.1:9000 --db w.sqlite]
help as an option's value|--db --help|install-deps;cmake;server[--db --help]
help after an argument the server refuses|bogus --help|install-deps;cmake;server[bogus --help]
CASES

# fuzz/make-corpus: its usage for --help, a refusal for an option it does not have.
if command -v python3 > /dev/null; then
  python3 "$root/fuzz/make-corpus" --help > "$work/out" 2> "$work/err"
  status=$?
  [[ $status -eq 0 ]] || fail "make-corpus --help: exit $status"
  head -n1 "$work/out" | grep -q '^usage: fuzz/make-corpus ' || fail "make-corpus --help: no usage"
  [[ ! -s $work/err ]] || fail "make-corpus --help: wrote to standard error: $(cat "$work/err")"
  python3 "$root/fuzz/make-corpus" --bogus > "$work/out" 2> "$work/err"
  status=$?
  [[ $status -eq 2 ]] || fail "make-corpus --bogus: exit $status"
  grep -q 'unrecognized arguments: --bogus' "$work/err" || fail "make-corpus --bogus: $(cat "$work/err")"
fi
exit $((failures > 0))
