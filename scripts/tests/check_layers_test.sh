#!/usr/bin/env bash
# The layer check must pass this tree and refuse each way an include can climb: a guard that
# quietly passes everything would look the same as a clean tree.
set -uo pipefail
check="$(cd "$(dirname "$0")/.." && pwd)/check-layers"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$check" || { echo "FAIL: the tree itself breaks its layers"; exit 1; }

failures=0
# name | file to add | its line | expected exit status
while IFS='|' read -r name file line expected; do
  tree="$work/$name/src"
  mkdir -p "$tree"/{world,sim,economy,frame,net}
  echo '#pragma once' > "$tree/world/world.hpp"
  echo '#pragma once' > "$tree/sim/flight.hpp"
  echo '#pragma once' > "$tree/net/tcp.hpp"
  echo 'int main() {}' > "$tree/main.cpp"
  mkdir -p "$(dirname "$tree/$file")"
  printf '%s\n' "$line" >> "$tree/$file"
  "$check" "$tree" >/dev/null 2>&1
  status=$?
  if [[ $status -ne $expected ]]; then
    echo "FAIL: $name: exit $status, expected $expected"
    failures=$((failures + 1))
  fi
done <<'CASES'
down|sim/flight.cpp|#include "world/world.hpp"|0
sideways|sim/drones.cpp|#include "sim/flight.hpp"|0
protocol|world/world.cpp|#include "result.hpp"|0
main may include anything|main.cpp|#include "net/tcp.hpp"|0
up one layer|world/world.cpp|#include "sim/flight.hpp"|1
up from a header, indented|economy/market.hpp|  # include "frame/server.hpp"|1
up to the top|sim/flight.hpp|#include "net/tcp.hpp"|1
out with ..|sim/flight.cpp|#include "../net/tcp.hpp"|1
a module without its folder|world/world.cpp|#include "flight.hpp"|1
a folder in no layer|misc/thing.hpp|#pragma once|1
a module outside the folders|helpers.hpp|#pragma once|1
a folder inside a layer|sim/deep/thing.hpp|#pragma once|1
CASES
exit $((failures > 0))
