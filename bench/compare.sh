#!/usr/bin/env bash
# Times qx_denoise beside ffmpeg's hqdn3d, atadenoise and fftdnoiz on the same generated noisy 4:2:0
# clips, with one thread and with every core, in one run, and prints frames per second and ratios.
# The time of a pass-through run (reading, parsing and writing the same clip without filtering) is
# subtracted from every filter's time, so the figures are the filters' own.
#
# Usage: bench/compare.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: FRAMES_1080 (default 40), FRAMES_576 (default 100), RUNS (best of, default 2).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
frames1080=${FRAMES_1080:-40}
frames576=${FRAMES_576:-100}
runs=${RUNS:-2}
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

printf '%-9s %-8s %-12s %10s %10s\n' size threads filter fps "qx/filter"
for size in 1920x1080 720x576; do
  frames=$frames576
  [ "$size" = 1920x1080 ] && frames=$frames1080
  clip="$work/noisy-$size.y4m"
  ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25,noise=alls=12:allf=t" -frames:v "$frames" \
    -pix_fmt yuv420p -f yuv4mpegpipe -y "$clip"
  for threads in 1 "$cores"; do
    ff_threads=(-threads "$threads" -filter_threads "$threads")
    qx_pass=$(best_time "$tool" --quiet --threads "$threads" --iterations 0 "$clip" /dev/null)
    ff_pass=$(best_time ffmpeg -v error "${ff_threads[@]}" -i "$clip" -f null -)
    qx_time=$(best_time "$tool" --quiet --threads "$threads" "$clip" /dev/null)
    qx_fps=$(fps "$frames" "$qx_time" "$qx_pass")
    printf '%-9s %-8s %-12s %10s %10s\n' "$size" "$threads" qx_denoise "$qx_fps" 1.00
    if [ "$threads" = 1 ]; then
      ref_time=$(best_time "$tool" --quiet --threads 1 --cpu none "$clip" /dev/null)
      ref_fps=$(fps "$frames" "$ref_time" "$qx_pass")
      printf '%-9s %-8s %-12s %10s %10s\n' "$size" "$threads" "qx --cpu none" "$ref_fps" \
        "$(ratio "$qx_fps" "$ref_fps")"
    fi
    for filter in hqdn3d atadenoise fftdnoiz; do
      t=$(best_time ffmpeg -v error "${ff_threads[@]}" -i "$clip" -vf "$filter" -f null -)
      f=$(fps "$frames" "$t" "$ff_pass")
      printf '%-9s %-8s %-12s %10s %10s\n' "$size" "$threads" "$filter" "$f" \
        "$(ratio "$qx_fps" "$f")"
    done
  done
done
