#!/usr/bin/env bash
# Measures qx_denoise --auto and --auto --quality high beside ffmpeg's fftdnoiz (temporal, prev=1:next=1)
# and bm3d, each of those with its sigma tuned by a small sweep, on real footage with added Gaussian
# noise: PSNR-Y against the clean clip, and frames per second of the whole command (reading and writing
# the Y4M files included), each command timed on its own with its default threads. The ffmpeg filters,
# whose speed does not depend on sigma, are timed once per clip at the middle noise level.
#
# The footage is the OpenCV documentation's sample clips (not ours to commit); the script cuts the
# excerpts and adds the noise itself. Give their folder as FOOTAGE, or let the script fetch them with
# `apt-get download opencv-doc` into its work folder.
#
# Usage: bench/quality.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: FOOTAGE (folder with vtest.avi and Megamind.avi), FRAMES (default 40), JOBS (parallel
# sweep runs, default 4), RUNS (timed runs of each qx command, taken in turn, median; default 3), WORK
# (keep the files there instead of a temporary folder; sweep outputs already there are not made again).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
frames=${FRAMES:-40}
jobs=${JOBS:-4}
runs=${RUNS:-3}

source "$top/bench/footage_common.sh"
fps() { awk -v n="$frames" -v t="$1" 'BEGIN { printf "%.1f", n / t }'; }
mul() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.4g", a * b }'; }

# Excerpts: the street camera from 4 s, the animation from 6 s, the foliage from 1 s; noise strengths 9, 15, 23 give luma
# sigma of about 4.9, 8.4 and 13.
clips="vtest:4 Megamind:6 tree:1"
strengths="9 15 23"
for entry in $clips; do
  name=${entry%%:*}
  [ -s "$work/$name-clean.y4m" ] ||
    ffmpeg -v error -ss "${entry##*:}" -i "$footage/$name.avi" -frames:v "$frames" -pix_fmt yuv420p -y \
      "$work/$name-clean.y4m"
  for s in $strengths; do
    [ -s "$work/$name-n$s.y4m" ] ||
      ffmpeg -v error -i "$work/$name-clean.y4m" -vf "noise=alls=$s:allf=t" -pix_fmt yuv420p -y \
        "$work/$name-n$s.y4m"
  done
done

# The competitors' sigma: a sweep around the best multiples of the noise's sigma found on this footage.
fft_factors="1.6 2.2 2.9 3.8 5"
bm3d_factors="3 4.5 6"
sweep() { # clip strength sigma
  local clip=$1 s=$2 sigma=$3 f v
  for f in $fft_factors; do
    v=$(mul "$sigma" "$f")
    [ -s "$work/$clip-n$s-fft-$v.y4m" ] ||
      echo "ffmpeg -v error -i $work/$clip-n$s.y4m -vf fftdnoiz=sigma=$v:prev=1:next=1 -pix_fmt yuv420p -y $work/$clip-n$s-fft-$v.y4m"
  done
  for f in $bm3d_factors; do
    v=$(mul "$sigma" "$f")
    [ -s "$work/$clip-n$s-bm3d-$v.y4m" ] ||
      echo "ffmpeg -v error -i $work/$clip-n$s.y4m -vf bm3d=sigma=$v -pix_fmt yuv420p -y $work/$clip-n$s-bm3d-$v.y4m"
  done
}
best_of() { # clean prefix: prints "psnr file" of the best output matching prefix
  local clean=$1 prefix=$2 file p best="" bestfile=""
  for file in "$prefix"-*.y4m; do
    p=$(psnr_y "$clean" "$file")
    if [ -z "$best" ] || awk -v a="$p" -v b="$best" 'BEGIN { exit !(a > b) }'; then best=$p; bestfile=$file; fi
  done
  echo "$best $bestfile"
}

commands=$work/sweep.txt
: >"$commands"
for entry in $clips; do
  name=${entry%%:*}
  for s in $strengths; do
    sigma=$(awk -v p="$(psnr_y "$work/$name-clean.y4m" "$work/$name-n$s.y4m")" \
      'BEGIN { printf "%.2f", 255 / exp(p / 20 * log(10)) }')
    echo "$sigma" >"$work/$name-n$s.sigma"
    sweep "$name" "$s" "$sigma" >>"$commands"
  done
done
echo "quality: sweeping fftdnoiz and bm3d ($(wc -l <"$commands") runs, $jobs at a time)" >&2
xargs -P "$jobs" -I{} sh -c '{}' <"$commands"

printf '| Clip | sigma | noisy | qx --auto | qx --auto --quality high | fftdnoiz (prev=1:next=1) | bm3d |\n'
printf '|---|---|---|---|---|---|---|\n'
for entry in $clips; do
  name=${entry%%:*}
  t_fft=""
  t_bm3d=""
  for s in 15 $strengths; do
    clean=$work/$name-clean.y4m
    noisy=$work/$name-n$s.y4m
    read -r p_fft f_fft <<<"$(best_of "$clean" "$work/$name-n$s-fft")"
    read -r p_bm3d f_bm3d <<<"$(best_of "$clean" "$work/$name-n$s-bm3d")"
    v_fft=${f_fft##*-fft-}
    v_fft=${v_fft%.y4m}
    v_bm3d=${f_bm3d##*-bm3d-}
    v_bm3d=${v_bm3d%.y4m}
    if [ -z "$t_fft" ]; then
      t_fft=$(seconds ffmpeg -v error -i "$noisy" -vf "fftdnoiz=sigma=$v_fft:prev=1:next=1" -pix_fmt yuv420p -y "$work/t.y4m")
      t_bm3d=$(seconds ffmpeg -v error -i "$noisy" -vf "bm3d=sigma=$v_bm3d" -pix_fmt yuv420p -y "$work/t.y4m")
      continue
    fi
    sigma=$(cat "$work/$name-n$s.sigma")
    # The two qx commands in turn, so that a change in the machine's load hits both alike.
    : >"$work/t-auto"
    : >"$work/t-high"
    for _ in $(seq "$runs"); do
      seconds "$tool" --quiet --auto "$noisy" "$work/$name-n$s-auto.y4m" >>"$work/t-auto"
      echo >>"$work/t-auto"
      seconds "$tool" --quiet --auto --quality high "$noisy" "$work/$name-n$s-high.y4m" >>"$work/t-high"
      echo >>"$work/t-high"
    done
    t_auto=$(median <"$work/t-auto")
    t_high=$(median <"$work/t-high")
    p_auto=$(psnr_y "$clean" "$work/$name-n$s-auto.y4m")
    p_high=$(psnr_y "$clean" "$work/$name-n$s-high.y4m")
    printf '| %s | %s | %.2f dB | %.2f dB, %s fps | %.2f dB (%+.2f), %s fps (%.2fx the time) | %.2f dB, %s fps (sigma %s) | %.2f dB, %s fps (sigma %s) |\n' \
      "$name" "$sigma" "$(psnr_y "$clean" "$noisy")" "$p_auto" "$(fps "$t_auto")" "$p_high" \
      "$(awk -v a="$p_high" -v b="$p_auto" 'BEGIN { print a - b }')" "$(fps "$t_high")" \
      "$(awk -v a="$t_high" -v b="$t_auto" 'BEGIN { print a / b }')" \
      "$p_fft" "$(fps "$t_fft")" "$v_fft" "$p_bm3d" "$(fps "$t_bm3d")" "$v_bm3d"
  done
done
