#!/usr/bin/env bash
# Builds the host build into build/host (or the CUDA build into build/cuda with `scripts/build.sh cuda [ARCHS]`, or
# the host build with AddressSanitizer and UBSan into build/asan with `scripts/build.sh asan`).
# ARCHS is a CMake architecture list such as 80 or "75;80"; without it the CUDA build targets CMakeLists.txt's
# default list (75, 80, 86, 89), also when an earlier run of this script chose others.
# The CUDA build keeps ptxas's report of every kernel's resources beside its object for scripts/check_resources.py.
# The Python module lands in build/<kind>/python.
set -euo pipefail
cd "$(dirname "$0")/.."
kind=${1:-host}
jobs=${ORNEX_JOBS:-$(nproc)}
args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PWD/.venv/bin/python"
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
case "$kind" in
  host) ;;
  asan) args+=(-DORNEX_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1") ;;
  cuda)
    export PATH="$PATH:/usr/local/cuda/bin"
    args+=(-DORNEX_CUDA=ON "-DCMAKE_CUDA_COMPILER_LAUNCHER=$PWD/scripts/ptxas_report.sh;ccache")
    if [[ -n "${2:-}" ]]; then args+=(-DCMAKE_CUDA_ARCHITECTURES="$2"); else args+=(-UCMAKE_CUDA_ARCHITECTURES); fi ;;
  *) echo "usage: scripts/build.sh [host|asan|cuda [ARCHS]]" >&2; exit 2 ;;
esac
export CCACHE_BASEDIR="$PWD"
cmake -S . -B "build/$kind" "${args[@]}" >/dev/null
cmake --build "build/$kind" -j "$jobs"
