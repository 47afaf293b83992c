#!/usr/bin/env bash
# Builds the host build and runs every benchmark in turn (they are not part of the tests).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh host
for b in build/host/bench/bench_*; do
  echo "== $(basename "$b")"
  "$b"
done
