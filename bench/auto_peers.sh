#!/usr/bin/env bash
# qx_denoise's settings choice beside the two peers tuned with the clean clip: for each clip and added
# noise level, PSNR-Y against the clean excerpt of
#   the noisy input | --auto (the trial) | --auto --quality high | --auto --choose rule (the older rule)
#   | ffmpeg's fftdnoiz, temporal (prev=1:next=1) | ffmpeg's bm3d,
# each peer with its sigma swept over multiples of the added sigma and the best kept: fftdnoiz x0.5 to
# x13 (at most 100, its maximum), bm3d x0.75 to x8 (the sigma of these filters is not the noise's: on this
# footage their best lies between x0.6 and x10, higher for higher noise; a sweep up to x1.5 only leaves
# them several dB short), a best at the end of the sweep marked "edge". Then, per row, how far --auto
# --quality high is above (or below) the better peer, the settings each --auto run chose, and the median
# time of the --auto run's choice, read from its summary line (runs side by side on a shared machine: a
# rough figure).
#
# Footage: the opencv-doc clips (vtest, Megamind, tree) and the three extra clips of footage_common.sh
# (phone, cockatoo, balle), fetched with apt-get download into the work folder; FRAMES frames from the
# starts of sure_choice.py, as yuv420p. The 1080p phone clip is scaled to 960x540 (bicubic) to keep the
# runs short. The noise is independent seeded Gaussian noise on every plane (bench/add_noise, seed 1).
#
# Usage: bench/auto_peers.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: WORK (keep the files there; results already there are not made again), FRAMES (default
# 40), BM3D_FRAMES (frames bm3d runs on and is scored on, default FRAMES), JOBS (runs at a time, default
# 4), CLIPS (default "vtest Megamind tree phone cockatoo balle"), SIGMAS (default "5 8.5 13"),
# HELPERS (folder with add_noise; default build/release/bench, built if missing).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
frames=${FRAMES:-40}
bm3d_frames=${BM3D_FRAMES:-$frames}
jobs=${JOBS:-4}
clips=${CLIPS:-"vtest Megamind tree phone cockatoo balle"}
sigmas=${SIGMAS:-"5 8.5 13"}
helpers=${HELPERS:-$top/build/release/bench}

source "$top/bench/footage_common.sh"
if [ ! -x "$helpers/add_noise" ]; then
  cmake --build "$top/build/release" -j8 --target add_noise >/dev/null
  helpers=$top/build/release/bench
fi

# Where each excerpt starts, in seconds (as in sure_choice.py).
start_of() {
  case $1 in
    vtest) echo 4 ;; Megamind) echo 6 ;; tree) echo 1 ;; phone) echo 0 ;; cockatoo) echo 2 ;; balle) echo 2 ;;
    *) echo 0 ;;
  esac
}
fft_factors="0.5 0.75 1 1.5 2 2.5 3 4 5 6.5 8 10 13"
bm3d_factors="0.75 1 1.5 2 3 4 5 6.5 8"
mul() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4g", a * b }'; }
# The sigma of a filter for a factor: fftdnoiz takes at most 100.
peer_sigma() { # kind sigma factor
  awk -v k="$1" -v a="$2" -v b="$3" 'BEGIN { v = a * b; if (k == "fft" && v > 100) v = 100; printf "%.4g", v }'
}

mkdir -p "$work/peers"
dir=$work/peers
for clip in $clips; do
  if [ ! -s "$dir/$clip-clean.y4m" ]; then
    source_file=$(clip_file "$clip")
    scale=null
    [ "$clip" = phone ] && scale=scale=960:540:flags=bicubic
    ffmpeg -v error -ss "$(start_of "$clip")" -i "$source_file" -frames:v "$frames" -vf "$scale" \
      -pix_fmt yuv420p -y "$dir/$clip-clean.y4m"
  fi
  for s in $sigmas; do
    [ -s "$dir/$clip-s$s-noisy.y4m" ] ||
      "$helpers/add_noise" --sigma "$s" --seed 1 "$dir/$clip-clean.y4m" "$dir/$clip-s$s-noisy.y4m"
  done
done

# One job: make one output, write its PSNR-Y to a .psnr file (and the tool's summary line to a .log
# file), remove the output. The peers are scored in the same ffmpeg run, without an output file.
job() { # kind clip sigma [filter sigma]
  local kind=$1 clip=$2 s=$3 v=${4:-} clean noisy out base
  clean=$dir/$clip-clean.y4m
  noisy=$dir/$clip-s$s-noisy.y4m
  base=$dir/$clip-s$s-$kind${v:+-$v}
  [ -s "$base.psnr" ] && return 0
  case $kind in
    auto | high | rule)
      local options=(--quiet --print-settings --auto)
      [ "$kind" = high ] && options+=(--quality high)
      [ "$kind" = rule ] && options+=(--choose rule)
      "$tool" "${options[@]}" "$noisy" "$base.y4m" 2>"$base.log"
      psnr_y "$clean" "$base.y4m" >"$base.tmp"
      rm -f "$base.y4m"
      ;;
    fft | bm3d)
      local filter="fftdnoiz=sigma=$v:prev=1:next=1" n=$frames
      [ "$kind" = bm3d ] && filter="bm3d=sigma=$v" && n=$bm3d_frames
      ffmpeg -hide_banner -nostats -i "$noisy" -i "$clean" \
        -lavfi "[0:v]$filter,format=yuv420p[d];[d][1:v]psnr" -frames:v "$n" -f null - 2>&1 |
        sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1 >"$base.tmp"
      ;;
    noisy) psnr_y "$clean" "$noisy" >"$base.tmp" ;;
  esac
  [ -s "$base.tmp" ] && mv "$base.tmp" "$base.psnr"
}
export -f job psnr_y
export dir tool frames bm3d_frames

