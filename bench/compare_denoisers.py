#!/usr/bin/env python3
"""qx_denoise --auto beside ffmpeg's fftdnoiz (temporal, prev=1:next=1), bm3d and hqdn3d on real footage.

Each competitor's strength is tuned on a small grid for the best PSNR-Y at each noise level; the time
is the wall time of the whole command on one thread (ffmpeg -threads 1 -filter_threads 1, qx_denoise
--threads 1), measured in this one run, one after the other: read the ratios, not the seconds.

usage: bench/compare_denoisers.py QX_DENOISE FOOTAGE_DIR SCRATCH_DIR [FRAMES]
"""
import os
import re
import subprocess
import sys
import time

QX, FOOTAGE, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
FRAMES = int(sys.argv[4]) if len(sys.argv) > 4 else 30
LEVELS = [int(v) for v in os.environ.get("LEVELS", "9 15 23").split()]
os.makedirs(SCRATCH, exist_ok=True)


def run(arguments):
    start = time.monotonic()
    result = subprocess.run(arguments, check=True, capture_output=True, text=True)
    return result, time.monotonic() - start


def psnr_y(reference, clip):
    text = run(["ffmpeg", "-hide_banner", "-i", reference, "-i", clip, "-lavfi", "psnr", "-f", "null", "-"])[0].stderr
    return float(re.search(r"PSNR y:([0-9.inf]+)", text).group(1))


def ffmpeg_filter(noisy, clean, graph):
    out = f"{SCRATCH}/ff.y4m"
    seconds = run(["ffmpeg", "-v", "error", "-y", "-threads", "1", "-filter_threads", "1", "-i", noisy, "-vf", graph,
                   "-f", "yuv4mpegpipe", out])[1]
    return psnr_y(clean, out), seconds


def qx(noisy, clean, arguments):
    out = f"{SCRATCH}/qx.y4m"
    seconds = run([QX, "--quiet", "--threads", "1"] + arguments + [noisy, out])[1]
    return psnr_y(clean, out), seconds


# Strengths tried, as multiples of the noise's sigma (bm3d's strength reads on another scale).
GRIDS = {"fftdnoiz": (1.0, 1.5, 2.2), "bm3d": (3.0, 5.0, 7.0), "hqdn3d": (1.0, 1.6, 2.5)}
COMPETITORS = {
    "fftdnoiz": lambda s: f"fftdnoiz=sigma={s}:prev=1:next=1",
    "bm3d": lambda s: f"bm3d=sigma={s}",
    "hqdn3d": lambda s: f"hqdn3d={s}:{0.75 * s}:{1.5 * s}:{1.125 * s}",
}


def main():
    rows = []
    for clip in ("vtest", "Megamind"):
        clean = f"{SCRATCH}/{clip}-clean.y4m"
        run(["ffmpeg", "-v", "error", "-y", "-i", f"{FOOTAGE}/{clip}.avi", "-frames:v", str(FRAMES), "-pix_fmt",
             "yuv420p", "-f", "yuv4mpegpipe", clean])
        for level in LEVELS:
            noisy = f"{SCRATCH}/{clip}-n{level}.y4m"
            run(["ffmpeg", "-v", "error", "-y", "-i", clean, "-vf", f"noise=alls={level}:allf=t", "-f", "yuv4mpegpipe",
                 noisy])
            sigma = 255.0 / 10 ** (psnr_y(clean, noisy) / 20.0)
            row = {"clip": clip, "sigma": sigma, "noisy": psnr_y(clean, noisy), "auto": qx(noisy, clean, ["--auto"])}
            for name, graph in COMPETITORS.items():
                grid = [round(sigma * f, 1) for f in GRIDS[name]]
                results = [(ffmpeg_filter(noisy, clean, graph(s)), s) for s in grid]
                (best, seconds), strength = max(results, key=lambda r: r[0][0])
                row[name] = (best, seconds, strength)
            print(row, flush=True)
            rows.append(row)
    print(f"| Clip | sigma | Noisy | qx --auto | fftdnoiz | bm3d | hqdn3d |")
    print("|---|---|---|---|---|---|---|")
    for r in rows:
        a_psnr, a_time = r["auto"]
        cells = [f"{r[n][0]:.2f} dB, {r[n][1] / a_time:.2f}x the time (sigma {r[n][2]})" for n in COMPETITORS]
        print(f"| {r['clip']} | {r['sigma']:.2f} | {r['noisy']:.2f} | {a_psnr:.2f} dB ({a_time:.1f} s) | " + " | ".join(cells) + " |")


main()
