#!/usr/bin/env bash
# Sets up, builds and runs every test (GoogleTest and pytest through CTest), then lists the tests that skipped and
# why (a test skips only when a file it needs is absent, see tests/data/README.md).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh test
scripts/build.sh
ctest --test-dir build --output-on-failure -j "$(nproc)"
scripts/skipped.sh build
