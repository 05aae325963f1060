#!/usr/bin/env bash
# Builds one libFuzzer target fuzz/<name>_fuzz.cpp with clang under ASan and UBSan into build/fuzz/<name>_fuzz and,
# given a number of seconds, runs it on a scratch copy of its seed corpus tests/fuzz_corpus/<name>/ (new findings go
# to build/fuzz/<name>_corpus, crashes to build/fuzz/<name>-crash-*).
# Usage: tools/fuzz.sh <name> [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
name="$1"
seconds="${2:-0}"
out=build/fuzz
mkdir -p "$out"
clang++ -std=c++20 -O1 -g -ffp-contract=off -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Isrc -Itests "fuzz/${name}_fuzz.cpp" src/time/*.cpp src/sources/*.cpp -lz -o "$out/${name}_fuzz"
if [ "$seconds" -gt 0 ]; then
  mkdir -p "$out/${name}_corpus"
  "$out/${name}_fuzz" -max_total_time="$seconds" -artifact_prefix="$out/${name}-" -print_final_stats=1 \
    "$out/${name}_corpus" "tests/fuzz_corpus/${name}"
fi