commands=$dir/jobs.txt
: >"$commands"
# The slow bm3d runs first, so that the queue ends with short runs.
for clip in $clips; do
  for s in $sigmas; do
    for f in $bm3d_factors; do echo "bm3d $clip $s $(peer_sigma bm3d "$s" "$f")"; done
  done
done >>"$commands"
for clip in $clips; do
  for s in $sigmas; do
    echo "noisy $clip $s"
    for kind in auto high rule; do echo "$kind $clip $s"; done
    for f in $fft_factors; do echo "fft $clip $s $(peer_sigma fft "$s" "$f")"; done
  done
done | awk '!seen[$0]++' >>"$commands"
echo "auto_peers: $(wc -l <"$commands") runs, $jobs at a time, in $dir" >&2
xargs -P "$jobs" -L 1 bash -c 'job "$@" || echo "failed: $*" >&2' - <"$commands"

best_of() { # kind base sigma factors...: prints "psnr sigma" of the best sweep result
  local kind=$1 base=$2 s=$3 f v p best="" bestv=""
  shift 3
  for f in "$@"; do
    v=$(peer_sigma "$kind" "$s" "$f")
    [ -s "$base-$v.psnr" ] || continue
    p=$(cat "$base-$v.psnr")
    if [ -z "$best" ] || awk -v a="$p" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$p; bestv=$v; fi
  done
  # A best at either end of the sweep may not be the filter's best.
  [ -n "$bestv" ] && { [ "$bestv" = "$(peer_sigma "$kind" "$s" "$1")" ] || [ "$bestv" = "$v" ]; } && bestv="$bestv, edge"
  echo "${best:--} ${bestv:--}"
}
get() { if [ -s "$1.psnr" ]; then printf '%.2f' "$(cat "$1.psnr")"; else echo -; fi; }
two() { if [ "$1" = - ]; then echo -; else printf '%.2f' "$1"; fi; }

bm3d_note=""
[ "$bm3d_frames" != "$frames" ] && bm3d_note=" (first $bm3d_frames frames)"
printf '\nPSNR-Y (dB) against the clean excerpt, %s frames; the peers'"'"' sigma in brackets\n\n' "$frames"
printf '| Clip | sigma | noisy | --auto | --auto --quality high | --choose rule | fftdnoiz (tuned) | bm3d (tuned)%s | high - best peer |\n' "$bm3d_note"
printf '|---|---|---|---|---|---|---|---|---|\n'
for clip in $clips; do
  for s in $sigmas; do
    b=$dir/$clip-s$s
    read -r p_fft v_fft <<<"$(best_of fft "$b-fft" "$s" $fft_factors)"
    read -r p_bm3d v_bm3d <<<"$(best_of bm3d "$b-bm3d" "$s" $bm3d_factors)"
    p_fft=$(two "$p_fft")
    p_bm3d=$(two "$p_bm3d")
    p_high=$(get "$b-high")
    gap=$(awk -v h="$p_high" -v a="$p_fft" -v c="$p_bm3d" 'BEGIN {
      if (h == "-" || a == "-" || c == "-") { print "-"; exit }
      m = a > c ? a : c; printf "%+.2f", h - m }')
    printf '| %s | %s | %s | %s | %s | %s | %s (%s) | %s (%s) | %s |\n' "$clip" "$s" "$(get "$b-noisy")" \
      "$(get "$b-auto")" "$p_high" "$(get "$b-rule")" "$p_fft" "$v_fft" "$p_bm3d" "$v_bm3d" "$gap"
  done
done

printf '\nThe settings chosen (from the summary lines)\n\n'
for clip in $clips; do
  for s in $sigmas; do
    for kind in auto high; do
      log=$dir/$clip-s$s-$kind.log
      [ -s "$log" ] || continue
      printf '%s s%s %s: %s\n' "$clip" "$s" "$kind" \
        "$(sed -n 's/.*chose \("[^"]*" of [0-9]* settings tried\).* in \([0-9.]*\) s;.*/\1 in \2 s/p' "$log" | tail -1)"
    done
  done
done
times=$(cat "$dir"/*-auto.log 2>/dev/null | sed -n 's/.*settings tried.* in \([0-9.]*\) s;.*/\1/p')
if [ -n "$times" ]; then
  printf '\nThe --auto run'"'"'s choice: median %s s over %s runs (min %s, max %s)\n' \
    "$(median <<<"$times")" "$(wc -l <<<"$times")" "$(sort -n <<<"$times" | head -1)" \
    "$(sort -n <<<"$times" | tail -1)"
fi
