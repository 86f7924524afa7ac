#!/usr/bin/env bash
# Times qx_denoise at one thread and at every core beside a fixed competing load of busy-loop processes,
# and prints the speed-up of all threads over one thread under the same load. With a second tool (BASE_TOOL)
# both tools are timed in alternation, pair by pair, so that the two speed-ups come from one run.
#
# Footage: a 1080p phone video (the forensics-samples-files package) and the OpenCV documentation's
# vtest.avi scaled to 720x576, fetched with apt-get download into the work folder unless FOOTAGE_1080 and
# FOOTAGE_576 name clips; neither is ours to commit. Each clip is converted to 4:2:0 Y4M once, so the
# timed commands only read a file and write to /dev/null.
#
# Usage: bench/contention.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: BASE_TOOL (a second tool, timed beside TOOL), LOADS (busy processes, default "0 N" with N
#   the number of cores), THREADS (default: the number of cores), RUNS (pairs, medians, default 3),
#   FRAMES_1080 (default 40), FRAMES_576 (default 60), SIZES (default "1080 576"), ARGS (tool arguments,
#   default none), WORK (work folder, kept).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
cores=$(nproc)
threads=${THREADS:-$cores}
loads=${LOADS:-"0 $cores"}
runs=${RUNS:-3}
sizes=${SIZES:-"1080 576"}
read -r -a args <<<"${ARGS:-}"
base_tool=${BASE_TOOL:-}
source "$top/bench/footage_common.sh"

busy=()
stop_load() {
  if [ ${#busy[@]} -gt 0 ]; then
    kill "${busy[@]}" 2>/dev/null || true
    wait "${busy[@]}" 2>/dev/null || true
  fi
  busy=()
}
start_load() { # count
  local i
  for ((i = 0; i < $1; ++i)); do
    (while :; do :; done) &
    busy+=($!)
  done
}
trap 'stop_load; [ -n "${WORK:-}" ] || rm -rf "$work"' EXIT

clip_1080=${FOOTAGE_1080:-}
if [ -z "$clip_1080" ]; then
  clip_1080=$work/forensics/usr/share/forensics-samples/original-files/movie1/VID_20191220_170832.mp4
  if [ ! -f "$clip_1080" ]; then
    (cd "$work" && apt-get download forensics-samples-files >/dev/null && dpkg -x forensics-samples-files_*.deb forensics)
  fi
fi
clip_576=${FOOTAGE_576:-$footage/vtest.avi}

declare -A input frames
frames[1080]=${FRAMES_1080:-40}
frames[576]=${FRAMES_576:-60}
for size in $sizes; do
  input[$size]=$work/contention_$size.y4m
  if [ ! -s "${input[$size]}" ]; then
    scale=1920:1080
    clip=$clip_1080
    if [ "$size" = 576 ]; then
      scale=720:576
      clip=$clip_576
    fi
    ffmpeg -v error -i "$clip" -frames:v "${frames[$size]}" -vf "scale=$scale" -pix_fmt yuv420p -y \
      -f yuv4mpegpipe "${input[$size]}"
  fi
done

run_tool() { # tool threads size
  "$1" --quiet --threads "$2" "${args[@]}" "${input[$3]}" - >/dev/null
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $cores cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "tool: $tool${base_tool:+, base: $base_tool}; threads 1 and $threads; arguments: ${args[*]:-defaults}; medians of $runs"
printf '%-5s %-5s %-6s %10s %10s %9s\n' size load tool "1 thread" "$threads thr" speed-up
tools=("$tool")
[ -n "$base_tool" ] && tools+=("$base_tool")
for load in $loads; do
  start_load "$load"
  sleep 1
  for size in $sizes; do
    declare -A times=()
    for _ in $(seq "$runs"); do
      # In turn: each tool at one thread, then each at all threads, so drifts of the load hit all alike.
      for t in 1 "$threads"; do
        for k in "${!tools[@]}"; do
          times[$k,$t]+="$(seconds run_tool "${tools[$k]}" "$t" "$size") "
        done
      done
    done
    for k in "${!tools[@]}"; do
      one=$(tr ' ' '\n' <<<"${times[$k,1]}" | sed '/^$/d' | median)
      all=$(tr ' ' '\n' <<<"${times[$k,$threads]}" | sed '/^$/d' | median)
      name=tool
      [ "$k" = 1 ] && name=base
      printf '%-5s %-5s %-6s %9.3fs %9.3fs %8sx\n' "$size" "$load" "$name" "$one" "$all" "$(ratio "$one" "$all")"
    done
    unset times
  done
  stop_load
done
