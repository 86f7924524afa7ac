#!/bin/bash
# Chunked runs against a full run on real footage.
#
#   bench/chunk_warmup.sh measure CLIP [ITERATIONS...]   how many warm-up frames a chunk needs
#   bench/chunk_warmup.sh check CLIP [ITERATIONS...]     whether chunks at the default --warmup, joined,
#                                                        equal the full run byte for byte
#
# measure: for each iteration count, a full run, then chunks that start at several frames with
# ${WARMUP0:- --warmup 0} (rebuilt there); for each chunk it prints the first frame from which the chunk equals the
# full run to its end. That distance is the warm-up a chunk needs. check: the clip is cut into chunks
# of CHUNK frames (default 100) and the chunks' outputs, concatenated, are compared with the full run.
#
# CLIP is any video ffmpeg reads; it is converted to 4:2:0 Y4M once. QX points at the tool
# (default build/release/cli/qx_denoise); THREADS (default 4) threads per run.
set -euo pipefail
mode=${1:?measure or check}
clip=${2:?clip}
shift 2
iterations=("$@")
[ ${#iterations[@]} -gt 0 ] || iterations=(1 2 3 4 5 6 7 8 9 10)
qx=${QX:-build/release/cli/qx_denoise}
threads=${THREADS:-4}
chunk=${CHUNK:-100}
work=${WORK:-$(mktemp -d)}
mkdir -p "$work"
source="$work/$(basename "$clip").y4m"
[ -s "$source" ] || ffmpeg -loglevel error -y -i "$clip" -pix_fmt yuv420p -f yuv4mpegpipe "$source"
frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0 "$source")
args=(--quiet --threads "$threads" ${SETTINGS:---edge 6 --motion 6})

# Prints, for a chunk that writes from frame start on, the first frame number from which every frame
# of the chunk equals the full run's.
first_equal() {
    python3 - "$1" "$2" "$3" <<'PY'
import sys
full, part, start = sys.argv[1], sys.argv[2], int(sys.argv[3])
def frames(path):
    data = open(path, 'rb').read()
    header_end = data.index(b'\n') + 1
    fields = data[:header_end].split()
    w = int(next(f for f in fields if f.startswith(b'W'))[1:])
    h = int(next(f for f in fields if f.startswith(b'H'))[1:])
    size = 6 + w * h + 2 * ((w + 1) // 2) * ((h + 1) // 2)
    return [data[i:i + size] for i in range(header_end, len(data), size)]
a, b = frames(full), frames(part)
first = start + len(b)
for i in range(len(b) - 1, -1, -1):
    if b[i] != a[start + i]:
        break
    first = start + i
print(first)
PY
}

for r in "${iterations[@]}"; do
    full="$work/full-r$r.y4m"
    "$qx" "${args[@]}" --iterations "$r" "$source" "$full"
    if [ "$mode" = measure ]; then
        needed=0  # the largest distance seen; the chunk length when a chunk never matched
        line="iterations $r:"
        for start in ${STARTS:-60 200 350 500 650}; do
            [ "$start" -lt "$frames" ] || continue
            "$qx" "${args[@]}" --iterations "$r" ${WARMUP0:- --warmup 0} --seek "$start" --frames "${LENGTH:-80}" "$source" "$work/part.y4m"
            equal=$(first_equal "$full" "$work/part.y4m" "$start")
            line="$line +$((equal - start))"
            [ $((equal - start)) -le "$needed" ] || needed=$((equal - start))
        done
        echo "$line (warm-up needed: $needed frames)"
    else
        joined="$work/joined.y4m"
        rm -f "$joined"
        for ((start = 0; start < frames; start += chunk)); do
            "$qx" "${args[@]}" --iterations "$r" --seek "$start" --frames "$chunk" "$source" "$work/part.y4m"
            if [ "$start" -eq 0 ]; then cat "$work/part.y4m" >"$joined"; else tail -c +$(($(head -1 "$work/part.y4m" | wc -c) + 1)) "$work/part.y4m" >>"$joined"; fi
        done
        if cmp -s "$full" "$joined"; then echo "iterations $r: chunks of $chunk equal the full run"; else echo "iterations $r: chunks of $chunk DIFFER from the full run"; fi
    fi
done
