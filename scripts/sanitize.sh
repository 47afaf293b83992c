#!/usr/bin/env bash
# The sanitizer run: builds build/asan (AddressSanitizer with leak detection and UBSan, any report fails the test
# that made it) and runs the C++ tests (CTest) and the Python tests against it. Extra arguments go to pytest.
# The interpreter is not instrumented, so the module loads only with libasan and libstdc++ preloaded (with libasan
# alone the first C++ exception aborts); leak detection is off for the Python run, since the interpreter and torch
# keep allocations at exit by design, which would hide ours among theirs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh asan
(cd build/asan && ctest --output-on-failure -j "${ORNEX_JOBS:-$(nproc)}")
cxx=${CXX:-c++}
preload="$("$cxx" -print-file-name=libasan.so):$("$cxx" -print-file-name=libstdc++.so)"
LD_PRELOAD="$preload" ASAN_OPTIONS=detect_leaks=0 UBSAN_OPTIONS=print_stacktrace=1 \
  PYTHONPATH="$PWD/build/asan/python" .venv/bin/python -m pytest tests/python "$@"
