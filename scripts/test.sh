#!/usr/bin/env bash
# Installs what is missing, builds the host build and runs every test: the C++ tests (CTest) and the Python
# tests (pytest). Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh host
(cd build/host && ctest --output-on-failure -j "${ORNEX_JOBS:-$(nproc)}")
PYTHONPATH="$PWD/build/host/python" .venv/bin/python -m pytest tests/python "$@"
