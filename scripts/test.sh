#!/usr/bin/env bash
# The whole test suite: dependencies, build, C++ tests (CTest), Python tests (pytest).
#   VORN_BUILD_DIR   build directory (default: build)
#   VORN_JOBS        parallel jobs (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh --peers

build=${VORN_BUILD_DIR:-build}
jobs=${VORN_JOBS:-$(nproc)}
PY=${PYTHON:-python3}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVORN_BUILD_TESTS=ON \
      -DPython_EXECUTABLE="$(command -v "$PY")"
cmake --build "$build" -j "$jobs"

ctest --test-dir "$build" --output-on-failure -j "$jobs"

VORN_PY_BUILD_DIR="$build" "$PY" -m pytest tests/python -q -p no:cacheprovider
