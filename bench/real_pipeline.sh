#!/usr/bin/env bash
# Times the pipeline a user runs, decoder | qx_denoise | encoder, against the same pipeline with ffmpeg's
# hqdn3d in the tool's place, in alternation, and prints the wall times and their ratio pair by pair:
#
#   ffmpeg -i CLIP -f yuv4mpegpipe - | qx_denoise --auto - - | x264 --preset veryfast --demuxer y4m -o /dev/null -
#   ffmpeg -i CLIP -vf hqdn3d -f yuv4mpegpipe - | x264 --preset veryfast --demuxer y4m -o /dev/null -
#
# CLIP (default: the 1080p H.264 phone video of the forensics-samples-files package, fetched with apt-get
# download into the work folder; not ours to commit) is decoded anew in every run, as in real use. The
# decoder, the tool and the encoder share the machine's cores at their default thread counts.
#
# Usage: bench/real_pipeline.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: CLIP, RUNS (pairs, default 5), PRESET (x264 preset, default veryfast), SETTINGS (the tool's
#   argument sets, separated by commas, default "--auto,"; an empty set is the defaults), WORK (kept).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
runs=${RUNS:-5}
preset=${PRESET:-veryfast}
settings_text=${SETTINGS-"--auto,"}
IFS=, read -r -a settings <<<"$settings_text"
[[ "$settings_text" == *, ]] && settings+=("")  # read drops a trailing empty set
for program in ffmpeg x264; do
  command -v "$program" >/dev/null || { echo "real_pipeline: $program is missing" >&2; exit 1; }
done
source "$top/bench/footage_common.sh"

clip=${CLIP:-}
if [ -z "$clip" ]; then
  clip=$work/forensics/usr/share/forensics-samples/original-files/movie1/VID_20191220_170832.mp4
  if [ ! -f "$clip" ]; then
    (cd "$work" && apt-get download forensics-samples-files >/dev/null && dpkg -x forensics-samples-files_*.deb forensics)
  fi
fi

encode() { x264 --quiet --preset "$preset" --demuxer y4m -o /dev/null - 2>/dev/null; }
with_tool() { # tool arguments...
  ffmpeg -v error -i "$clip" -an -f yuv4mpegpipe - | "$tool" --quiet "$@" - - | encode
}
with_hqdn3d() {
  ffmpeg -v error -i "$clip" -an -vf hqdn3d -f yuv4mpegpipe - | encode
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }

size=$(ffprobe -v error -select_streams v:0 -show_entries stream=codec_name,width,height,nb_frames -of csv=p=0 "$clip")
echo "machine: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ //'), $(nproc) cores, load average $(cut -d' ' -f1-3 /proc/loadavg)"
echo "clip: $clip ($size); x264 --preset $preset; $runs pairs in turn, medians"
printf '%-22s %10s %10s %16s\n' "qx_denoise arguments" "qx pipe" "hqdn3d" "ratio (median)"
for setting in "${settings[@]}"; do
  read -r -a arguments <<<"$setting"
  qx_times=() hq_times=() ratios=()
  for _ in $(seq "$runs"); do
    q=$(seconds with_tool "${arguments[@]}")
    h=$(seconds with_hqdn3d)
    qx_times+=("$q")
    hq_times+=("$h")
    ratios+=("$(ratio "$q" "$h")")
  done
  printf '%-22s %9ss %9ss %15sx   (pairs: %s)\n' "${setting:-defaults}" \
    "$(printf '%s\n' "${qx_times[@]}" | median)" "$(printf '%s\n' "${hq_times[@]}" | median)" \
    "$(printf '%s\n' "${ratios[@]}" | median)" "${ratios[*]}"
done
