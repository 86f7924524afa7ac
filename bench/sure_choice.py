#!/usr/bin/env python3
"""How well the risk estimate chooses the settings: for one clip and one noise level, every candidate of
the search's set (analysis/settings_candidates.h), made from the noise measured on the whole frames, is
run through the built qx_denoise on the probe (the central quarter of a few frames, with independent
seeded Gaussian noise) and on the probe perturbed by +-1 level; the risk estimate of each
(analysis/risk_estimate.h, through bench/sure_helper) is ranked beside the true error against the clean
probe.

Prints, for each set (normal: --quality normal; high: --quality high), every candidate by true PSNR-Y
with its rank by the estimate, the rank correlation (Spearman) of the two, the choice of the two stages
(best anchor, then the best of it and its neighbours), of the whole set, and the best candidate, and
the chroma variants of the luma choice scored on the chroma planes. The estimate is in squared 8-bit
levels; it ranks candidates and is not a quality figure.

The last line of each set, tab-separated: "summary", the set, the choice of the two stages, the rank
correlation, and the PSNR-Y of the two stages' choice, of the whole set's, of the tool's rule (--choose
rule) and of the noisy probe, each less the best candidate's.

With --whole N every candidate also runs on N whole frames from the same start, and a line "whole" gives
the choice's PSNR-Y there less the best candidate's, the fixed rule's (normal; for high its camera
anchor, nearly the same settings), the tool's rule's and the noisy input's; then the tool's own trial
(--choose trial, where the tool has it) less the best candidate.

With --trial-only (and --whole N) only the tool's own trial is judged: one line "trial" per set with the
best candidate on the whole frames, the trial's choice less it, less the fixed rule and less the noisy
input, and the printed command line; nothing is scored on the probe.

Usage: bench/sure_choice.py CLIP SIGMA [--frames 20] [--sets normal,high] [--jobs 3] [--whole N]
       [--region 0.5] [--mosaic | --tiles] [--skip 0] [--until 0] [--perturb-seed 2] [--perturb-levels 1]
       [--added-sigma] [--trial-only]
CLIP: vtest, Megamind, tree (opencv-doc) or phone, cockatoo, balle (fetched with apt-get download); hello and
mars (the same packages) were kept out of every fitting, for checking.
Environment: WORK (files kept there; default build/sure-work), TOOL (default build/release/cli/qx_denoise),
HELPERS (folder with add_noise and sure_helper; default build/release/bench).
"""
import argparse
import concurrent.futures
import json
import math
import os
import re
import subprocess
import sys
import threading

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
# Where each clip's probe starts, in seconds: past fades and titles.
STARTS = {"vtest": 4, "Megamind": 6, "tree": 1, "phone": 0, "cockatoo": 2, "balle": 2, "hello": 2, "mars": 0}


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kwargs)


def clip_file(name, work, tool):
    script = 'top="$1"; tool="$2"; source "$top/bench/footage_common.sh"; clip_file "$3"'
    env = dict(os.environ, WORK=work)
    return run(["bash", "-c", script, "-", TOP, tool, name], env=env).stdout.strip()


def spearman(a, b):
    def ranks(values):
        order = sorted(range(len(values)), key=lambda i: values[i])
        r = [0.0] * len(values)
        i = 0
        while i < len(order):
            j = i
            while j + 1 < len(order) and values[order[j + 1]] == values[order[i]]:
                j += 1
            for k in range(i, j + 1):
                r[order[k]] = (i + j) / 2.0
            i = j + 1
        return r

    ra, rb = ranks(a), ranks(b)
    ma, mb = sum(ra) / len(ra), sum(rb) / len(rb)
    cov = sum((x - ma) * (y - mb) for x, y in zip(ra, rb))
    va = math.sqrt(sum((x - ma) ** 2 for x in ra))
    vb = math.sqrt(sum((y - mb) ** 2 for y in rb))
    return cov / (va * vb) if va > 0 and vb > 0 else float("nan")


def psnr(mse):
    return 10.0 * math.log10(255.0 * 255.0 / mse) if mse > 0 else float("inf")


