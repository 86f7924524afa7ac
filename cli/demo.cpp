/*
 * Runs the whole tool on a clip it makes itself, to show the result and measure it. The clean and
 * noisy clips are written to files first, the noisy one then goes through the ordinary denoise
 * job, and finally both noisy and denoised files are read back and compared with the clean one.
 * The steps pass their data through these files, so their order is fixed. Settings come either
 * from the job's own choice or from the demo's thresholds, depending on whether denoiser options
 * were given.
 */
#include "cli/demo.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "analysis/psnr.h"
#include "cli/demo_clip.h"
#include "cli/denoise_run.h"
#include "cli/formulas.h"
#include "cli/input_stream.h"
#include "cli/progress.h"
#include "cli/tool_error.h"
#include "framework/text.h"
#include "io/byte_io.h"
#include "io/output_file.h"
#include "io/y4m.h"

namespace Quillix::Cli {
namespace {

using Filtering::Colorspace;
using Filtering::Signature;
using Filtering::Value;

// The demo's threshold for both "edge" and "motion": about 0.7 times the noise's standard deviation,
// the best choice measured on the demo clip from sigma 3 to 30. Lower thresholds leave noise, higher
// ones smooth texture and edges away.
std::string demoThresholdFor(double sigma) {
    // Rounds to the nearest whole number but not below 1: sigma 10 gives 7, while sigma 0.5 rounds
    // to 0 and is raised to 1.
    const double threshold = std::floor(0.7 * sigma + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%g", threshold < 1.0 ? 1.0 : threshold);
    return text;
}

constexpr int32_t demoWidth = 640;
constexpr int32_t demoHeight = 360;
constexpr int64_t demoDefaultFrames = 75;
constexpr double demoDefaultSigma = 10.0;  // --help shows it as the default of --demo-noise
// A fixed seed makes the noise repeat from run to run, so results for the same sigma and length
// can be compared.
constexpr uint64_t demoSeed = 20240601;

std::string formatDecibels(double value) {
    // Infinity is what PSNR gives for identical pictures, so it gets a fixed text of its own.
    if (std::isinf(value)) {
        return "inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// Compares the two files frame by frame and stops when either has no further frame, so surplus
// frames of the longer one don't count. The caller owns the meter and reads the totals afterwards.
void measureFiles(const std::string& referencePath, const std::string& path, PsnrMeter& meter) {
    InputFile referenceFile(referencePath);
    InputFile file(path);
    FdSource referenceSource(referenceFile.fd);
    FdSource source(file.fd);
    Y4mReader referenceReader(referenceSource);
    Y4mReader reader(source);
    Y4mFrame referenceFrame(referenceReader.readHeader());
    Y4mFrame frame(reader.readHeader());
    while (referenceReader.readFrame(referenceFrame) == Y4mReader::Status::Frame &&
           reader.readFrame(frame) == Y4mReader::Status::Frame) {
        meter.add(referenceFrame.file(), frame.file());
    }
}

// Creates the folder and every missing folder above it, as mkdir -p does.
void makeFolders(const std::string& path) {
    // The search starts at 1 so that the leading slash of an absolute path doesn't yield an empty
    // prefix. "/a/b" gives "/a" and then, when no slash is left, the whole path.
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        struct stat info {};
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            throw ToolError(exitFailure, "cannot create the folder " + prefix + ": " + std::strerror(errno));
        }
        // mkdir reports EEXIST for a plain file too, so only stat tells whether the name is a
        // folder. It follows links, so a link to a folder passes.
        if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw ToolError(exitFailure,
                            "cannot create the folder " + prefix + ": a file of that name exists");
        }
        if (end == std::string::npos) {
            return;
        }
    }
}

// Sets the demo's thresholds where the command line gave none; returns the settings as options.
std::string applyDemoSettings(Options& options, const Signature& signature, double sigma) {
    const std::string threshold = demoThresholdFor(sigma);
    // Values are stored by parameter position, so the index of the matching name also finds the
    // value. One already defined by the command line is left alone.
    for (const char* name : {"edge", "motion"}) {
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name) &&
                !options.denoiserValues[static_cast<std::size_t>(i)].defined) {
                setDenoiserArgument(options, signature, name, threshold);
            }
        }
    }
    std::string settingsText;
    // Lists every named parameter that has a value, the user's as well as those just set. Each
    // entry starts with a space, so the text can follow "denoising with" directly.
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Value& value = options.denoiserValues[static_cast<std::size_t>(i)];
        if (value.defined && !signature.parameters.at(i).name.empty()) {
            settingsText += " --" + signature.parameters.at(i).name + " " +
                            (value.type == Filtering::ValueType::Float ? shortFloatText(value.floatValue)
                             : value.type == Filtering::ValueType::Int ? std::to_string(value.intValue)
                                                                       : "\"" + value.stringValue + "\"");
        }
    }
    return settingsText;
}

