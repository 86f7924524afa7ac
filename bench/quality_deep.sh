#!/usr/bin/env bash
# Measures qx_denoise --auto and --auto --quality high on 10-bit video beside the same clips at 8 bits:
# the excerpts and noise of bench/quality.sh (the noise added at 8 bits), each noisy and clean clip then
# widened to 10 bits by ffmpeg (yuv420p10le). PSNR-Y against the clean clip of the same depth, and the
# time of --auto --quality high against --auto at 10 bits (whole commands, default threads, the two run
# in turn RUNS times, medians).
#
# Usage: bench/quality_deep.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: FOOTAGE (folder with vtest.avi and Megamind.avi; see bench/quality.sh), FRAMES (default 40),
# RUNS (default 3), WORK (keep the files there instead of a temporary folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
frames=${FRAMES:-40}
runs=${RUNS:-3}

source "$top/bench/footage_common.sh"
widen() { ffmpeg -v error -i "$1" -pix_fmt yuv420p10le -strict -1 -f yuv4mpegpipe -y "$2"; }

clips="vtest:4 Megamind:6"
strengths="9 15 23"
printf '| Clip | sigma | 8-bit --auto | 8-bit --auto --quality high | 10-bit --auto | 10-bit --auto --quality high | time, 10-bit |\n'
printf '|---|---|---|---|---|---|---|\n'
for entry in $clips; do
  name=${entry%%:*}
  clean=$work/$name-clean.y4m
  [ -s "$clean" ] ||
    ffmpeg -v error -ss "${entry##*:}" -i "$footage/$name.avi" -frames:v "$frames" -pix_fmt yuv420p -y "$clean"
  [ -s "$work/$name-clean10.y4m" ] || widen "$clean" "$work/$name-clean10.y4m"
  for s in $strengths; do
    noisy=$work/$name-n$s.y4m
    [ -s "$noisy" ] || ffmpeg -v error -i "$clean" -vf "noise=alls=$s:allf=t" -pix_fmt yuv420p -y "$noisy"
    [ -s "$work/$name-n$s-10.y4m" ] || widen "$noisy" "$work/$name-n$s-10.y4m"
    sigma=$(awk -v p="$(psnr_y "$clean" "$noisy")" 'BEGIN { printf "%.2f", 255 / exp(p / 20 * log(10)) }')
    "$tool" --quiet --auto "$noisy" "$work/o8a.y4m"
    "$tool" --quiet --auto --quality high "$noisy" "$work/o8h.y4m"
    : >"$work/t-auto"
    : >"$work/t-high"
    for _ in $(seq "$runs"); do
      seconds "$tool" --quiet --auto "$work/$name-n$s-10.y4m" "$work/o10a.y4m" >>"$work/t-auto"
      echo >>"$work/t-auto"
      seconds "$tool" --quiet --auto --quality high "$work/$name-n$s-10.y4m" "$work/o10h.y4m" >>"$work/t-high"
      echo >>"$work/t-high"
    done
    p8a=$(psnr_y "$clean" "$work/o8a.y4m")
    p8h=$(psnr_y "$clean" "$work/o8h.y4m")
    p10a=$(psnr_y "$work/$name-clean10.y4m" "$work/o10a.y4m")
    p10h=$(psnr_y "$work/$name-clean10.y4m" "$work/o10h.y4m")
    printf '| %s | %s | %.2f dB | %.2f dB (%+.2f) | %.2f dB | %.2f dB (%+.2f) | %.2fx |\n' "$name" "$sigma" \
      "$p8a" "$p8h" "$(awk -v a="$p8h" -v b="$p8a" 'BEGIN { print a - b }')" "$p10a" "$p10h" \
      "$(awk -v a="$p10h" -v b="$p10a" 'BEGIN { print a - b }')" \
      "$(awk -v a="$(median <"$work/t-high")" -v b="$(median <"$work/t-auto")" 'BEGIN { print a / b }')"
  done
done
