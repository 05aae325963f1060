#!/usr/bin/env bash
# Builds one libFuzzer target (fuzz/<target>_fuzz.cpp) with clang under ASan and UBSan, linked with the library
# sources it may reach, and runs it on a copy of its committed seed corpus tests/fuzz_corpus/<corpus>/.
# Usage: tools/fuzz.sh [target, default gzip_member] [seconds, default 600] [extra libFuzzer flags...]
# Targets: gzip_member (corpus gzip), opm2 (corpus opm2).
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:-gzip_member}"
seconds="${2:-600}"
shift $(( $# < 2 ? $# : 2 ))
case "$target" in
  gzip_member) corpus=gzip; max_len=4096 ;;
  opm2) corpus=opm2; max_len=16384 ;;
  *) corpus="$target"; max_len=16384 ;;
esac
out="build-fuzz/$target"
mkdir -p "$out/corpus"
cp -n tests/fuzz_corpus/"$corpus"/* "$out/corpus/" 2>/dev/null || true
flags=(-std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc)
# The library's lower layers, compiled once per run into objects beside the target.
mkdir -p "$out/obj"
objs=()
for src in src/time/*.cpp src/sources/*.cpp src/runtime/*.cpp; do
  [ -e "$src" ] || continue
  obj="$out/obj/$(echo "$src" | tr / _).o"
  clang++ "${flags[@]/-fsanitize=fuzzer,/-fsanitize=fuzzer-no-link,}" -c "$src" -o "$obj"
  objs+=("$obj")
done
clang++ "${flags[@]}" "fuzz/${target}_fuzz.cpp" "${objs[@]}" -lz -o "$out/${target}_fuzz"
"$out/${target}_fuzz" -max_total_time="$seconds" -max_len="$max_len" -rss_limit_mb=2048 -malloc_limit_mb=512 \
  -print_final_stats=1 -artifact_prefix="$out/" "$@" "$out/corpus"