// The demo clip, clean and with Gaussian noise of sigma, into two files.
void writeDemoClips(int64_t frameCount, double sigma, const std::string& cleanPath,
                    const std::string& noisyPath) {
    Y4mFormat format;
    format.width = demoWidth;
    format.height = demoHeight;
    format.colorspace = Colorspace::YV12;
    // The header fields are given as ready text, built from the same width and height as the
    // format so that the two agree.
    format.fields =
        " W" + std::to_string(demoWidth) + " H" + std::to_string(demoHeight) + " F25:1 Ip A1:1 C420jpeg";
    Y4mFrame clean(format);
    Y4mFrame noisy(format);
    // One generator serves the whole clip, so its sequence runs on from frame to frame and the
    // grain doesn't repeat.
    GaussianNoise noise(demoSeed);
    OutputFile cleanFile(cleanPath);
    OutputFile noisyFile(noisyPath);
    FdSink cleanSink(cleanFile.descriptor());
    FdSink noisySink(noisyFile.descriptor());
    Y4mWriter cleanWriter(cleanSink);
    Y4mWriter noisyWriter(noisySink);
    namingErrors(cleanPath, [&] { cleanWriter.writeHeader(format); });
    namingErrors(noisyPath, [&] { noisyWriter.writeHeader(format); });
    for (int64_t n = 0; n < frameCount; ++n) {
        renderDemoFrame(static_cast<int32_t>(n), clean);
        addNoise(clean, noisy, sigma, noise);
        namingErrors(cleanPath, [&] { cleanWriter.writeFrame(clean); });
        namingErrors(noisyPath, [&] { noisyWriter.writeFrame(noisy); });
    }
    // Reached only once every frame is written, since a failed write throws before this. Both
    // files are committed before the denoise job opens the noisy one.
    cleanFile.commit();
    noisyFile.commit();
}

void reportDemoPsnr(const std::string& cleanPath, const std::string& noisyPath,
                    const std::string& denoisedPath) {
    PsnrMeter noisyMeter;
    PsnrMeter denoisedMeter;
    measureFiles(cleanPath, noisyPath, noisyMeter);
    measureFiles(cleanPath, denoisedPath, denoisedMeter);
    printLine(std::string(programName) + " demo: PSNR against the clean clip: noisy " +
              formatDecibels(noisyMeter.overall()) + " dB, denoised " +
              formatDecibels(denoisedMeter.overall()) + " dB (luma: noisy " +
              formatDecibels(noisyMeter.plane(0)) + " dB, denoised " +
              formatDecibels(denoisedMeter.plane(0)) + " dB)");
}

}  // namespace

