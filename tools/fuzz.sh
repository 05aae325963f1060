#!/usr/bin/env bash
# Builds every fuzz/<target>_fuzz.cpp as a libFuzzer target under ASan and UBSan (Debian clang) into build-fuzz/,
# linked against the whole library built with the same sanitizers, and runs one of them. Needs Debian's clang with
# its compiler runtimes (libFuzzer, ASan, UBSan) and zlib's headers:
#   apt-get install clang libclang-rt-14-dev zlib1g-dev
# (libclang-rt-14-dev is only recommended by clang, so an install without recommends leaves it out).
#   tools/fuzz.sh build                              build all targets
#   tools/fuzz.sh run TARGET SECONDS [CORPUS] [flags...]
#                                                    fuzz TARGET (e.g. vkc1, gzip_member) for SECONDS, seeded from
#                                                    tests/fuzz_corpus/CORPUS (default: TARGET); new inputs go to
#                                                    build-fuzz/corpus/CORPUS, crashes to build-fuzz/crashes/TARGET
#   tools/fuzz.sh [SECONDS] [flags...]               the gzip member target, as before
set -euo pipefail
cd "$(dirname "$0")/.."
OUT=build-fuzz
CXX=${CXX_FUZZ:-clang++}
FLAGS=(-std=c++20 -O1 -g -fno-omit-frame-pointer -ffp-contract=off -Isrc -Itests
       -fsanitize=address,undefined -fno-sanitize-recover=undefined)
# Bounded allocations: a reader that reserves memory by a count taken from the file fails the run.
RUN_FLAGS=(-rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1)

# Stops with the packages to install when $CXX cannot link a libFuzzer target under the sanitizers.
check_toolchain() {
  mkdir -p "$OUT"
  local probe="$OUT/toolchain_probe"
  printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe.cpp"
  if ! "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$probe.cpp" -lz -o "$probe" 2>"$probe.log"; then
    echo "$0: $CXX cannot build a libFuzzer target with ASan and UBSan (see $probe.log)." >&2
    echo "On Debian: apt-get install clang libclang-rt-14-dev zlib1g-dev" >&2
    exit 1
  fi
}

build() {
  check_toolchain
  mkdir -p "$OUT/obj"
  local objs=() jobs=0 src obj name
  for src in src/time/*.cpp src/sources/*.cpp src/formats/*.cpp src/theories/*.cpp src/runtime/*.cpp src/observe/*.cpp src/bazi/*.cpp; do
    [ -e "$src" ] || continue
    obj="$OUT/obj/$(echo "$src" | tr '/' '_').o"
    objs+=("$obj")
    if [ ! -e "$obj" ] || [ "$src" -nt "$obj" ]; then
      "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$src" -o "$obj" &
      jobs=$((jobs + 1))
      if [ "$jobs" -ge "$(nproc)" ]; then wait -n; jobs=$((jobs - 1)); fi
    fi
  done
  # The library's build digest, as CMake makes it (src/runtime/build_digest.h).
  cmake -DSOURCE_DIR="$PWD" -DLAYERS=time,sources,formats,theories,runtime,observe,bazi \
    -DOUTPUT="$OUT/library_digest.cpp" -P cmake/library_digest.cmake
  obj="$OUT/obj/library_digest.o"
  objs+=("$obj")
  if [ ! -e "$obj" ] || [ "$OUT/library_digest.cpp" -nt "$obj" ]; then
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer-no-link -c "$OUT/library_digest.cpp" -o "$obj" &
    jobs=$((jobs + 1))
  fi
  while [ "$jobs" -gt 0 ]; do wait -n; jobs=$((jobs - 1)); done
  for src in fuzz/*_fuzz.cpp; do
    name=$(basename "$src" _fuzz.cpp)
    "$CXX" "${FLAGS[@]}" -fsanitize=fuzzer "$src" "${objs[@]}" -lz -lpthread -o "$OUT/${name}_fuzz"
  done
}

# Bounded inputs: the -max_len of a run from seed corpus $1 is 4096 bytes or its largest seed, whichever is larger.
# libFuzzer cuts every input to -max_len, seeds included, and a cut kernel stops its reader early.
max_len() {
  local largest
  largest=$(find "tests/fuzz_corpus/$1" -type f -printf '%s\n' | sort -n | tail -n 1)
  echo $((${largest:-0} > 4096 ? largest : 4096))
}

run() {
  local target=$1 seconds=$2 corpus=${3:-$1}
  shift 3 || shift $#
  mkdir -p "$OUT/corpus/$corpus" "$OUT/crashes/$target"
  # The file-road targets write each input's data file under TMPDIR; one that stops the run leaves it behind.
  rm -rf "$OUT/tmp/$target" && mkdir -p "$OUT/tmp/$target"
  TMPDIR="$PWD/$OUT/tmp/$target" "$OUT/${target}_fuzz" -max_total_time="$seconds" \
    -max_len="$(max_len "$corpus")" "${RUN_FLAGS[@]}" -artifact_prefix="$OUT/crashes/$target/" "$@" \
    "$OUT/corpus/$corpus" "tests/fuzz_corpus/$corpus"
}

usage() {
  echo "usage: $0 build | run TARGET SECONDS [CORPUS] [flags...] | [SECONDS] [flags...]" >&2
  echo "targets: $(cd fuzz && ls -- *_fuzz.cpp | sed 's/_fuzz\.cpp$//' | tr '\n' ' ')" >&2
  exit 2
}

case "${1:-600}" in
  build) build ;;
  run)
    # A target must be one of fuzz/*_fuzz.cpp, its seed corpus a directory of tests/fuzz_corpus and SECONDS a whole
    # number from 1 to 999999999, checked before anything is built: libFuzzer reads a -max_total_time it cannot parse,
    # and 0, as no limit, and keeps the value in an int, so 4294967296 is 0 again and 2147483648 negative.
    [ $# -ge 3 ] && [ -f "fuzz/$2_fuzz.cpp" ] && [ -d "tests/fuzz_corpus/${4:-$2}" ] &&
      [[ "$3" =~ ^[1-9][0-9]{0,8}$ ]] || usage
    build && run "$2" "$3" "${4:-$2}" "${@:5}" ;;
  [0-9]*)
    [[ "${1:-600}" =~ ^[1-9][0-9]{0,8}$ ]] || usage
    seconds=${1:-600}; shift || true; build && run gzip_member "$seconds" gzip_member "$@" ;;
  *) usage ;;
esac
