#!/usr/bin/env bash
# Builds every libFuzzer target with clang and runs each for a while (default 30 s).
# Usage: fuzz/run.sh [SECONDS]
set -euo pipefail
seconds=${1:-30}
top=$(cd "$(dirname "$0")/.." && pwd)
build="$top/build/fuzz"
if ! command -v clang++ >/dev/null 2>&1; then
  echo "fuzz: clang++ not found, skipping the fuzzers"
  exit 0
fi
cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++ \
  -DQUILLIX_FUZZERS=ON -DQUILLIX_WERROR=ON -DQUILLIX_TESTS=OFF -DQUILLIX_BENCHMARKS=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=address,undefined -fno-sanitize-recover=all -fsanitize=fuzzer-no-link" >/dev/null
cmake --build "$build" -j"$(nproc)"
shopt -s nullglob
for source in "$top"/fuzz/*_fuzzer.cpp; do
  name=$(basename "$source" .cpp)
  corpus="$build/corpus-$name"
  mkdir -p "$corpus"
  seeds="$top/fuzz/seeds/$name"
  # A denoiser input runs slowly (its clip is denoised twice; new settings build conduction tables), so
  # libFuzzer's slow growth of the length limit would keep it below 8 bytes, too short to choose settings
  # and formulas: let it use its whole input layout from the start (the wide seeds are 800 bytes).
  # Every input that adds a table to the fuzzer's cache keeps memory, and libFuzzer's own leak check ran
  # each of those again; without it LeakSanitizer still checks once at exit, where any leak fails the run.
  # The entropic schedule's bookkeeping took a fifth of an input's time in so short a run, and the plain
  # schedule reaches the same coverage in it.
  flags=()
  case "$name" in
    denoiser_fuzzer) flags=(-max_len=1024 -len_control=0 -detect_leaks=0 -entropic=0) ;;
  esac
  echo "fuzz: running $name for ${seconds}s"
  if [ -d "$seeds" ]; then
    "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 "${flags[@]}" "$corpus" "$seeds"
  else
    "$build/fuzz/$name" -max_total_time="$seconds" -print_final_stats=1 "${flags[@]}" "$corpus"
  fi
done
