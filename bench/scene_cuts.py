#!/usr/bin/env python3
"""Measures qx_denoise's scene cuts on real footage.

1. A hard cut between two real scenes (FRAMES frames of vtest.avi, then FRAMES of Megamind.avi scaled
   to the same size) with ffmpeg's noise=alls=23:allf=t (sigma about 12.9): PSNR-Y of the frames next to
   the cut with cuts off, with cuts on, and with each scene denoised alone (--edge 4 --motion 16).
2. The cuts found on whole clips, clean and with noise (the tool reports them with --progress).

usage: bench/scene_cuts.py QX_DENOISE FOOTAGE_DIR SCRATCH_DIR [FRAMES]
"""
import os
import re
import subprocess
import sys

QX, FOOTAGE, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
FRAMES = int(sys.argv[4]) if len(sys.argv) > 4 else 30
os.makedirs(SCRATCH, exist_ok=True)
ARGS = ["--edge", "4", "--motion", "16", "--threads", "4", "--quiet"]


def run(arguments):
    return subprocess.run(arguments, check=True, capture_output=True, text=True)


def ffmpeg(*arguments):
    run(["ffmpeg", "-v", "error", "-y"] + list(arguments))


def frame_psnr(reference, clip):
    """PSNR-Y of every frame, from ffmpeg's psnr statistics."""
    stats = f"{SCRATCH}/stats.txt"
    run(["ffmpeg", "-hide_banner", "-i", reference, "-i", clip, "-lavfi", f"psnr=stats_file={stats}", "-f", "null", "-"])
    values = []
    for line in open(stats):
        values.append(float(re.search(r"psnr_y:([0-9.inf]+)", line).group(1)))
    return values


def frames_of(path):
    """The frames of a Y4M file as byte strings (header, frames)."""
    data = open(path, "rb").read()
    header_end = data.index(b"\n") + 1
    parts = data[header_end:].split(b"FRAME\n")
    return data[:header_end], [p for p in parts if p]


def changed_frames(a, b):
    _, fa = frames_of(a)
    _, fb = frames_of(b)
    return [i for i, (x, y) in enumerate(zip(fa, fb)) if x != y]


def hard_cut():
    first, second = f"{SCRATCH}/scene1.y4m", f"{SCRATCH}/scene2.y4m"
    ffmpeg("-i", f"{FOOTAGE}/vtest.avi", "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", first)
    ffmpeg("-i", f"{FOOTAGE}/Megamind.avi", "-ss", "2", "-frames:v", str(FRAMES), "-vf", "scale=768:576",
           "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", second)
    clean = f"{SCRATCH}/cut-clean.y4m"
    header, a = frames_of(first)
    _, b = frames_of(second)
    with open(clean, "wb") as out:
        out.write(header)
        for f in a + b:
            out.write(b"FRAME\n" + f)
    noisy = f"{SCRATCH}/cut-noisy.y4m"
    ffmpeg("-i", clean, "-vf", "noise=alls=23:allf=t", "-f", "yuv4mpegpipe", noisy)
    # Each scene alone: the noisy frames of each side as their own clips.
    header, n = frames_of(noisy)
    alone = []
    for i, part in enumerate((n[:FRAMES], n[FRAMES:])):
        path = f"{SCRATCH}/alone{i}.y4m"
        with open(path, "wb") as out:
            out.write(header)
            for f in part:
                out.write(b"FRAME\n" + f)
        run([QX] + ARGS + [path, path + ".out"])
        alone.append(path + ".out")
    joined = f"{SCRATCH}/alone.y4m"
    with open(joined, "wb") as out:
        out.write(header)
        for path in alone:
            for f in frames_of(path)[1]:
                out.write(b"FRAME\n" + f)
    off, on = f"{SCRATCH}/cut-off.y4m", f"{SCRATCH}/cut-on.y4m"
    run([QX] + ARGS + ["--no-scene-cuts", noisy, off])
    run([QX] + ARGS + ["--scene-cuts", noisy, on])
    p_noisy, p_off, p_on, p_alone = (frame_psnr(clean, c) for c in (noisy, off, on, joined))
    print(f"Hard cut after frame {FRAMES - 1}, sigma about 12.9, {' '.join(ARGS[:4])}: PSNR-Y per frame")
    print("| Frame | Noisy | Cuts off | Cuts on | Each scene alone | off - alone | on - alone |")
    print("|---|---|---|---|---|---|---|")
    for i in range(FRAMES - 3, FRAMES + 3):
        print(f"| {i} | {p_noisy[i]:.2f} | {p_off[i]:.2f} | {p_on[i]:.2f} | {p_alone[i]:.2f} | "
              f"{p_off[i] - p_alone[i]:+.2f} | {p_on[i] - p_alone[i]:+.2f} |")
    print("frames that differ between cuts on and each scene alone:", changed_frames(on, joined))


def false_cuts():
    print("Cuts found on whole clips (the tool's report with --progress):")
    for clip in ("vtest", "Megamind", "tree"):
        source = f"{SCRATCH}/{clip}.y4m"
        ffmpeg("-i", f"{FOOTAGE}/{clip}.avi", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", source)
        for level in (0, 23):
            noisy = source if level == 0 else f"{SCRATCH}/{clip}-n{level}.y4m"
            if level:
                ffmpeg("-i", source, "-vf", f"noise=alls={level}:allf=t", "-f", "yuv4mpegpipe", noisy)
            arguments = [a for a in ARGS if a != "--quiet"]
            report = run([QX] + arguments + ["--progress", "--scene-cuts", noisy, "/dev/null"]).stderr
            found = re.search(r"qx_denoise: ([0-9]+ scene cuts?.*)", report)
            count = len(frames_of(noisy)[1])
            print(f"  {clip} ({count} frames, noise {level}): {found.group(1) if found else report}")


hard_cut()
false_cuts()
