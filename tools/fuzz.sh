#!/usr/bin/env bash
# Builds the libFuzzer target for the gzip member decoder with clang (ASan + UBSan) and runs it on a copy of the
# committed seed corpus. Usage: tools/fuzz.sh [seconds, default 600] [extra libFuzzer flags...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-600}"
shift || true
out=build-fuzz
mkdir -p "$out/corpus"
cp -n tests/fuzz_corpus/gzip/* "$out/corpus/" 2>/dev/null || true
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -Isrc \
  fuzz/gzip_member_fuzz.cpp src/time/gzip_member.cpp -lz -o "$out/gzip_member_fuzz"
"$out/gzip_member_fuzz" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=1024 -malloc_limit_mb=256 \
  -print_final_stats=1 "$@" "$out/corpus"