class Probe:
    def __init__(self, args, work, tool, helpers):
        self.tool, self.helpers, self.jobs = tool, helpers, args.jobs
        region = ("" if args.region == 0.5 else "-r%g" % args.region) + ("-mosaic" if args.mosaic else "") + (
            "-tiles" if args.tiles else "") + (
            "-u%d" % args.until if args.until else "") + ("-p%d" % args.perturb_seed if args.perturb_seed != 2 else "") + (
                "-l%d" % args.perturb_levels if args.perturb_levels != 1 else "")
        self.folder = os.path.join(work, "sure-%s-s%s-f%d%s" % (args.clip, args.sigma, args.frames, region))
        self.skip = args.skip
        self.until = args.until
        os.makedirs(self.folder, exist_ok=True)
        self.clean = os.path.join(self.folder, "clean.y4m")
        self.noisy = os.path.join(self.folder, "noisy.y4m")
        self.perturbed = os.path.join(self.folder, "perturbed.y4m")
        # The noise goes on whole frames, where the noise is measured as the tool measures it; the
        # probe is their central part (a lossless crop; by default half of each side, a quarter).
        crop = "crop=trunc(iw*%g/2)*2:trunc(ih*%g/2)*2" % (args.region, args.region) if args.region < 1 else "null"
        if args.mosaic:
            # The same area as four tiles, one at the centre of each quarter of the frame, side by side.
            w, h = "trunc(iw*%g/4)*2" % args.region, "trunc(ih*%g/4)*2" % args.region
            tiles = ["[t%d]crop=%s:%s:trunc((iw*%d/4-%s/2)/2)*2:trunc((ih*%d/4-%s/2)/2)*2[c%d]"
                     % (i, w, h, 1 + 2 * (i % 2), w, 1 + 2 * (i // 2), h, i) for i in range(4)]
            crop = ("split=4[t0][t1][t2][t3];" + ";".join(tiles) +
                    ";[c0][c1]hstack[top];[c2][c3]hstack[bottom];[top][bottom]vstack")
        # Separate tiles, each a probe of its own: the mosaic's four places without its seams.
        self.parts = [""]
        if args.tiles:
            w, h = "trunc(iw*%g/4)*2" % args.region, "trunc(ih*%g/4)*2" % args.region
            self.parts = ["-t%d" % i for i in range(4)]
            tile_crops = ["crop=%s:%s:trunc((iw*%d/4-%s/2)/2)*2:trunc((ih*%d/4-%s/2)/2)*2"
                          % (w, h, 1 + 2 * (i % 2), w, 1 + 2 * (i // 2), h) for i in range(4)]
        whole_clean = os.path.join(self.folder, "whole-clean.y4m")
        whole_noisy = os.path.join(self.folder, "whole-noisy.y4m")
        if not os.path.exists(whole_clean):
            source = clip_file(args.clip, work, tool)
            # At least the 20 frames the tool measures the noise on, whatever the probe's length.
            run(["ffmpeg", "-v", "error", "-ss", str(STARTS.get(args.clip, 0)), "-i", source, "-frames:v",
                 str(max(args.frames, 20)), "-pix_fmt", "yuv420p", "-y", whole_clean])
        if not os.path.exists(whole_noisy):
            run([os.path.join(helpers, "add_noise"), "--sigma", str(args.sigma), "--seed", "1", whole_clean,
                 whole_noisy])
        for part_index, part in enumerate(self.parts):
            part_crop = tile_crops[part_index] if args.tiles else crop
            for whole, probe in ((whole_clean, self.clean), (whole_noisy, self.noisy)):
                if not os.path.exists(probe + part):
                    run(["ffmpeg", "-v", "error", "-i", whole, "-frames:v", str(args.frames), "-vf", part_crop,
                         "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", "-y", probe + part])
            if not os.path.exists(self.perturbed + part):
                run([os.path.join(helpers, "add_noise"), "--perturb", "--levels", str(args.perturb_levels),
                     "--seed", str(args.perturb_seed), self.noisy + part, self.perturbed + part])
        estimate = run([tool, "--estimate", whole_noisy]).stdout
        found = re.search(r"sigma Y ([0-9.]+), U ([0-9.]+), V ([0-9.]+)", estimate)
        self.sigma = [float(v) for v in found.groups()]
        # The candidates always come from the measured noise, as the tool's search has it; the estimate
        # may take the noise that was added instead, to see what an error of the measurement costs.
        self.score_sigma = [args.sigma] * 3 if args.added_sigma else self.sigma
        # The tool's own choices: the rule from the noise and the detail, and, where the tool has it, its
        # trial of candidates (--choose trial).
        methods = ["rule", "trial"] if "--choose" in run([tool, "--help"]).stdout else ["rule"]
        self.auto_options = {}
        for quality in ("normal", "high"):
            for method in methods:
                extra = (["--quality", "high"] if quality == "high" else []) + (
                    ["--choose", method] if len(methods) > 1 else [])
                text = run([tool, "--estimate"] + extra + [whole_noisy]).stdout
                options = re.search(r"the same run: qx_denoise (.*) " + re.escape(whole_noisy), text).group(1)
                self.auto_options[(quality, method)] = [o for o in options.split() if o != "--scene-cuts"]
        self.scores = {}
        self.trial_only = args.trial_only
        self.whole = args.whole
        self.whole_psnr = {}
        self.lock = threading.Lock()
        if self.whole:
            # Shared by every probe shape of this clip and noise: the results are kept by command line.
            long_folder = os.path.join(work, "long-%s-s%s-f%d" % (args.clip, args.sigma, self.whole))
            os.makedirs(long_folder, exist_ok=True)
            self.whole_clean = os.path.join(long_folder, "clean.y4m")
            self.whole_noisy = os.path.join(long_folder, "noisy.y4m")
            self.whole_results = os.path.join(long_folder, "psnr.json")
            if os.path.exists(self.whole_results):
                with open(self.whole_results) as f:
                    self.whole_psnr = json.load(f)
            if not os.path.exists(self.whole_clean):
                source = clip_file(args.clip, work, tool)
                run(["ffmpeg", "-v", "error", "-ss", str(STARTS.get(args.clip, 0)), "-i", source, "-frames:v",
                     str(self.whole), "-pix_fmt", "yuv420p", "-y", self.whole_clean])
            if not os.path.exists(self.whole_noisy):
                run([os.path.join(helpers, "add_noise"), "--sigma", str(args.sigma), "--seed", "1",
                     self.whole_clean, self.whole_noisy])

    def candidates(self, mode, quality, index=None):
        command = [os.path.join(self.helpers, "sure_helper"), mode, quality, "3"] + [str(s) for s in self.sigma]
        if index is not None:
            command.append(str(index))
        listed = []
        for line in run(command).stdout.splitlines():
            number, stage, anchor, name, options = line.split("\t")
            listed.append({"index": int(number), "stage": stage, "anchor": anchor, "name": name,
                           "options": options.split()})
        return listed

    def denoise(self, options, quality, source, target):
        extra = ["--quality", "high"] if quality == "high" else []
        if not os.path.exists(target):
            run([self.tool, "--quiet", "--threads", "2"] + options + extra + [source, target + ".part"])
            os.replace(target + ".part", target)

    def score(self, key, options, quality):
        """Risk estimate and true MSE per plane of one command line."""
        if key in self.scores:
            return self.scores[key]
        totals = None
        for part in self.parts:
            out = os.path.join(self.folder, key + part + ".y4m")
            moved = os.path.join(self.folder, key + part + "-perturbed.y4m")
            self.denoise(options, quality, self.noisy + part, out)
            self.denoise(options, quality, self.perturbed + part, moved)
            values = run([os.path.join(self.helpers, "sure_helper"), "score", "--skip", str(self.skip),
                          "--until", str(self.until)] +
                         [str(s) for s in self.score_sigma] +
                         [self.noisy + part, self.perturbed + part, out, moved, self.clean + part]).stdout.split()
            values = [float(v) / len(self.parts) for v in values]
            totals = values if totals is None else [a + b for a, b in zip(totals, values)]
            for f in (out, moved):
                os.remove(f)
        result = {"risk": totals[:3], "mse": totals[3:6]}
        self.scores[key] = result
        return result

    def psnr_whole(self, key, options, quality):
        """PSNR-Y of one command line on the whole frames of the longer excerpt."""
        command = " ".join(options + ["--quality", quality])
        if command not in self.whole_psnr:
            out = os.path.join(self.folder, "long-" + key + ".y4m")
            self.denoise(options, quality, self.whole_noisy, out)
            text = subprocess.run(["ffmpeg", "-hide_banner", "-nostats", "-i", out, "-i", self.whole_clean,
                                   "-lavfi", "[0:v][1:v]psnr", "-f", "null", "-"],
                                  stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True).stdout
            os.remove(out)
            with self.lock:
                self.whole_psnr[command] = float(re.findall(r"PSNR y:([0-9.inf]+)", text)[-1])
                # Other runs of this script may keep the same file: merge with theirs, write under a name of
                # this process's own.
                if os.path.exists(self.whole_results):
                    with open(self.whole_results) as f:
                        merged = json.load(f)
                    merged.update(self.whole_psnr)
                    self.whole_psnr = merged
                part = "%s.%d.part" % (self.whole_results, os.getpid())
                with open(part, "w") as f:
                    json.dump(self.whole_psnr, f)
                os.replace(part, self.whole_results)
        return self.whole_psnr[command]

    def psnr_whole_all(self, entries, quality, prefix):
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futures = {pool.submit(self.psnr_whole, "%s-%s-%d" % (quality, prefix, e["index"]), e["options"],
                                   quality): e for e in entries}
            for future, e in futures.items():
                e["whole"] = future.result()

    def score_all(self, entries, quality, prefix):
        with concurrent.futures.ThreadPoolExecutor(self.jobs) as pool:
            futures = {pool.submit(self.score, "%s-%s-%d" % (quality, prefix, e["index"]), e["options"], quality): e
                       for e in entries}
            for future, e in futures.items():
                e.update(future.result())


def report_trial(probe, quality):
    """The tool's own trial against the best candidate on the whole frames, nothing scored on the probe."""
    entries = probe.candidates("candidates", quality)
    probe.psnr_whole_all(entries, quality, "c")
    best_whole = max(entries, key=lambda e: e["whole"])
    trial = probe.auto_options[(quality, "trial")]
    trial_whole = probe.psnr_whole("trial-" + quality, trial, quality)
    fixed = [e for e in entries if e["name"] == ("fixed" if quality == "normal" else "camera")][0]
    noisy_whole = probe.psnr_whole("as-noisy", ["--iterations", "0"], "normal")
    print("trial\t%s\t%s\t%+.3f\t%+.3f\t%+.3f\t%s" %
          (quality, best_whole["name"], trial_whole - best_whole["whole"], trial_whole - fixed["whole"],
           trial_whole - noisy_whole, " ".join(trial)))


def report_set(probe, quality):
    if probe.trial_only:
        report_trial(probe, quality)
        return
    entries = probe.candidates("candidates", quality)
    probe.score_all(entries, quality, "c")
    noisy = probe.score("as-noisy", ["--iterations", "0"], "normal")
    auto = probe.score("rule-" + quality, probe.auto_options[(quality, "rule")], quality)
    trial = probe.auto_options.get((quality, "trial"))
    trial_score = probe.score("trial-" + quality, trial, quality) if trial else None
    by_true = sorted(entries, key=lambda e: e["mse"][0])
    by_risk = sorted(entries, key=lambda e: e["risk"][0])
    risk_rank = {id(e): r + 1 for r, e in enumerate(by_risk)}
    print("\n%s set: %d candidates; sigma measured Y %.2f U %.2f V %.2f" % (quality, len(entries), *probe.sigma))
    print("%4s %4s  %-24s %9s %11s %9s" % ("true", "est", "candidate", "PSNR-Y", "estimate-Y", "PSNR-UV"))
    for r, e in enumerate(by_true):
        uv = psnr((e["mse"][1] + e["mse"][2]) / 2.0)
        print("%4d %4d  %-24s %9.3f %11.3f %9.3f" % (r + 1, risk_rank[id(e)], e["name"], psnr(e["mse"][0]),
                                                    e["risk"][0], uv))
    rho = spearman([e["risk"][0] for e in entries], [e["mse"][0] for e in entries])
    anchors = [e for e in entries if e["stage"] == "anchor"]
    first = min(anchors, key=lambda e: e["risk"][0])
    second = min([first] + [e for e in entries if e["stage"] == "neighbour" and e["anchor"] == first["name"]],
                 key=lambda e: e["risk"][0])
    best = by_true[0]
    whole = by_risk[0]
    print("rank correlation (Spearman, luma): %.3f" % rho)
    print("noisy probe: %.3f dB; the tool's rule%s: %.3f dB%s" %
          (psnr(noisy["mse"][0]), "" if quality == "normal" else " (--quality high)", psnr(auto["mse"][0]),
           "; the tool's trial: %.3f dB (%s)" % (psnr(trial_score["mse"][0]), " ".join(trial)) if trial else ""))
    for label, e in (("two stages", second), ("whole set", whole), ("best", best)):
        print("%-11s %-24s %.3f dB (%+.3f against the best)" %
              (label + ":", e["name"], psnr(e["mse"][0]), psnr(e["mse"][0]) - psnr(best["mse"][0])))
    # Chroma on its own planes: variants of the luma choice that change only the chroma thresholds.
    chroma = probe.candidates("chroma", quality, second["index"])
    probe.score_all(chroma, quality, "u%d" % second["index"])
    options = [second] + chroma
    chroma_risk = lambda e: e["risk"][1] + e["risk"][2]
    chroma_mse = lambda e: (e["mse"][1] + e["mse"][2]) / 2.0
    chosen = min(options, key=chroma_risk)
    best_chroma = min(options, key=chroma_mse)
    print("chroma: %d variants; chosen %s %.3f dB PSNR-UV, best %s %.3f dB, the luma choice's own %.3f dB" %
          (len(chroma), chosen["name"], psnr(chroma_mse(chosen)), best_chroma["name"], psnr(chroma_mse(best_chroma)),
           psnr(chroma_mse(second))))
    print("summary\t%s\t%s\t%.3f\t%+.3f\t%+.3f\t%+.3f\t%+.3f" %
          (quality, second["name"], rho, psnr(second["mse"][0]) - psnr(best["mse"][0]),
           psnr(whole["mse"][0]) - psnr(best["mse"][0]), psnr(auto["mse"][0]) - psnr(best["mse"][0]),
           psnr(noisy["mse"][0]) - psnr(best["mse"][0])))
    if probe.whole:
        # The choice made on the probe, judged on the whole frames of the longer excerpt.
        probe.psnr_whole_all(entries, quality, "c")
        best_whole = max(entries, key=lambda e: e["whole"])
        auto_whole = probe.psnr_whole("rule-" + quality, probe.auto_options[(quality, "rule")], quality)
        trial_whole = probe.psnr_whole("trial-" + quality, trial, quality) if trial else float("nan")
        noisy_whole = probe.psnr_whole("as-noisy", ["--iterations", "0"], "normal")
        fixed = [e for e in entries if e["name"] == ("fixed" if quality == "normal" else "camera")][0]
        print("whole frames (%d): choice %s %.3f dB, best %s %.3f dB (%+.3f); %s %.3f dB; the tool's rule %.3f dB; "
              "the tool's trial %.3f dB; noisy %.3f dB" %
              (probe.whole, second["name"], second["whole"], best_whole["name"], best_whole["whole"],
               second["whole"] - best_whole["whole"], fixed["name"], fixed["whole"], auto_whole, trial_whole,
               noisy_whole))
        print("whole\t%s\t%s\t%+.3f\t%+.3f\t%+.3f\t%+.3f\t%+.3f" %
              (quality, second["name"], second["whole"] - best_whole["whole"], second["whole"] - fixed["whole"],
               second["whole"] - auto_whole, second["whole"] - noisy_whole, trial_whole - best_whole["whole"]))


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("clip")
    parser.add_argument("sigma", type=float)
    parser.add_argument("--frames", type=int, default=20)
    parser.add_argument("--sets", default="normal,high")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--whole", type=int, default=0,
                        help="also run every candidate on this many whole frames and judge the choice there")
    parser.add_argument("--region", type=float, default=0.5,
                        help="the probe's share of each side of the frame (1: whole frames)")
    parser.add_argument("--mosaic", action="store_true",
                        help="the probe's area as four tiles, one at the centre of each quarter")
    parser.add_argument("--trial-only", action="store_true",
                        help="judge only the tool's own trial on the whole frames (needs --whole)")
    parser.add_argument("--tiles", action="store_true",
                        help="the mosaic's four tiles as separate probes, their scores averaged")
    parser.add_argument("--perturb-levels", type=int, default=1,
                        help="the perturbation's step in 8-bit levels")
    parser.add_argument("--perturb-seed", type=int, default=2,
                        help="seed of the +-1 perturbation: how much the choice depends on it")
    parser.add_argument("--until", type=int, default=0,
                        help="score the probe's frames before this one alone (0: all); the rest are "
                             "denoised for their neighbours' sake")
    parser.add_argument("--skip", type=int, default=0,
                        help="probe frames at the start that are denoised but neither estimated nor judged")
    parser.add_argument("--added-sigma", action="store_true",
                        help="score with the sigma of the noise added instead of the measured one")
    args = parser.parse_args()
    work = os.path.abspath(os.environ.get("WORK", os.path.join(TOP, "build", "sure-work")))
    tool = os.environ.get("TOOL", os.path.join(TOP, "build", "release", "cli", "qx_denoise"))
    helpers = os.environ.get("HELPERS", os.path.join(TOP, "build", "release", "bench"))
    for program in (tool, os.path.join(helpers, "add_noise"), os.path.join(helpers, "sure_helper")):
        if not os.access(program, os.X_OK):
            sys.exit("sure_choice: %s is missing: build the tool and the benchmarks first" % program)
    os.makedirs(work, exist_ok=True)
    probe = Probe(args, work, tool, helpers)
    print("%s at sigma %g: the central %g x %g of %d frames, the first %d not scored" %
          (args.clip, args.sigma, args.region, args.region, args.frames, args.skip))
    for quality in args.sets.split(","):
        report_set(probe, quality)


if __name__ == "__main__":
    main()
