# Shared by the benchmark scripts that measure on the OpenCV documentation's sample clips; sourced after
# the script has set top (the source tree) and tool (the qx_denoise to measure).
# Builds the tool if it is missing, makes the work folder (WORK, kept; otherwise a temporary one removed at
# exit), finds the footage (FOOTAGE, the installed opencv-doc examples, or `apt-get download opencv-doc`
# into the work folder) and defines psnr_y, seconds and median.

if [ ! -x "$tool" ]; then
  cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$top/build/release" -j"$(nproc)" --target qx_denoise >/dev/null
  tool=$top/build/release/cli/qx_denoise
fi
if [ -n "${WORK:-}" ]; then
  work=$WORK
  mkdir -p "$work"
else
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi

footage=${FOOTAGE:-}
if [ -z "$footage" ]; then
  for candidate in /usr/share/doc/opencv-doc/examples/data "$work/opencv/usr/share/doc/opencv-doc/examples/data"; do
    if [ -f "$candidate/vtest.avi" ]; then footage=$candidate; break; fi
  done
fi
if [ -z "$footage" ]; then
  (cd "$work" && apt-get download opencv-doc >/dev/null && dpkg -x opencv-doc_*.deb opencv)
  footage=$work/opencv/usr/share/doc/opencv-doc/examples/data
fi

# PSNR of the luma of $2 against $1, from ffmpeg's average MSE over all frames.
psnr_y() {
  ffmpeg -hide_banner -nostats -i "$2" -i "$1" -lavfi "[0:v][1:v]psnr" -f null - 2>&1 |
    sed -n 's/.*PSNR y:\([0-9.inf]*\).*/\1/p' | tail -1
}
seconds() { # command...: wall seconds of one run
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1
  end=$(date +%s.%N)
  awk -v a="$end" -v b="$start" 'BEGIN { printf "%.3f", a - b }'
}
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# Three more real clips from Debian packages, fetched on demand into the work folder with `apt-get download`
# and `dpkg -x`: a 1080p phone video of a street at dusk (41 frames), a cockatoo (720p, 4:4:4) and a ball
# thrown in a room (576p). Sets phone, cockatoo and balle to their files.
fetch_extra_footage() {
  local package
  for package in forensics-samples-files python3-imageio python3-mecavideo; do
    if [ ! -d "$work/extra/$package" ]; then
      mkdir -p "$work/extra"
      (cd "$work/extra" && apt-get download "$package" >/dev/null && dpkg -x "$package"_*.deb "$package" &&
        rm -f "$package"_*.deb)
    fi
  done
  phone=$work/extra/forensics-samples-files/usr/share/forensics-samples/original-files/movie1/VID_20191220_170832.mp4
  cockatoo=$work/extra/python3-imageio/usr/lib/python3/dist-packages/imageio/resources/images/cockatoo.mp4
  balle=$work/extra/python3-mecavideo/usr/share/pymecavideo/data/video/balle-jbart.mp4
  # Kept out of every fitting, for checking only: a 720p screencast (a terminal on a grey desktop, a webcam
  # inset) and a 768p animation of planets on black (25 frames).
  hello=$work/extra/forensics-samples-files/usr/share/forensics-samples/original-files/movie2/movie-hello.mp4
  mars=$work/extra/python3-mecavideo/usr/share/pymecavideo/data/video/retroMars2018.avi
}

# clip_file NAME: the file of a clip by its short name (vtest, Megamind, tree, phone, cockatoo, balle; hello
# and mars, which no rule or measure was fitted on).
clip_file() {
  case $1 in
    vtest | Megamind | tree) echo "$footage/$1.avi" ;;
    phone | cockatoo | balle | hello | mars)
      fetch_extra_footage
      eval "echo \"\$$1\""
      ;;
    *) echo "unknown clip $1" >&2; return 1 ;;
  esac
}
