#!/usr/bin/env bash
# Times qx_denoise beside ffmpeg's hqdn3d, atadenoise and fftdnoiz and beside the tool of a base commit
# (built from git next to HEAD's), on the same generated noisy 4:2:0 clips, with one thread and with every
# core, at default arguments and at --edge 6 --motion 6, all in one run, and prints frames per second and
# ratios.
#
# Two figures per filter: "own" subtracts the time of a pass-through run (reading, parsing and writing the
# same clip without filtering), so it is the filter's own speed; "end to end" is the whole command.
# For qx_denoise every instruction-set rung is timed on one thread as well (--cpu), and the filter's own
# scaling (all cores against one thread) is printed.
#
# Usage: bench/compare.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: FRAMES_1080 (default 40), FRAMES_576 (default 100), RUNS (best of, default 2),
#   BASE (commit to compare with, default 53f1d9a), BASE_TOOL (a tool already built from it; built
#   into a temporary directory otherwise), SIZES (default "1920x1080 720x576").
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
frames1080=${FRAMES_1080:-40}
frames576=${FRAMES_576:-100}
runs=${RUNS:-2}
base=${BASE:-53f1d9a}
sizes=${SIZES:-"1920x1080 720x576"}
cores=$(nproc)

if ! command -v ffmpeg >/dev/null 2>&1; then
  echo "compare: installing ffmpeg" >&2
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update >/dev/null
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends ffmpeg >/dev/null
fi
if [ ! -x "$tool" ]; then
  cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build/release" -j"$cores" --target qx_denoise >/dev/null
  tool=$top/build/release/cli/qx_denoise
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

base_tool=${BASE_TOOL:-}
if [ -z "$base_tool" ]; then
  echo "compare: building $base beside HEAD" >&2
  mkdir -p "$work/base"
  git -C "$top" archive "$base" | tar -x -C "$work/base"
  cmake -S "$work/base" -B "$work/base/build" -DCMAKE_BUILD_TYPE=Release -DQUILLIX_TESTS=OFF \
    -DQUILLIX_BENCHMARKS=OFF >/dev/null
  cmake --build "$work/base/build" -j"$cores" --target qx_denoise >/dev/null
  base_tool=$work/base/build/cli/qx_denoise
fi

# Best wall-clock time in seconds of RUNS runs of a command.
best_time() {
  local best="" t start end
  for _ in $(seq "$runs"); do
    start=$(date +%s.%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s.%N)
    t=$(awk -v a="$end" -v b="$start" 'BEGIN { printf "%.4f", a - b }')
    if [ -z "$best" ] || awk -v t="$t" -v b="$best" 'BEGIN { exit !(t < b) }'; then best=$t; fi
  done
  echo "$best"
}

fps() { # frames seconds passthrough
  awk -v n="$1" -v t="$2" -v p="$3" 'BEGIN { d = t - p; if (d <= 0) d = t; printf "%.2f", n / d }'
}
ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'
}
row() { # size threads args filter own-fps own-ratio end-to-end-fps end-to-end-ratio
  printf '%-9s %-7s %-20s %-16s %9s %9s %9s %9s\n' "$@"
}

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $cores cores"
echo "base: $base ($("$base_tool" --version 2>/dev/null | head -1 || echo "$base_tool"))"
row size threads args filter own qx/own e2e qx/e2e
for size in $sizes; do
  frames=$frames576
  [ "$size" = 1920x1080 ] && frames=$frames1080
  clip="$work/noisy-$size.y4m"
  ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25,noise=alls=12:allf=t" -frames:v "$frames" \
    -pix_fmt yuv420p -f yuv4mpegpipe -y "$clip"
  for args in "" "--edge 6 --motion 6"; do
    label=${args:-defaults}
    for threads in 1 "$cores"; do
      ff_threads=(-threads "$threads" -filter_threads "$threads")
      # shellcheck disable=SC2086
      qx_pass=$(best_time "$tool" --quiet --threads "$threads" --iterations 0 "$clip" /dev/null)
      ff_pass=$(best_time ffmpeg -v error "${ff_threads[@]}" -i "$clip" -f null -)
      # shellcheck disable=SC2086
      qx_time=$(best_time "$tool" --quiet --threads "$threads" $args "$clip" /dev/null)
      qx_fps=$(fps "$frames" "$qx_time" "$qx_pass")
      qx_e2e=$(fps "$frames" "$qx_time" 0)
      row "$size" "$threads" "$label" qx_denoise "$qx_fps" 1.00 "$qx_e2e" 1.00
      if [ "$threads" = 1 ]; then
        one_fps=$qx_fps
        # shellcheck disable=SC2086
        b_pass=$(best_time "$base_tool" --quiet --threads 1 --iterations 0 "$clip" /dev/null)
        # shellcheck disable=SC2086
        b_time=$(best_time "$base_tool" --quiet --threads 1 $args "$clip" /dev/null)
        row "$size" "$threads" "$label" "base $base" "$(fps "$frames" "$b_time" "$b_pass")" \
          "$(ratio "$qx_fps" "$(fps "$frames" "$b_time" "$b_pass")")" "$(fps "$frames" "$b_time" 0)" \
          "$(ratio "$qx_e2e" "$(fps "$frames" "$b_time" 0)")"
        for cpu in avx2 sse4.1 none; do
          # shellcheck disable=SC2086
          t=$(best_time "$tool" --quiet --threads 1 --cpu "$cpu" $args "$clip" /dev/null)
          row "$size" "$threads" "$label" "qx --cpu $cpu" "$(fps "$frames" "$t" "$qx_pass")" \
            "$(ratio "$qx_fps" "$(fps "$frames" "$t" "$qx_pass")")" "$(fps "$frames" "$t" 0)" \
            "$(ratio "$qx_e2e" "$(fps "$frames" "$t" 0)")"
        done
      else
        echo "$size $threads $label: the filter's own scaling is $(ratio "$qx_fps" "$one_fps")x one thread"
      fi
      if [ -z "$args" ]; then
        for filter in hqdn3d atadenoise fftdnoiz; do
          t=$(best_time ffmpeg -v error "${ff_threads[@]}" -i "$clip" -vf "$filter" -f null -)
          f=$(fps "$frames" "$t" "$ff_pass")
          e=$(fps "$frames" "$t" 0)
          row "$size" "$threads" "$label" "$filter" "$f" "$(ratio "$qx_fps" "$f")" "$e" "$(ratio "$qx_e2e" "$e")"
        done
      fi
    done
  done
done
