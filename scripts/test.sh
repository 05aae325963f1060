#!/usr/bin/env bash
# Sets up, builds and runs every test (GoogleTest and pytest through CTest).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
