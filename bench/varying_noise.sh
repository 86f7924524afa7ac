#!/usr/bin/env bash
# Measures qx_denoise on real footage whose noise varies across the frame: two noisy copies of each clip
# (ffmpeg's noise=alls=6 and alls=25, allf=t: luma sigma about 3.1 and 14) merged by a mask, either a
# horizontal gradient (quiet on the left, noisy on the right) or the inverted clean luma (dark regions
# noisier, as sensor noise is), and the uniform-noise clips of bench/quality.sh (alls=9, 15, 23). PSNR-Y
# against the clean clip, as bench/quality.sh measures it.
#
# Printed for each clip: noisy, --auto, --auto --quality high, and the same runs with the noise given by
# hand (--noise 6, 9, 13: the noisier part's sigma is about 13) to show what a better sigma would give.
# With BASELINE (another qx_denoise, e.g. built from an earlier commit) its --auto --quality high is
# printed beside, and the two are timed in turn (RUNS runs each, medians, one thread and all threads).
#
# The footage is the OpenCV documentation's sample clips (not ours to commit). Give their folder as
# FOOTAGE, or let the script fetch them with `apt-get download opencv-doc` into its work folder.
#
# Usage: bench/varying_noise.sh [TOOL] (default: build/release/cli/qx_denoise, built if missing)
# Environment: FOOTAGE, BASELINE, FRAMES (default 40), JOBS (parallel runs, default 4), RUNS (default 3),
# WORK (keep the files there instead of a temporary folder).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
tool=${1:-$top/build/release/cli/qx_denoise}
baseline=${BASELINE:-}
frames=${FRAMES:-40}
jobs=${JOBS:-4}
runs=${RUNS:-3}

source "$top/bench/footage_common.sh"
sigma_of() { awk -v p="$1" 'BEGIN { printf "%.2f", 255 / exp(p / 20 * log(10)) }'; }

# Masks: 255 takes the noisier copy. geq's X runs over the plane being filtered; SW and SH scale it to luma.
gradient="geq=lum='255*X/W':cb='255*X/(W*SW)':cr='255*X/(W*SW)'"
dark="geq=lum='255-lum(X,Y)':cb='255-lum(X/SW,Y/SH)':cr='255-lum(X/SW,Y/SH)'"
clips="vtest:4 Megamind:6 tree:1"
fixtures="gradient dark n9 n15 n23"
for entry in $clips; do
  name=${entry%%:*}
  [ -s "$work/$name-clean.y4m" ] ||
    ffmpeg -v error -ss "${entry##*:}" -i "$footage/$name.avi" -frames:v "$frames" -pix_fmt yuv420p -y \
      "$work/$name-clean.y4m"
  for s in 6 25 9 15 23; do
    [ -s "$work/$name-n$s.y4m" ] ||
      ffmpeg -v error -i "$work/$name-clean.y4m" -vf "noise=alls=$s:allf=t" -pix_fmt yuv420p -y \
        "$work/$name-n$s.y4m"
  done
  for kind in gradient dark; do
    mask=$gradient
    [ "$kind" = dark ] && mask=$dark
    [ -s "$work/$name-$kind.y4m" ] ||
      ffmpeg -v error -i "$work/$name-n6.y4m" -i "$work/$name-n25.y4m" -i "$work/$name-clean.y4m" \
        -filter_complex "[2:v]${mask}[m];[0:v][1:v][m]maskedmerge" -pix_fmt yuv420p -y "$work/$name-$kind.y4m"
  done
done

# Every run as one shell line; an output already in WORK is not made again.
commands=$work/runs.txt
: >"$commands"
run() { # tool input label options...
  local t=$1 input=$2 label=$3
  shift 3
  [ -s "$work/$label.y4m" ] || echo "$t --quiet $* $work/$input.y4m $work/$label.y4m"
}
for entry in $clips; do
  name=${entry%%:*}
  for f in $fixtures; do
    run "$tool" "$name-$f" "$name-$f-auto" --auto >>"$commands"
    run "$tool" "$name-$f" "$name-$f-high" --auto --quality high >>"$commands"
    if [ -n "$baseline" ]; then
      run "$baseline" "$name-$f" "$name-$f-basehigh" --auto --quality high >>"$commands"
    fi
    case $f in gradient | dark)
      for s in 6 9 13; do
        run "$tool" "$name-$f" "$name-$f-noise$s" --noise "$s" >>"$commands"
        run "$tool" "$name-$f" "$name-$f-noise${s}high" --noise "$s" --quality high >>"$commands"
      done
      ;;
    esac
  done
done
echo "varying noise: $(wc -l <"$commands") runs, $jobs at a time" >&2
xargs -P "$jobs" -I{} sh -c '{}' <"$commands"

result() { psnr_y "$work/$1-clean.y4m" "$work/$1-$2-$3.y4m"; }
printf '| Clip | noise | noisy | --auto | --auto --quality high |%s --noise 6 / 9 / 13 | the same with --quality high |\n' \
  "${baseline:+ without local thresholds |}"
printf '|---|---|---|---|---|%s---|---|\n' "${baseline:+---|}"
for entry in $clips; do
  name=${entry%%:*}
  for f in $fixtures; do
    noisy=$(psnr_y "$work/$name-clean.y4m" "$work/$name-$f.y4m")
    case $f in
      gradient | dark) label="$f (sigma 3.1 to 14)" ;;
      *) label="uniform, sigma $(sigma_of "$noisy")" ;;
    esac
    base=""
    if [ -n "$baseline" ]; then
      base=" $(printf '%.2f' "$(result "$name" "$f" basehigh)") dB |"
    fi
    by_hand="-"
    by_hand_high="-"
    case $f in gradient | dark)
      by_hand=$(for s in 6 9 13; do printf '%.2f ' "$(result "$name" "$f" "noise$s")"; done)
      by_hand_high=$(for s in 6 9 13; do printf '%.2f ' "$(result "$name" "$f" "noise${s}high")"; done)
      ;;
    esac
    printf '| %s | %s | %.2f dB | %.2f dB | %.2f dB |%s %s| %s|\n' "$name" "$label" "$noisy" \
      "$(result "$name" "$f" auto)" "$(result "$name" "$f" high)" "$base" "$by_hand" "$by_hand_high"
  done
done

# Time against the baseline: the two in turn on the uniform middle level, one thread and all threads.
if [ -n "$baseline" ]; then
  for entry in $clips; do
    name=${entry%%:*}
    for threads in 1 all; do
      options=(--quiet --auto --quality high)
      [ "$threads" = 1 ] && options+=(--threads 1)
      : >"$work/t-a"
      : >"$work/t-b"
      for _ in $(seq "$runs"); do
        seconds "$tool" "${options[@]}" "$work/$name-n15.y4m" /dev/null >>"$work/t-a"
        echo >>"$work/t-a"
        seconds "$baseline" "${options[@]}" "$work/$name-n15.y4m" /dev/null >>"$work/t-b"
        echo >>"$work/t-b"
      done
      printf '%s, %s thread(s): %.3fx the time of the baseline\n' "$name" "$threads" \
        "$(awk -v a="$(median <"$work/t-a")" -v b="$(median <"$work/t-b")" 'BEGIN { print a / b }')"
    done
  done
fi
