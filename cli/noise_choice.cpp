#include "cli/noise_choice.h"

#include <unistd.h>
#include <cmath>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <utility>

#include "analysis/auto_settings.h"
#include "analysis/average_settings.h"
#include "analysis/settings_search.h"
#include "cli/options.h"
#include "pipeline/fields.h"
#include "pipeline/settings_trial.h"

namespace Quillix::Cli {
namespace {

using Filtering::Signature;
using Filtering::Value;

// Up to two decimals, trailing zeros dropped: what the rule's rounded values print as.
std::string decimalText(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    std::string result = text;
    while (!result.empty() && result.back() == '0') {
        result.pop_back();
    }
    if (!result.empty() && result.back() == '.') {
        result.pop_back();
    }
    return result == "-0" ? "0" : result;
}

// Sets the arguments the rule chose for sigma where the command line gave none (a plane's threshold
// also stays when the general one was given) and returns the words that set them.
std::vector<std::string> applyNoiseSettings(std::vector<Value>& values, const Signature& signature,
                                            const Filtering::Quillix::NoiseSettings& settings) {
    std::vector<std::string> words;
    const auto given = [&](const std::string& name) {
        const int entry = denoiserEntryIndex(signature, name);
        return entry >= 0 && values[static_cast<std::size_t>(entry)].defined;
    };
    const auto set = [&](const std::string& name, const std::string& text) {
        if (!given(name) && setDenoiserArgument(values, signature, name, text)) {
            words.push_back("--" + name);
            words.push_back(text);
        }
    };
    static const char* const planeSuffix[3] = {"y", "u", "v"};
    for (const char* stem : {"edge", "motion"}) {
        if (given(stem)) {
            continue;
        }
        const double* chosen = std::string(stem) == "edge" ? settings.edge : settings.motion;
        for (int p = 0; p < 3; ++p) {
            set(std::string(stem) + planeSuffix[p], decimalText(chosen[p]));
        }
    }
    set("sstep", decimalText(settings.spatialStep));
    set("tstep", decimalText(settings.temporalStep));
    set("iterations", std::to_string(settings.iterations));
    set("center", std::to_string(settings.center));
    return words;
}

// The share of each side of the probe frames whose area settings are tried on (in parts: probeRegions).
constexpr double trialRegionFraction = 0.5;
// The probe's first frames have no frames before them: settings that lean on the temporal term would be
// judged there as a long run never sees them, so the first is denoised for its neighbours but not scored.
constexpr int64_t trialUnscoredFirstFrames = 1;
// Samples of luma per thread of the trial, at least.
constexpr int64_t trialPixelsPerThread = 65536;

// Tries the candidate settings on the probe's frames and returns those of lowest estimated error; says
// how many were tried and in what time.
Filtering::Quillix::NoiseSettings searchedSettings(const NoiseRequest& request,
                                                   const std::vector<Value>& values, NoiseProbe& probe,
                                                   const double sigma[3], std::string& text) {
    const auto start = std::chrono::steady_clock::now();
    const bool fields = Pipeline::fieldsWanted(request.fields, Pipeline::interlaceOf(probe.format.fields),
                                               probe.cropFormat.height);
    const Pipeline::PipelineSettings run = Pipeline::makePipelineSettings(
        values, fields, request.sceneCuts,
        request.beforeAverage ? Pipeline::Quality::High : Pipeline::Quality::Normal, request.cpu);
    // The trial's frames are small: more threads than their bands keep busy only wait on each other, so
    // each run has at most one thread per so many samples, and the runs of candidates go side by side.
    const int64_t pixels = int64_t{probe.cropFormat.width} * probe.cropFormat.height;
    const int threadsPerRun =
        static_cast<int>(std::clamp<int64_t>(pixels / trialPixelsPerThread, 1, std::max(request.threads, 1)));
    Pipeline::SettingsTrial trial(probe.cropFormat, std::move(probe.crops), run, request.threads,
                                  threadsPerRun, trialUnscoredFirstFrames);
    const bool terminal = ::isatty(STDERR_FILENO) != 0;
    const auto progress = [&](int scored, int most) {
        if (request.progress) {
            std::fprintf(stderr,
                         terminal ? "\rqx_denoise: trying settings, %d of at most %d\033[K"
                                  : "qx_denoise: trying settings, %d of at most %d\n",
                         scored, most);
            std::fflush(stderr);
        }
    };
    const Filtering::Quillix::CandidateRule rule = request.beforeAverage
                                                       ? Filtering::Quillix::CandidateRule::BeforeAverage
                                                       : Filtering::Quillix::CandidateRule::Normal;
    const Filtering::Quillix::SearchResult result = Filtering::Quillix::searchSettings(
        sigma, probe.format.planeCount(), rule,
        Filtering::Quillix::BatchScorer([&](const std::vector<Filtering::Quillix::NoiseSettings>& candidates,
                                            const std::function<void()>& oneScored) {
            return trial.score(candidates, sigma, oneScored);
        }),
        progress);
    if (request.progress && terminal) {
        std::fprintf(stderr, "\r\033[K");
    }
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f",
                  std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    text += "; chose \"" + result.chosen.name + "\" of " + std::to_string(result.tried.size()) +
            " settings tried on " +
            (trial.regionCount() > 1 ? std::to_string(trial.regionCount()) + " parts"
                                     : std::string("the central part")) +
            " of " + std::to_string(trial.frameCount()) + " frames in " + seconds + " s";
    return result.chosen.settings;
}

}  // namespace

// A word of a command line as a POSIX shell reads it back.
std::string shellWord(const std::string& word) {
    const bool plain = !word.empty() && word.find_first_not_of(
                                            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                            "0123456789_./=:+,-@%") == std::string::npos;
    if (plain) {
        return word;
    }
    std::string quoted = "'";
    for (char c : word) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

namespace {

// Each plane's sigma (given, measured, or where nothing could be measured the mean of the others) and the
// summary's text of it. Throws Y4mError when no plane's noise can be measured.
std::string noiseOfPlanes(const NoiseRequest& request, const NoiseProbe& probe, double sigma[3]) {
    const int planes = probe.format.planeCount();
    std::string noiseText;
    bool anyMeasured = false;
    static const char* const planeNames[3] = {"Y", "U", "V"};
    // A plane whose noise could not be measured takes the mean of the planes that were measured or given.
    double known = 0.0;
    int knownCount = 0;
    for (int p = 0; p < planes; ++p) {
        if (request.noise[p] >= 0.0 || probe.measured[p]) {
            known += request.noise[p] >= 0.0 ? request.noise[p] : probe.sigma[p];
            ++knownCount;
        }
    }
    if (knownCount == 0 && probe.framesRead > 0) {
        throw NoiseNotMeasured(
            "the noise could not be measured on the first " + std::to_string(probe.framesRead) +
            " frames (every block of the frames touches a clipped sample, or the frames are smaller "
            "than a block): give it with --noise SIGMA");
    }
    std::string unmeasured;
    for (int p = 0; p < 3; ++p) {
        const bool givenHere = request.noise[p] >= 0.0;
        const bool fallsBack = p < planes && !givenHere && !probe.measured[p] && knownCount > 0;
        sigma[p] = givenHere ? request.noise[p] : fallsBack ? known / knownCount : probe.sigma[p];
        if (p < planes) {
            noiseText += std::string(p > 0 ? ", " : "") + planeNames[p] + " " + decimalText(sigma[p]) +
                         (givenHere ? " (given)" : "");
            anyMeasured = anyMeasured || (!givenHere && !fallsBack);
            if (fallsBack) {
                unmeasured += std::string(unmeasured.empty() ? "" : " and ") + planeNames[p];
            }
        }
    }
    if (anyMeasured) {
        noiseText += " (measured on " + std::string(probe.fields ? "the fields of " : "") +
                     std::to_string(probe.framesUsed) + " of the first " + std::to_string(probe.framesRead) +
                     " frames)";
    }
    if (probe.fields) {
        noiseText += std::string("; ") +
                     Pipeline::interlaceLabel(Pipeline::interlaceOf(probe.format.fields)) +
                     ": the two fields are denoised apart";
    }
    if (!unmeasured.empty()) {
        noiseText += "; " + unmeasured + " could not be measured (no block free of clipped samples) and " +
                     "took the mean of the other planes";
    }
    return noiseText;
}

}  // namespace

std::string chooseFromNoise(const NoiseRequest& request, std::vector<Value>& values,
                            const Signature& signature, ReplaySource& source,
                            std::vector<std::string>* chosen) {
    // The frames are read even when every plane's noise is given: the rule also weighs the detail.
    if (request.progress) {
        std::fprintf(stderr, ::isatty(STDERR_FILENO) != 0 ? "\rqx_denoise: measuring the noise\033[K"
                                                          : "qx_denoise: measuring the noise\n");
        std::fflush(stderr);
    }
    source.startRecording();
    ProbeLimits limits;
    limits.cropFraction = request.search ? trialRegionFraction : 0.0;
    limits.fields = request.fields;
    NoiseProbe probe = probeNoise(source, limits);
    source.rewind();
    if (request.estimateOnly && probe.framesRead == 0 && probe.cut) {
        throw Y4mError("frame 0 is cut short: there is no complete frame to measure");
    }
    const int planes = probe.format.planeCount();
    double sigma[3];
    std::string noiseText = noiseOfPlanes(request, probe, sigma);
    Filtering::Quillix::NoiseSettings settings;
    if (request.search && !probe.crops.empty() && !probe.crops.front().empty()) {
        settings = searchedSettings(request, values, probe, sigma, noiseText);
    } else {
        double detail = -1.0;
        if (probe.lumaVariance >= 0.0) {
            // Rounded as printed, so that the summary says exactly what the choice was made from.
            detail = std::round(std::sqrt(std::max(0.0, probe.lumaVariance - sigma[0] * sigma[0])) * 100.0) /
                     100.0;
            noiseText += "; picture detail " + decimalText(detail);
        }
        settings = request.beforeAverage
                       ? Filtering::Quillix::settingsForNoiseBeforeAverage(sigma, planes, detail)
                       : Filtering::Quillix::settingsForNoise(sigma, planes, detail);
    }
    std::string line = "noise sigma " + noiseText + "; the same run: qx_denoise";
    // The line runs without choosing again (once, should the run's own words say so already).
    std::vector<std::string> words;
    if (std::find(request.keptArguments.begin(), request.keptArguments.end(), "--no-auto") ==
        request.keptArguments.end()) {
        words.push_back("--no-auto");
    }
    const std::vector<std::string> chosenWords = applyNoiseSettings(values, signature, settings);
    words.insert(words.end(), chosenWords.begin(), chosenWords.end());
    if (request.sceneCuts) {
        words.push_back("--scene-cuts");
    }
    if (chosen != nullptr) {
        *chosen = words;
    }
    words.insert(words.end(), request.keptArguments.begin(), request.keptArguments.end());
    for (const std::string& word : words) {
        line.append(1, ' ').append(shellWord(word));
    }
    if (!request.outputGiven) {
        line += " OUTPUT";
    }
    return line;
}

}  // namespace Quillix::Cli
