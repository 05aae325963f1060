#!/usr/bin/env bash
# Builds the GoogleTest suite (no modules, no benchmarks) with a sanitizer into build-KIND and runs it through CTest:
# every test, or only those whose names match FILTER (a ctest -R regular expression).
#
#   scripts/sanitize.sh address                  AddressSanitizer and UBSan, the whole suite (run by .ci/run)
#   scripts/sanitize.sh thread 'SharedLock|Cache' ThreadSanitizer, the matching tests only
#
# Any report fails the test that caused it (no recovery). VELMOR_SHARED_DATA_DIR is passed on as in build.sh; the
# venv's interpreter locates the test data that Python packages install (scripts/setup.sh test).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:-}"
filter="${2:-}"
case "$kind" in
  address) flags="-fsanitize=address,undefined -fno-sanitize-recover=all" ;;
  thread) flags="-fsanitize=thread" ;;
  *) echo "usage: scripts/sanitize.sh address|thread [FILTER]" >&2; exit 2 ;;
esac
dir="build-$kind"
shared=()
[ -n "${VELMOR_SHARED_DATA_DIR+set}" ] && shared=(-DVELMOR_SHARED_DATA_DIR="$VELMOR_SHARED_DATA_DIR")
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g" \
  -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" -DCMAKE_EXE_LINKER_FLAGS="$flags" \
  -DVELMOR_BUILD_MODULES=OFF -DVELMOR_BUILD_BENCH=OFF -DPython_EXECUTABLE="$PWD/.venv/bin/python" "${shared[@]}" \
  >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
ctest --test-dir "$dir" --output-on-failure -j "$(nproc)" ${filter:+-R "$filter"}
