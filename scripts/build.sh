#!/usr/bin/env bash
# Configures and builds the library, both modules, the tests and the benchmarks into build/.
# VELMOR_SHARED_DATA_DIR in the environment, when set, becomes the CMake option of that name (the directory of the
# large test files kept outside the repository); otherwise the option keeps its cached value (empty at first).
set -euo pipefail
cd "$(dirname "$0")/.."
PY="$PWD/.venv/bin/python"
shared=()
[ -n "${VELMOR_SHARED_DATA_DIR+set}" ] && shared=(-DVELMOR_SHARED_DATA_DIR="$VELMOR_SHARED_DATA_DIR")
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_WERROR=ON "${shared[@]}" \
  -DPython_EXECUTABLE="$PY" -Dpybind11_DIR="$("$PY" -m pybind11 --cmakedir)" >/dev/null
cmake --build build -j "$(nproc)"
