#!/usr/bin/env bash
# Asking the scripts for help prints their usage and runs nothing: scripts/run neither
# installs, builds nor starts the server for -h or --help in an option's place, and hands
# every other argument to the server as it is; every other script the README and docs/ name
# prints its usage for -h and --help and runs none of its steps; fuzz/make-corpus starts no
# server.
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

# Run from a folder of the caller's own, CALLER in what ran; the arguments are not globbed.
caller="$work/caller"
mkdir -p "$caller"
set -f
# name | arguments | what ran, "|"-joined with ";" ("help": the usage and nothing else)
while IFS='|' read -r name args expected; do
  rm -f "$work/steps"
  # shellcheck disable=SC2086  # the arguments are words
  (cd "$caller" && PATH="$work/path:$PATH" "$tree/scripts/run" $args > "$work/out" 2> "$work/err")
  status=$?
  ran=$(paste -sd';' "$work/steps" 2>/dev/null)
  expected=${expected//CALLER/$caller}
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
options for the server|--bind 127.0.0.1:9000 --db w.sqlite|install-deps;cmake;server[--bind 127.0.0.1:9000 --db CALLER/w.sqlite]
help as an option's value|--db --help|install-deps;cmake;server[--db --help]
help after an argument the server refuses|bogus --help|install-deps;cmake;server[bogus --help]
a relative database in a folder|--db worlds/w.sqlite|install-deps;cmake;server[--db CALLER/worlds/w.sqlite]
an absolute database|--db /srv/w.sqlite|install-deps;cmake;server[--db /srv/w.sqlite]
a file: URI as it is|--db file:w.sqlite?mode=rwc|install-deps;cmake;server[--db file:w.sqlite?mode=rwc]
an option joined to its value, for the server to refuse|--db=w.sqlite|install-deps;cmake;server[--db=w.sqlite]
the TLS files|--ws-bind 127.0.0.1:0 --tls-cert c.pem --tls-key k.pem|install-deps;cmake;server[--ws-bind 127.0.0.1:0 --tls-cert CALLER/c.pem --tls-key CALLER/k.pem]
the probe's CA file|--tls-health h:1 --tls-ca ca.pem --tls-server-name h|install-deps;cmake;server[--tls-health h:1 --tls-ca CALLER/ca.pem --tls-server-name h]
a path past an argument the server refuses|bogus --db w.sqlite|install-deps;cmake;server[bogus --db w.sqlite]
CASES
set +f

# The other scripts, copied into a tree of their own, where every program that one of their
# steps would run (the package tools, the build, the compilers) only notes that it ran, and so
# does the real scripts/install-deps that scripts/test calls.
all="$work/all"
mkdir -p "$all/scripts" "$all/.ci" "$work/tools"
cp "$root/scripts/test" "$root/scripts/fuzz" "$root/scripts/install-deps" "$root/scripts/check-layers" "$all/scripts/"
cp "$root/.ci/run" "$all/.ci/run"
for tool in sudo apt-get dpkg-query cmake ctest ninja clang clang++ clang++-14; do
  printf '#!/bin/sh\necho %s >> "%s"\nexit 1\n' "$tool" "$work/steps" > "$work/tools/$tool"
  chmod +x "$work/tools/$tool"
done

# name | script | arguments | "help" (usage, exit 0) or "refused" (usage on standard error, exit 2)
while IFS='|' read -r name script args expected; do
  rm -f "$work/steps"
  # shellcheck disable=SC2086  # the arguments are words
  (cd "$work" && PATH="$work/tools:$PATH" "$all/$script" $args > "$work/out" 2> "$work/err")
  status=$?
  ran=$(paste -sd';' "$work/steps" 2>/dev/null)
  [[ -z $ran ]] || fail "$name: ran $ran"
  if [[ $expected == help ]]; then
    [[ $status -eq 0 ]] || fail "$name: exit $status: $(cat "$work/err")"
    head -n1 "$work/out" | grep -q "^Usage: $script" || fail "$name: no usage on standard output: $(head -n1 "$work/out")"
    [[ ! -s $work/err ]] || fail "$name: wrote to standard error: $(cat "$work/err")"
  else
    [[ $status -eq 2 ]] || fail "$name: exit $status"
    grep -q "^Usage: $script" "$work/err" || fail "$name: no usage on standard error"
    [[ ! -s $work/out ]] || fail "$name: wrote to standard output: $(cat "$work/out")"
  fi
done <<'CASES'
scripts/test --help|scripts/test|--help|help
scripts/test -h|scripts/test|-h|help
scripts/fuzz --help|scripts/fuzz|--help|help
scripts/fuzz -h|scripts/fuzz|-h|help
scripts/fuzz replay --help|scripts/fuzz|replay --help|help
scripts/fuzz help after a time and a target|scripts/fuzz|300 world -h|help
scripts/install-deps --help|scripts/install-deps|--help|help
scripts/install-deps -h|scripts/install-deps|-h|help
scripts/install-deps with an argument it does not have|scripts/install-deps|tests|refused
scripts/check-layers --help|scripts/check-layers|--help|help
scripts/check-layers -h|scripts/check-layers|-h|help
.ci/run --help|.ci/run|--help|help
.ci/run -h|.ci/run|-h|help
.ci/run with an argument it does not have|.ci/run|--bogus|refused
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
