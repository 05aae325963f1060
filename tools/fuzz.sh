#!/usr/bin/env bash
# Builds every fuzz/<name>_fuzz.cpp as a libFuzzer target under ASan and UBSan (Debian clang) into build-fuzz/,
# linked against the whole library built with the same sanitizers.
#   tools/fuzz.sh build             build all targets
#   tools/fuzz.sh run NAME SECONDS  fuzz target NAME for SECONDS, seeded from tests/fuzz_corpus/NAME; new inputs go
#                                   to build-fuzz/corpus/NAME, crashes to build-fuzz/crashes/NAME
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=build-fuzz
CXX=${CXX_FUZZ:-clang++}
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -Isrc
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)

build() {
  mkdir -p "$OUT/obj"
  local objs=()
  local src obj
  local jobs=0
  for src in src/time/*.cpp src/sources/*.cpp src/runtime/*.cpp src/observe/*.cpp src/bazi/*.cpp; do
    [ -e "$src" ] || continue
    obj="$OUT/obj/$(echo "$src" | tr '/' '_').o"
    objs+=("$obj")
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ]; then
      "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
      jobs=$((jobs + 1))
      if [ "$jobs" -ge "$(nproc)" ]; then wait -n; jobs=$((jobs - 1)); fi
    fi
  done
  wait
  for src in fuzz/*_fuzz.cpp; do
    local name
    name=$(basename "$src" _fuzz.cpp)
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$src" "${objs[@]}" -lz -lpthread -o "$OUT/${name}_fuzz"
  done
}

run() {
  local name=$1 seconds=$2
  mkdir -p "$OUT/corpus/$name" "$OUT/crashes/$name"
  "$OUT/${name}_fuzz" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$OUT/crashes/$name/" \
    "$OUT/corpus/$name" "tests/fuzz_corpus/$name"
}

case "${1:-build}" in
  build) build ;;
  run) run "$2" "$3" ;;
  *) echo "usage: $0 build | run NAME SECONDS" >&2; exit 2 ;;
esac
