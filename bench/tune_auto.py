#!/usr/bin/env python3
"""Measures the noise rule of qx_denoise --auto on real footage and searches for better settings.

For each clip and noise level: the noisy clip, the defaults, --auto, and a coordinate search over the
arguments --auto chooses (edge and motion as multiples of the estimated luma sigma, sstep, tstep,
iterations, center), PSNR of the luma against the clean clip. Footage is made here, never committed:
the clips of the OpenCV documentation package (apt-get download opencv-doc; dpkg -x), cut to FRAMES
frames, with ffmpeg's temporal Gaussian noise (noise=alls=S:allf=t).

usage: bench/tune_auto.py QX_DENOISE FOOTAGE_DIR SCRATCH_DIR [FRAMES]
"""
import concurrent.futures
import json
import os
import re
import subprocess
import sys

QX, FOOTAGE, SCRATCH = sys.argv[1], sys.argv[2], sys.argv[3]
FRAMES = int(sys.argv[4]) if len(sys.argv) > 4 else 50
CLIPS = os.environ.get("CLIPS", "vtest Megamind tree").split()
LEVELS = [9, 15, 23]  # ffmpeg noise strengths: sigma about 4.8, 8.3 and 12.9 on luma
JOBS = 4
ROUNDS = int(os.environ.get("ROUNDS", "2"))
os.makedirs(SCRATCH, exist_ok=True)


def run(arguments, **kw):
    return subprocess.run(arguments, check=True, capture_output=True, text=True, **kw)


def psnr(reference, clip):
    """PSNR of Y, U and V (dB) of clip against reference, from ffmpeg's psnr filter."""
    text = run(["ffmpeg", "-hide_banner", "-i", reference, "-i", clip, "-lavfi", "psnr", "-f", "null", "-"]).stderr
    found = re.search(r"PSNR y:([0-9.inf]+) u:([0-9.inf]+) v:([0-9.inf]+)", text)
    return tuple(float(v) for v in found.groups())


def prepare(clip):
    clean = f"{SCRATCH}/{clip}-clean.y4m"
    if not os.path.exists(clean):
        run(["ffmpeg", "-v", "error", "-y", "-i", f"{FOOTAGE}/{clip}.avi", "-frames:v", str(FRAMES),
             "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", clean])
    noisy = {}
    for level in LEVELS:
        path = f"{SCRATCH}/{clip}-n{level}.y4m"
        if not os.path.exists(path):
            run(["ffmpeg", "-v", "error", "-y", "-i", clean, "-vf", f"noise=alls={level}:allf=t",
                 "-f", "yuv4mpegpipe", path])
        noisy[level] = path
    return clean, noisy


def denoise(noisy, clean, arguments, tag):
    out = f"{SCRATCH}/out-{tag}.y4m"
    run([QX, "--quiet", "--threads", "2"] + arguments + [noisy, out])
    result = psnr(clean, out)
    os.remove(out)
    return result


def estimate(noisy):
    """The luma sigma that --auto measures and the arguments it chooses (edge, motion as multiples)."""
    text = run([QX, "--estimate", noisy]).stdout
    sigma = float(re.search(r"noise sigma Y ([0-9.]+)", text).group(1))
    value = lambda name: float(re.search(rf"--{name} ([0-9.]+)", text).group(1))
    rule = {"edge": round(value("edgey") / sigma, 3), "motion": round(value("motiony") / sigma, 3),
            "sstep": value("sstep"), "tstep": value("tstep"), "iterations": int(value("iterations")),
            "center": int(value("center"))}
    return sigma, rule


def settings_arguments(s, sigma):
    return ["--edgey", f"{s['edge'] * sigma:.2f}", "--motiony", f"{s['motion'] * sigma:.2f}",
            "--sstep", str(s["sstep"]), "--tstep", str(s["tstep"]),
            "--iterations", str(s["iterations"]), "--center", str(s["center"])]


CHOICES = {
    "edge": [0.3, 0.38, 0.45, 0.55, 0.7, 0.85, 1.0, 1.15],
    "motion": [0.5, 0.75, 1.0, 1.5, 2.0, 2.5, 3.0, 3.5, 4.5, 5.5],
    "sstep": [0.2, 0.25, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8],
    "tstep": [0.25, 0.35, 0.45, 0.6],
    "iterations": [3, 4, 5, 6],
    "center": [1, 2, 3, 4, 6, 8, 11, 16, 24],
}


def search(clip, level, noisy, clean, sigma, rule, pool):
    """Coordinate search from the rule: two rounds over every argument, keeping the best luma PSNR."""
    seen = {}

    def key(s):
        return json.dumps(s, sort_keys=True)

    def evaluate(candidates):
        todo = [s for s in candidates if key(s) not in seen]
        futures = {key(s): pool.submit(denoise, noisy, clean, settings_arguments(s, sigma),
                                       f"{clip}-{level}-{abs(hash(key(s)))}") for s in todo}
        for k, f in futures.items():
            seen[k] = f.result()[0]

    best = dict(rule)
    evaluate([best])
    for _ in range(ROUNDS):
        for name, values in CHOICES.items():
            candidates = [dict(best, **{name: v}) for v in values]
            evaluate(candidates)
            best = max(candidates + [best], key=lambda s: seen[key(s)])
    return best, seen[key(best)], len(seen)


def main():
    results = []
    with concurrent.futures.ThreadPoolExecutor(JOBS) as pool:
        for clip in CLIPS:
            clean, noisy_clips = prepare(clip)
            for level, noisy in noisy_clips.items():
                sigma, rule = estimate(noisy)
                true_sigma = 255.0 / 10 ** (psnr(clean, noisy)[0] / 20.0)
                noisy_psnr = psnr(clean, noisy)
                defaults = pool.submit(denoise, noisy, clean, [], f"{clip}-{level}-defaults")
                auto = pool.submit(denoise, noisy, clean, ["--auto"], f"{clip}-{level}-auto")
                best, best_psnr, runs = search(clip, level, noisy, clean, sigma, rule, pool)
                row = {"clip": clip, "level": level, "sigma": round(true_sigma, 2), "estimate": sigma,
                       "noisy": noisy_psnr[0], "defaults": defaults.result()[0], "auto": auto.result()[0],
                       "auto_uv": auto.result()[1:], "best": best_psnr, "best_settings": best, "runs": runs}
                print(json.dumps(row), flush=True)
                results.append(row)
    print("| Clip | sigma (estimate) | Noisy | Defaults | --auto | Best found | --auto - best | Best settings |")
    print("|---|---|---|---|---|---|---|---|")
    for r in results:
        b = r["best_settings"]
        print(f"| {r['clip']} | {r['sigma']:.2f} ({r['estimate']:.2f}) | {r['noisy']:.2f} | {r['defaults']:.2f} | "
              f"{r['auto']:.2f} | {r['best']:.2f} | {r['auto'] - r['best']:+.2f} | edge {b['edge']} motion {b['motion']} "
              f"sstep {b['sstep']} tstep {b['tstep']} it {b['iterations']} c {b['center']} |")


main()