// Takes the options by value, because the demo thresholds are written into them and the caller's
// copy must stay as it was.
int runDemo(Options options, const Signature& signature) {
    const auto start = std::chrono::steady_clock::now();
    std::string folder = options.demoDirectory;
    makeFolders(folder);
    // An empty folder name doesn't get here: mkdir fails on it and makeFolders throws, so back()
    // has a character to look at.
    if (folder.back() != '/') {
        folder += '/';
    }
    // A negative count means that --frames wasn't given. Here the option sets the length of the
    // clip to make, and 0 is refused because the preview needs a frame.
    const int64_t frameCount = options.frames >= 0 ? options.frames : demoDefaultFrames;
    if (frameCount < 1) {
        throw ToolError(exitUsage, "--frames with --demo needs at least 1 frame");
    }
    const double sigma = options.demoNoise >= 0.0 ? options.demoNoise : demoDefaultSigma;
    const std::string cleanPath = folder + "demo-clean.y4m";
    const std::string noisyPath = folder + "demo-noisy.y4m";
    const std::string denoisedPath = folder + "demo-denoised.y4m";
    const std::string previewPath = folder + "demo.png";

    // The tool's own run, its settings chosen from the noise, unless the command line gave denoiser
    // options: then the demo's own thresholds where it gave none.
    const bool automatic = !options.denoiserArgumentsGiven;
    const std::string settingsText =
        automatic ? " the settings chosen from the noise" : applyDemoSettings(options, signature, sigma);
    // Comes after the demo thresholds are filled in, so they are judged too, and before the clips
    // are written, so a refusal leaves none behind.
    checkFormulas(options, signature);
    writeDemoClips(frameCount, sigma, cleanPath, noisyPath);

    char noiseText[32];
    std::snprintf(noiseText, sizeof noiseText, "%g", sigma);
    printLine(std::string(programName) + " demo: " + std::to_string(demoWidth) + "x" +
              std::to_string(demoHeight) + " 4:2:0, " + std::to_string(frameCount) +
              " frames, Gaussian noise of sigma " + noiseText + "; denoising with" + settingsText);

    // The run's own options (threads, CPU cap, quality, memory, denoiser values, messages) as for any
    // run; the demo's clip, frames and choice instead of the stream options.
    DenoiseJob job = jobFromOptions(options);
    job.input = noisyPath;
    job.output = denoisedPath;
    job.preview = previewPath;
    // The middle frame, 37 of 75. For a single frame it is frame 0, so it lies within the clip.
    job.previewFrame = frameCount / 2;
    job.seek = 0;
    job.warmup = -1;
    // The frame option has already set the clip's length, so the job gets no limit from it.
    job.frames = -1;
    job.fields = FieldMode::Automatic;
    job.progress = progressWanted(options.progress);
    // The automatic choice and scene cuts go together: both are on when no denoiser option was
    // given and off otherwise.
    job.chooseFromNoise = automatic;
    job.choiceAsked = automatic;
    job.sceneCuts = automatic;
    job.estimateOnly = false;
    // The sigma that made the noise isn't handed over to the job.
    std::fill(job.noise, job.noise + 3, -1.0);
    job.keptArguments.clear();
    job.keptArgumentRoles.clear();
    job.keepPartial = false;
    job.offerKeepPartial = false;
    job.outputGiven = true;
    job.alreadyWritten = cleanPath + " and " + noisyPath + " were written";
    const DenoiseResult result = runDenoiseJob(job);
    // The job reports a failed preview in its result instead of by an exception; for the demo it
    // counts as a failure, because the preview is one of its promised files.
    if (!result.previewError.empty()) {
        throw ToolError(exitFailure, result.previewError);
    }
    reportDemoPsnr(cleanPath, noisyPath, denoisedPath);
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.1f", secondsSince(start));
    printLine(std::string(programName) + " demo: wrote " + cleanPath + ", " + noisyPath + ", " +
              denoisedPath + " and " + previewPath + " (frame " + std::to_string(job.previewFrame) +
              ": noisy left, denoised right) in " + timeText + " s");
    printLine(std::string(programName) +
              " demo: to denoise a video of your own: ffmpeg -i VIDEO -f yuv4mpegpipe - | qx_denoise - "
              "denoised.y4m");
    return exitSuccess;
}

// Warns, one line per formula, about formulas that probably do not mean what they say; with
// --strict-formulas the same lines refuse the run before anything is read or written.
void checkFormulas(const Options& options, const Signature& signature) {
    // Strict wins when both the strict and the lenient option are set.
    const FormulaVerdict verdict = judgeFormulas(signature, options.denoiserValues,
                                                 options.strictFormulas    ? FormulaStrictness::Strict
                                                 : options.lenientFormulas ? FormulaStrictness::Lenient
                                                                           : FormulaStrictness::Default);
    for (const std::string& line : verdict.lines) {
        printLine(std::string(programName) + ": " + line);
    }
    // The lines are printed before this, so a refused run still shows which formulas caused it.
    if (!verdict.refusal.empty()) {
        throw ToolError(exitUsage, verdict.refusal);
    }
}

// The automatic mode looks at standard error, not standard output, so redirecting the video
// doesn't hide the progress line.
bool progressWanted(ProgressMode mode) {
    return mode == ProgressMode::On || (mode == ProgressMode::Automatic && ::isatty(STDERR_FILENO) != 0);
}

}  // namespace Quillix::Cli
