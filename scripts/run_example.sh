#!/usr/bin/env bash
# The main job: installs what is missing, builds the host build and runs the bundled example.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh host
PYTHONPATH="$PWD/build/host/python" .venv/bin/python examples/run_example.py "$@"
