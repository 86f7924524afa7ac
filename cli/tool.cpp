#include "cli/tool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <thread>

#include "cli/background_io.h"
#include "cli/byte_io.h"
#include "cli/demo_clip.h"
#include "cli/fields.h"
#include "cli/formulas.h"
#include "cli/help_layout.h"
#include "cli/memory_budget.h"
#include "cli/noise_choice.h"
#include "cli/noise_probe.h"
#include "cli/options.h"
#include "cli/output_file.h"
#include "cli/preview.h"
#include "cli/psnr.h"
#include "cli/quality.h"
#include "cli/scene_cuts.h"
#include "cli/signals.h"
#include "cli/streaming_clip.h"
#include "cli/version.h"
#include "cli/warmup.h"
#include "cli/y4m.h"
#include "denoiser/denoiser.h"
#include "denoiser/kernels.h"
#include "framework/text.h"
#include "framework/thread_pool.h"

namespace Quillix::Cli {
namespace {

// The input is read this far ahead of the parser, and the output written up to this many frames behind,
// each on a thread of its own; both rings are allocated once per run.
constexpr std::size_t readAheadFrames = 2;
constexpr std::size_t writeBehindFrames = 2;

using Filtering::Ref;
using Filtering::Signature;
using Filtering::Value;
using Filtering::Quillix::Denoiser;

constexpr const char* programName = "qx_denoise";

// An error that ends the run: the message (one line) and the exit status.
class ToolError : public std::runtime_error {
public:
    ToolError(int exitStatus, const std::string& message) : std::runtime_error(message), status(exitStatus) {}
    int status;
};

void printLine(const std::string& text) {
    const std::string line = text + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Frames done and speed on standard error, with the total and time left when the length is known.
// Rewrites one line on a terminal; elsewhere prints a line every few seconds.
class ProgressMeter {
public:
    ProgressMeter(bool enabled, int64_t totalFrames)
        : on(enabled),
          terminal(::isatty(STDERR_FILENO) != 0),
          total(totalFrames),
          start(std::chrono::steady_clock::now()) {}

    void update(int64_t done) {
        if (!on) {
            return;
        }
        const double elapsed = secondsSince(start);
        if (elapsed - lastShown < (terminal ? 0.25 : 5.0)) {
            return;
        }
        lastShown = elapsed;
        // Warm-up frames take the same time as written ones, so they count towards the speed.
        const double fps = elapsed > 0.0 ? static_cast<double>(done + warmedUp) / elapsed : 0.0;
        char line[160];
        int length = 0;
        if (total > 0) {
            const double left = fps > 0.0 && total > done ? static_cast<double>(total - done) / fps : 0.0;
            length =
                std::snprintf(line, sizeof line, "%s: frame %lld of %lld, %.1f fps, %.0f s left", programName,
                              static_cast<long long>(done), static_cast<long long>(total), fps, left);
        } else {
            length = std::snprintf(line, sizeof line, "%s: %lld frames, %.1f fps", programName,
                                   static_cast<long long>(done), fps);
        }
        if (length < 0) {
            return;
        }
        std::fprintf(stderr, terminal ? "\r%s\033[K" : "%s\n", line);
        std::fflush(stderr);
    }

    // The frames denoised before --seek, which are not written: done of count.
    void warmingUp(int64_t done, int64_t count) {
        warmedUp = done;
        if (!on) {
            return;
        }
        const double elapsed = secondsSince(start);
        if (elapsed - lastShown < (terminal ? 0.25 : 5.0)) {
            return;
        }
        lastShown = elapsed;
        const double fps = elapsed > 0.0 ? static_cast<double>(done) / elapsed : 0.0;
        std::fprintf(stderr,
                     terminal ? "\r%s: warm-up frame %lld of %lld before --seek, %.1f fps\033[K"
                              : "%s: warm-up frame %lld of %lld before --seek, %.1f fps\n",
                     programName, static_cast<long long>(done), static_cast<long long>(count), fps);
        std::fflush(stderr);
    }

    // Replaces the progress line by what the run did: frames written, time and speed.
    void finish(int64_t written, int64_t warmup) {
        if (!on) {
            return;
        }
        const double elapsed = secondsSince(start);
        const double fps = elapsed > 0.0 ? static_cast<double>(written + warmup) / elapsed : 0.0;
        char line[200];
        const int length = std::snprintf(
            line, sizeof line, "%s: %lld frame%s written%s in %.1f s, %.1f fps", programName,
            static_cast<long long>(written), written == 1 ? "" : "s",
            warmup > 0
                ? (" after " + std::to_string(warmup) + " warm-up frame" + (warmup == 1 ? "" : "s")).c_str()
                : "",
            elapsed, fps);
        if (length < 0) {
            return;
        }
        std::fprintf(stderr, terminal ? "\r%s\033[K\n" : "%s\n", line);
        std::fflush(stderr);
    }

private:
    bool on;
    bool terminal;
    int64_t total;
    std::chrono::steady_clock::time_point start;
    double lastShown = -1.0e9;
    int64_t warmedUp = 0;
};

class InputFile {
public:
    explicit InputFile(const std::string& path) : name(displayName(path, true)) {
        if (path == "-") {
            fd = STDIN_FILENO;
            return;
        }
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw ToolError(exitFailure, "cannot open " + path + ": " + std::strerror(errno));
        }
        owned = true;
        struct stat info {};
        if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
            throw ToolError(exitFailure, "cannot read " + path + ": it is a folder");
        }
    }
    ~InputFile() {
        if (owned) {
            ::close(fd);
        }
    }
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Size in bytes of a regular file, else -1.
    int64_t regularFileSize() const {
        struct stat info {};
        return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
    }

    int fd = -1;
    std::string name;

private:
    bool owned = false;
};

struct DenoiseJob {
    std::string input;
    std::string output;
    std::string preview;
    int64_t seek = 0;
    int64_t warmup = -1;  // -1: warmupFrames(iterations)
    FieldMode fields = FieldMode::Automatic;
    int64_t frames = -1;
    int64_t previewFrame = -1;
    bool progress = false;
    int threads = 0;
    Filtering::Quillix::CpuLevel cpu = Filtering::Quillix::highestCpuLevel;
    Quality quality = Quality::Normal;
    uint64_t maxMemory = 0;
    std::vector<Value> values;
    bool sceneCuts = false;
    // Choose the arguments not given from the noise: given per plane (>= 0) or measured.
    bool chooseFromNoise = false;
    bool estimateOnly = false;
    double noise[3] = {-1.0, -1.0, -1.0};
    // The command line as given less the options that choose, for the printed equivalent.
    std::vector<std::string> keptArguments;
    bool outputGiven = true;
};

int defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, maximumThreads));
}

struct DenoiseResult {
    int64_t written = 0;
    std::string previewError;  // the video was written, the preview was not
    int64_t warmedUp = 0;      // frames denoised before --seek and not written
    bool truncated = false;
    int64_t cutFrame = 0;
    std::size_t cutBytes = 0;
    std::size_t expectedBytes = 0;
    // A regular input that ended before the size it had at the start: it shrank while it was read.
    bool shrank = false;
    int64_t framesAtStart = 0;
    int64_t framesRead = 0;
};

// Copies what lies beyond the framework's (truncated) planes from the source frame: the last column
// or row of a plane whose file size was rounded up.
template <typename Sample>
void copyMargins(const Filtering::Frame<Sample>& source, const Filtering::Frame<Sample>& output,
                 const Filtering::Frame<Sample>& inside) {
    for (int i = 0; i < source.planeCount(); ++i) {
        const Filtering::Plane<Sample>& from = source.planes[i];
        const Filtering::Plane<Sample>& to = output.planes[i];
        const Filtering::Plane<Sample>& inner = inside.planes[i];
        for (int32_t y = 0; y < from.height; ++y) {
            const int32_t x = y < inner.height ? inner.width : 0;
            if (x < from.width) {
                std::memcpy(to.row(y) + x, from.row(y) + x,
                            static_cast<std::size_t>(from.width - x) * sizeof(Sample));
            }
        }
    }
}

void copyMargins(const Y4mFrame& source, const Y4mFrame& output) {
    if (source.bitDepth() > 8) {
        copyMargins(source.file16(), output.file16(), output.framework16());
    } else {
        copyMargins(source.file(), output.file(), output.framework());
    }
}

int64_t estimateTotal(const InputFile& input, const Y4mFormat& format, int64_t seek, int64_t frames) {
    int64_t total = -1;
    const int64_t size = input.regularFileSize();
    if (size > 0) {
        // Exact when every FRAME line is bare, as writers make them.
        const int64_t headerBytes = 10 + static_cast<int64_t>(format.fields.size());
        const int64_t frameBytes = 6 + static_cast<int64_t>(format.frameBytes());
        const int64_t count = size > headerBytes ? (size - headerBytes) / frameBytes : 0;
        total = count > seek ? count - seek : 0;
    }
    if (frames >= 0 && (total < 0 || frames < total)) {
        total = frames;
    }
    return total;
}

std::string withName(const std::string& name, const std::string& message) {
    return name + ": " + message;
}

void writePreviewFile(const Preview& preview, OutputFile& file, const std::string& path) {
    const int copy = ::dup(file.descriptor());
    std::FILE* stream = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (stream == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        throw ToolError(exitFailure, "cannot write " + path + ": " + std::strerror(errno));
    }
    const std::string error = preview.writePng(stream);
    const bool closed = std::fclose(stream) == 0;
    if (!error.empty() || !closed) {
        throw ToolError(exitFailure,
                        "cannot write " + path + ": " + (error.empty() ? std::strerror(errno) : error));
    }
    file.commit();
}

// Whether a file holds something other than a PNG image, which --preview must not replace. An empty
// file (made ready by the user) and anything that is not a regular file do not count.
bool holdsOtherThanPng(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        return false;
    }
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t start[8] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // creating the file beside it will say what is wrong
    }
    const ssize_t got = ::read(fd, start, sizeof start);
    ::close(fd);
    const std::size_t compared = got > 0 ? static_cast<std::size_t>(got) : 0;
    return compared < sizeof start || std::memcmp(start, signature, sizeof start) != 0;
}

// Everything about --preview that can be known before the first frame: which file it names, whether it
// may be replaced, and (through creating its temporary file) whether its folder takes a new file.
std::optional<OutputFile> openPreview(const DenoiseJob& job) {
    if (job.preview.empty()) {
        return std::nullopt;
    }
    const bool isInput = sameFile(job.input, job.preview);
    if (isInput || sameOutputFile(job.preview, job.output)) {
        throw ToolError(exitUsage, "--preview " + job.preview + " and " + (isInput ? "INPUT" : "OUTPUT") +
                                       " are the same file: refusing to overwrite it");
    }
    if (holdsOtherThanPng(job.preview)) {
        throw ToolError(exitUsage, "--preview " + job.preview +
                                       " is an existing file that is not a PNG image: refusing to "
                                       "overwrite it");
    }
    try {
        return std::optional<OutputFile>(std::in_place, job.preview);
    } catch (const IoError& error) {
        throw ToolError(exitFailure, error.what());
    }
}

// Frames that a regular input of this size can hold at most: every FRAME line is at least "FRAME\n".
int64_t framesAtMost(int64_t size, const Y4mFormat& format) {
    const int64_t headerBytes = 10 + static_cast<int64_t>(format.fields.size());
    const int64_t frameBytes = 6 + static_cast<int64_t>(format.frameBytes());
    return size > headerBytes ? (size - headerBytes) / frameBytes : 0;
}

// Measures the noise where it was not given, chooses the arguments and returns the summary line.
std::string chooseArguments(DenoiseJob& job, const Signature& signature, ReplaySource& source,
                            const std::string& inputName) {
    NoiseRequest request;
    for (int p = 0; p < 3; ++p) {
        request.noise[p] = job.noise[p];
    }
    request.sceneCuts = job.sceneCuts;
    request.beforeAverage = job.quality == Quality::High;
    request.keptArguments = job.keptArguments;
    request.outputGiven = job.outputGiven;
    try {
        return chooseFromNoise(request, job.values, signature, source);
    } catch (const Y4mError& error) {
        throw ToolError(exitFailure, withName(inputName, error.what()));
    } catch (const IoError& error) {
        throw ToolError(exitFailure, withName(inputName, error.what()));
    }
}

// The run's iterations as the denoiser will read them (given or default).
int32_t iterationsOf(const DenoiseJob& job, const Signature& signature) {
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, "iterations")) {
            return job.values[static_cast<std::size_t>(i)].intValue;
        }
    }
    return 0;
}

// Refuses, before anything is allocated, a run whose first frame would take an absurd time or which
// needs more memory than it may have.
void refuseWhatCannotRun(const DenoiseJob& job, const Signature& signature, const Y4mFormat& format,
                         const std::string& inputName) {
    const int32_t iterations = iterationsOf(job, signature);
    if (iterations < 0) {
        return;  // the denoiser refuses it with its own text
    }
    const int32_t lookahead = job.sceneCuts ? SceneCutDetector::reach - 1 : 0;
    // Averaging keeps each source frame qualityAverageRadius frames longer, and its own frames.
    const bool averaging = job.quality == Quality::High;
    const RunMemory need = estimateRunMemory(
        format, iterations, format.bytesPerSample(), lookahead + (averaging ? qualityAverageRadius : 0),
        !job.preview.empty(),
        averaging ? Filtering::Quillix::Filters::Spatial::TemporalAverager::memoryNeeded(
                        format.colorspace, format.width, format.height, qualityAverageRadius, format.bitDepth)
                  : 0);
    const std::string tooMany = iterationsRefusal(format, iterations, need);
    if (!tooMany.empty()) {
        throw ToolError(exitUsage, tooMany);
    }
    const std::string tooLarge = memoryRefusal(need, format, iterations, job.maxMemory);
    if (!tooLarge.empty()) {
        throw ToolError(exitFailure, withName(inputName, tooLarge));
    }
}

std::string shrinkText(const DenoiseResult& result) {
    return "the input shrank while it was read: at the start it held " +
           std::to_string(result.framesAtStart) + " frames, but it ended after " +
           std::to_string(result.framesRead);
}

DenoiseResult denoise(DenoiseJob job, const Signature& signature) {
    const std::string outputName = displayName(job.output, false);
    if (job.estimateOnly) {
        // Nothing is written.
    } else if (sameFile(job.input, job.output)) {
        throw ToolError(exitUsage, "INPUT and OUTPUT are the same file (" + displayName(job.input, true) +
                                       "): refusing to overwrite the input");
    }
    std::optional<OutputFile> previewFile = job.estimateOnly ? std::nullopt : openPreview(job);
    InputFile input(job.input);
    // What a regular input holds at the start, from where it is read (standard input may be part read).
    const int64_t sizeAtStart = input.regularFileSize();
    const off_t startOffset = ::lseek(input.fd, 0, SEEK_CUR);
    const int64_t bytesAtStart = sizeAtStart >= 0 && startOffset >= 0 ? sizeAtStart - startOffset : -1;
    FdSource file(input.fd);
    // Read on a thread of its own, a few frames ahead of the parser, once the header is known.
    ReadAheadSource ahead(file, input.fd);
    ReplaySource source(ahead);
    if (job.chooseFromNoise) {
        const std::string summary = chooseArguments(job, signature, source, input.name);
        if (job.estimateOnly) {
            const std::string text = std::string(programName) + ": " + summary + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            if (std::fflush(stdout) != 0) {
                throw ToolError(exitFailure, "cannot write to standard output");
            }
            return DenoiseResult();
        }
        printLine(std::string(programName) + ": " + summary);
    }
    Y4mReader reader(source);
    try {
        reader.readHeader();
    } catch (const Y4mError& error) {
        throw ToolError(exitFailure, withName(input.name, error.what()));
    } catch (const IoError& error) {
        throw ToolError(exitFailure, withName(input.name, error.what()));
    }
    const Y4mFormat& format = reader.format();
    const int64_t previewFrame = job.previewFrame >= 0 ? job.previewFrame : job.seek;
    if (previewFile && input.regularFileSize() >= 0) {
        const int64_t size = input.regularFileSize();
        const int64_t frames = framesAtMost(size, format);
        if (previewFrame >= frames) {
            const bool exact = size == 10 + static_cast<int64_t>(format.fields.size()) +
                                           frames * (6 + static_cast<int64_t>(format.frameBytes()));
            throw ToolError(exitUsage, "--preview-frame " + std::to_string(previewFrame) +
                                           " is past the end of the input: " + input.name + " has " +
                                           (exact ? "" : "at most ") + std::to_string(frames) + " frames");
        }
    }

    refuseWhatCannotRun(job, signature, format, input.name);

    StreamingClip* clip = new StreamingClip(reader);
    const Ref<Filtering::Clip> clipReference(clip);
    // With scene cuts the denoiser reads the source through the current scene.
    SceneClip* scenes = job.sceneCuts ? new SceneClip(clipReference) : nullptr;
    const Ref<Filtering::Clip> denoiserSource =
        scenes != nullptr ? Ref<Filtering::Clip>(scenes) : clipReference;
    // Interlaced frames are denoised as two clips, the top fields and the bottom fields, woven back into
    // each frame; every other input as one clip of whole frames.
    const Interlace interlace = interlaceOf(format.fields);
    const bool interlaced = interlace != Interlace::Progressive;
    const bool asFields =
        format.height >= 2 && (job.fields == FieldMode::On ||
                               (job.fields == FieldMode::Automatic &&
                                (interlace == Interlace::TopFirst || interlace == Interlace::BottomFirst)));
    if (interlaced && !asFields) {
        printLine(std::string(programName) + ": warning: " + input.name + " is " + interlaceLabel(interlace) +
                  ", but is denoised as whole frames" +
                  (format.height < 2              ? std::string(" (too low for fields)")
                   : job.fields == FieldMode::Off ? " (--no-fields)"
                                                  : "; --fields denoises each field"));
    }
    std::vector<std::unique_ptr<Denoiser>> denoisers;
    for (int parity = 0; parity < (asFields ? 2 : 1); ++parity) {
        const Ref<Filtering::Clip> source =
            asFields ? Ref<Filtering::Clip>(new FieldClip(denoiserSource, parity)) : denoiserSource;
        denoisers.push_back(std::make_unique<Denoiser>(denoiserParameters(signature, job.values, source)));
        if (!denoisers.back()->error().empty()) {
            // The text a script would see for the same arguments.
            throw ToolError(exitUsage, signature.name + " : " + denoisers.back()->error());
        }
        denoisers.back()->setCpuLimit(job.cpu);
    }
    Denoiser& denoiser = *denoisers.front();
    // Frame n of the source is frame n of each field clip: its fields are denoised one after the other
    // into the rows of output that they came from.
    const auto denoiseFrame = [&](int request, const Frame8& output, const Frame8& source) {
        if (!asFields) {
            denoisers.front()->process(request, output);
            return;
        }
        copySamples(source, output);  // rows that neither field's planes cover keep the source
        for (int parity = 0; parity < 2; ++parity) {
            denoisers[static_cast<std::size_t>(parity)]->process(request,
                                                                 fieldView(output, parity, format.height));
        }
    };
    const auto denoiseDeepFrame = [&](int request, const Frame16& output, const Frame16& source) {
        if (!asFields) {
            denoisers.front()->process(request, output);
            return;
        }
        copySamples(source, output);
        for (int parity = 0; parity < 2; ++parity) {
            denoisers[static_cast<std::size_t>(parity)]->process(request,
                                                                 fieldView(output, parity, format.height));
        }
    };
    // The denoised frame into output, at the stream's depth.
    const auto denoiseAtDepth = [&](int request, const Y4mFrame& output, const Y4mFrame& source) {
        if (format.bitDepth > 8) {
            denoiseDeepFrame(request, output.framework16(), source.framework16());
        } else {
            denoiseFrame(request, output.framework(), source.framework());
        }
    };
    const int threadCount = job.threads > 0 ? job.threads : defaultThreadCount();
    std::unique_ptr<Filtering::ThreadPool> pool;
    if (threadCount > 1) {
        pool = std::make_unique<Filtering::ThreadPool>(threadCount);
        for (const std::unique_ptr<Denoiser>& each : denoisers) {
            each->setThreadPool(pool.get());
        }
    }
    // The window: the frames a request for n reads, n itself included, and with scene cuts the frames
    // that decide the cuts up to n + after (reach - 1 beyond it).
    const int32_t before = denoiser.framesBefore();
    const int32_t after = denoiser.framesAfter();
    const int32_t lookahead = job.sceneCuts ? SceneCutDetector::reach - 1 : 0;
    // Averaging writes each frame delay frames after it was denoised, so its source is kept that long.
    const int32_t delay = job.quality == Quality::High ? qualityAverageRadius : 0;
    if (after > INT32_MAX - 2 * SceneCutDetector::reach - 8 - before - 3 * delay) {
        throw std::bad_alloc();
    }
    clip->allocateWindow(before + 1 + after + lookahead + delay);
    std::unique_ptr<SceneCutDetector> detector;
    // Deep luma is measured at 8 bits, as the motion search sees it.
    std::vector<uint8_t> narrowedLuma;
    if (job.sceneCuts) {
        detector = std::make_unique<SceneCutDetector>(
            format.width, format.height, before + after + 2 * SceneCutDetector::reach + 4 + 2 * delay);
        if (format.bitDepth > 8) {
            narrowedLuma.resize(static_cast<std::size_t>(format.width) *
                                static_cast<std::size_t>(format.height));
        }
    }
    const auto detectorLuma = [&](const Y4mFrame& frame) {
        if (frame.bitDepth() == 8) {
            return frame.framework().planes[0];
        }
        const Filtering::Plane16& luma = frame.framework16().planes[0];
        Filtering::Quillix::Filters::Spatial::kernelTable(job.cpu).narrowHighDepthPlane(
            luma.data, luma.pitch, narrowedLuma.data(), luma.width, luma.width, luma.height,
            frame.bitDepth());
        return Filtering::Plane8(narrowedLuma.data(), luma.width, luma.width, luma.height);
    };
    // Reads through frame last; with scene cuts, one frame at a time so that each is measured.
    const auto readAhead = [&](int64_t last) {
        if (!detector) {
            clip->readThrough(last);
            return;
        }
        while (detector->framesAdded() <= last &&
               !(clip->ended() && detector->framesAdded() >= clip->framesRead())) {
            clip->readThrough(detector->framesAdded());
            if (detector->framesAdded() < clip->framesRead()) {
                detector->addFrame(detectorLuma(clip->fileFrame(detector->framesAdded())));
            }
        }
        if (clip->ended()) {
            detector->finish();
        }
    };
    Y4mFrame denoised(format);
    std::unique_ptr<Filtering::Quillix::Filters::Spatial::TemporalAverager> averager;
    if (job.quality == Quality::High) {
        const Filtering::Frame8& like = denoised.framework();
        const Filtering::Frame16& deepLike = denoised.framework16();
        averager = makeQualityAverager(
            format.colorspace, format.bitDepth > 8 ? deepLike.planes[0].width : like.planes[0].width,
            format.bitDepth > 8 ? deepLike.planes[0].height : like.planes[0].height, format.bitDepth,
            signature, job.values);
        averager->setCpuLimit(job.cpu);
        averager->setThreadPool(pool.get());
    }
    std::unique_ptr<Preview> preview;
    if (!job.preview.empty()) {
        preview = std::make_unique<Preview>(format);
    }

    // What an interruption leaves: a named file is only put in place at the end; a pipe or device has
    // the frames written so far. Said before the output exists, so that no interruption goes unexplained.
    const std::string clearLine = job.progress && ::isatty(STDERR_FILENO) != 0 ? "\r\033[K" : "";
    const auto setReport = [&](bool replacesFile) {
        if (replacesFile) {
            setInterruptReport(clearLine + programName + ": interrupted; nothing was kept: " + outputName +
                                   " was not written" + (job.preview.empty() ? "" : ", nor " + job.preview) +
                                   "\n",
                               false, "");
        } else {
            setInterruptReport(clearLine + programName + ": interrupted after ", true,
                               " frames; they went to " + outputName + "\n");
        }
    };
    reportFramesWritten(0);
    struct stat outputInfo {};
    const bool replacesFile =
        job.output != "-" && (::stat(job.output.c_str(), &outputInfo) != 0 || S_ISREG(outputInfo.st_mode));
    setReport(replacesFile);
    OutputFile output(job.output);
    if (output.replacesFile() != replacesFile) {
        setReport(output.replacesFile());
    }
    ahead.start(readAheadFrames * (format.frameBytes() + 1024));
    FdSink outputSink(output.descriptor());
    // Written on a thread of its own, up to two frames behind; an interruption reports the frames that
    // reached the output.
    WriteBehindSink sink(outputSink, writeBehindFrames * (format.frameBytes() + 1024), reportFramesWritten);
    Y4mWriter writer(sink);
    try {
        writer.writeHeader(format);
    } catch (const IoError& error) {
        throw ToolError(exitFailure, withName(outputName, error.what()));
    }

    ProgressMeter progress(job.progress, estimateTotal(input, format, job.seek, job.frames));
    DenoiseResult result;
    auto wanted = [&] { return job.frames < 0 || result.written < job.frames; };
    // Writes frame n, whose denoised samples are in denoised (or, averaging, in the averager's frames
    // firstDenoised to lastDenoised).
    auto write = [&](int64_t n, int64_t firstDenoised, int64_t lastDenoised) {
        const Y4mFrame& frame = clip->fileFrame(n);
        copyMargins(frame, denoised);
        denoised.setParameters(frame.parameters());
        if (averager) {
            // Frames across a scene cut are no neighbours.
            int64_t first = firstDenoised;
            int64_t last = lastDenoised;
            if (detector) {
                first = std::max(first, detector->sceneStart(n));
                for (int64_t m = n; m < last; ++m) {
                    if (detector->cutAfter(m)) {
                        last = m;
                        break;
                    }
                }
            }
            if (format.bitDepth > 8) {
                averager->setSourceLuma(frame.framework16().planes[0]);
                averager->average(n, first, last, denoised.framework16());
            } else {
                averager->setSourceLuma(frame.framework().planes[0]);
                averager->average(n, first, last, denoised.framework());
            }
        }
        try {
            writer.writeFrame(denoised);
        } catch (const IoError& error) {
            throw ToolError(exitFailure, withName(outputName, error.what()));
        }
        if (preview && n == previewFrame) {
            preview->capture(frame, denoised);
        }
        ++result.written;
        sink.mark(result.written);
        progress.update(result.written);
    };
    // Averaging needs the denoised frames up to delay frames on either side of each frame written; the
    // warm-up frames before --seek are denoised in order so that the window is that of a full run.
    const int64_t warmup = job.warmup >= 0 ? job.warmup : warmupFrames(after);
    const int64_t firstDenoised = std::max<int64_t>(0, job.seek - std::max<int64_t>(delay, warmup));
    int64_t nextWritten = job.seek;
    int64_t n = firstDenoised;
    // The cuts found, for the progress report: the first few frames that start a scene, and how many.
    std::vector<int64_t> cutsShown;
    cutsShown.reserve(job.progress && detector ? 20 : 0);
    int64_t cutCount = 0;
    for (; wanted() && (job.frames < 0 || n < job.seek + job.frames + delay); ++n) {
        try {
            readAhead(n + after + lookahead);
        } catch (const Y4mError& error) {
            throw ToolError(exitFailure, withName(input.name, error.what()));
        } catch (const IoError& error) {
            throw ToolError(exitFailure, withName(input.name, error.what()));
        }
        if (n >= clip->framesRead()) {
            break;
        }
        int64_t request = n;
        if (detector) {
            // The scene of frame n, as far as the frames it reads (n - before to n + after) go. Scenes
            // alternate between two numberings so that a scene's first request never follows the one
            // before it: the denoiser then starts afresh at the cut.
            int64_t last = SceneClip::noEnd;
            for (int64_t m = n; m < n + after; ++m) {
                if (detector->cutAfter(m)) {
                    last = m;
                    break;
                }
            }
            const int64_t offset = detector->sceneIndex(n) % 2;
            const int64_t sceneStart = detector->sceneStart(n);
            scenes->setScene(sceneStart, last, offset);
            request = n + offset;
            if (sceneStart == n && n > 0 && n >= job.seek) {
                if (cutsShown.size() < cutsShown.capacity()) {
                    cutsShown.push_back(n);
                }
                ++cutCount;
            }
        }
        if (averager && format.bitDepth > 8) {
            denoiseDeepFrame(static_cast<int>(request), averager->deepFrameSlot(n),
                             clip->fileFrame(n).framework16());
        } else if (averager) {
            denoiseFrame(static_cast<int>(request), averager->frameSlot(n), clip->fileFrame(n).framework());
        } else {
            denoiseAtDepth(static_cast<int>(request), denoised, clip->fileFrame(n));
        }
        clip->releaseFrames();
        if (n < job.seek - delay) {
            progress.warmingUp(n - firstDenoised + 1, job.seek - delay - firstDenoised);
        }
        if (n - delay >= nextWritten) {
            write(nextWritten++, firstDenoised, n);
        }
    }
    // The last frames, whose later neighbours do not exist.
    while (wanted() && nextWritten < n) {
        write(nextWritten++, firstDenoised, n - 1);
    }
    result.warmedUp = std::max<int64_t>(0, std::min(job.seek, clip->framesRead()) - firstDenoised);
    progress.finish(result.written, result.warmedUp);
    if (job.progress && detector) {
        std::string text = std::to_string(cutCount) + (cutCount == 1 ? " scene cut" : " scene cuts");
        for (std::size_t i = 0; i < cutsShown.size(); ++i) {
            text += (i == 0 ? ", before frames " : ", ") + std::to_string(cutsShown[i]);
        }
        printLine(std::string(programName) + ": " + text +
                  (cutCount > static_cast<int64_t>(cutsShown.size()) ? ", ..." : ""));
    }
    if (result.written == 0 && job.frames != 0 && job.seek > 0 && job.seek >= clip->framesRead()) {
        printLine(std::string(programName) + ": warning: --seek " + std::to_string(job.seek) +
                  " is past the end of " + input.name + " (" + std::to_string(clip->framesRead()) +
                  " frames): no frames were written");
    }

    result.framesRead = clip->framesRead();
    if (clip->ended() && bytesAtStart >= 0 && file.bytesRead() < static_cast<uint64_t>(bytesAtStart)) {
        result.shrank = true;
        result.framesAtStart = framesAtMost(bytesAtStart, format);
        if (result.framesRead == 0 && output.replacesFile()) {
            throw ToolError(exitFailure, withName(input.name, shrinkText(result) + "; " + outputName +
                                                                  " was left as it was"));
        }
    }
    if (clip->truncated()) {
        result.truncated = true;
        result.cutFrame = clip->framesRead();
        result.cutBytes = reader.truncatedBytes();
        result.expectedBytes = reader.expectedBytes();
        // Not one complete frame: a file that would hold only the header must not replace the user's.
        if (result.cutFrame == 0 && output.replacesFile()) {
            throw ToolError(exitFailure,
                            withName(input.name, "frame 0 is cut short (" + std::to_string(result.cutBytes) +
                                                     " of " + std::to_string(result.expectedBytes) +
                                                     " bytes): there is no complete frame, so " + outputName +
                                                     " was left as it was"));
        }
    }
    try {
        sink.finish();
    } catch (const IoError& error) {
        throw ToolError(exitFailure, withName(outputName, error.what()));
    }
    try {
        output.commit();
    } catch (const IoError& error) {
        throw ToolError(exitFailure, error.what());
    }
    // The video is in place: a preview that fails now is reported without costing it.
    if (preview && !preview->captured()) {
        result.previewError =
            "--preview-frame " + std::to_string(previewFrame) + " was not written: the input has " +
            std::to_string(clip->framesRead()) + " frames" +
            (job.seek > 0 ? " and writing starts at --seek " + std::to_string(job.seek) : "") +
            "; the video was written without the preview";
    } else if (preview) {
        try {
            writePreviewFile(*preview, *previewFile, job.preview);
        } catch (const ToolError& error) {
            result.previewError = std::string(error.what()) + "; the video was written without the preview";
        }
    }
    return result;
}

int reportTruncation(const DenoiseJob& job, const DenoiseResult& result) {
    printLine(std::string(programName) + ": " +
              withName(displayName(job.input, true), "frame " + std::to_string(result.cutFrame) +
                                                         " is cut short (" + std::to_string(result.cutBytes) +
                                                         " of " + std::to_string(result.expectedBytes) +
                                                         " bytes); the " + std::to_string(result.written) +
                                                         " complete frames were written"));
    return exitFailure;
}

// One line per formula that probably does not mean what it says, a warning or a refusal (see
// judgeFormulas), before anything is read or written.
void checkFormulas(const Options& options, const Signature& signature) {
    const FormulaVerdict verdict = judgeFormulas(signature, options.denoiserValues,
                                                 options.strictFormulas    ? FormulaStrictness::Strict
                                                 : options.lenientFormulas ? FormulaStrictness::Lenient
                                                                           : FormulaStrictness::Default);
    for (const std::string& line : verdict.lines) {
        printLine(std::string(programName) + ": " + line);
    }
    if (!verdict.refusal.empty()) {
        throw ToolError(exitUsage, verdict.refusal);
    }
}

bool progressWanted(ProgressMode mode) {
    return mode == ProgressMode::On || (mode == ProgressMode::Automatic && ::isatty(STDERR_FILENO) != 0);
}

// The demo's threshold for both "edge" and "motion": about 0.7 times the noise's standard deviation,
// the best choice measured on the demo clip from sigma 3 to 30. Lower thresholds leave noise, higher
// ones smooth texture and edges away.
std::string demoThresholdFor(double sigma) {
    const double threshold = std::floor(0.7 * sigma + 0.5);
    char text[32];
    std::snprintf(text, sizeof text, "%g", threshold < 1.0 ? 1.0 : threshold);
    return text;
}

constexpr int32_t demoWidth = 640;
constexpr int32_t demoHeight = 360;
constexpr int64_t demoDefaultFrames = 75;
constexpr double demoDefaultSigma = 10.0;  // --help shows it as the default of --demo-noise
constexpr uint64_t demoSeed = 20240601;

std::string formatDecibels(double value) {
    if (std::isinf(value)) {
        return "inf";
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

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
    for (std::size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        struct stat info {};
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            throw ToolError(exitFailure, "cannot create the folder " + prefix + ": " + std::strerror(errno));
        }
        if (::stat(prefix.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
            throw ToolError(exitFailure,
                            "cannot create the folder " + prefix + ": a file of that name exists");
        }
        if (end == std::string::npos) {
            return;
        }
    }
}

int runDemo(Options options, const Signature& signature) {
    const auto start = std::chrono::steady_clock::now();
    std::string folder = options.demoDirectory;
    makeFolders(folder);
    if (folder.back() != '/') {
        folder += '/';
    }
    const int64_t frameCount = options.frames >= 0 ? options.frames : demoDefaultFrames;
    if (frameCount < 1) {
        throw ToolError(exitUsage, "--frames with --demo needs at least 1 frame");
    }
    const double sigma = options.demoNoise >= 0.0 ? options.demoNoise : demoDefaultSigma;
    const std::string cleanPath = folder + "demo-clean.y4m";
    const std::string noisyPath = folder + "demo-noisy.y4m";
    const std::string denoisedPath = folder + "demo-denoised.y4m";
    const std::string previewPath = folder + "demo.png";

    // The demo's settings, unless the command line gave them.
    const std::string threshold = demoThresholdFor(sigma);
    std::string settingsText;
    for (const char* name : {"edge", "motion"}) {
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name) &&
                !options.denoiserValues[static_cast<std::size_t>(i)].defined) {
                setDenoiserArgument(options, signature, name, threshold);
            }
        }
    }
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Value& value = options.denoiserValues[static_cast<std::size_t>(i)];
        if (value.defined && !signature.parameters.at(i).name.empty()) {
            settingsText += " --" + signature.parameters.at(i).name + " " +
                            (value.type == Filtering::ValueType::Float ? shortFloatText(value.floatValue)
                             : value.type == Filtering::ValueType::Int ? std::to_string(value.intValue)
                                                                       : "\"" + value.stringValue + "\"");
        }
    }
    checkFormulas(options, signature);

    Y4mFormat format;
    format.width = demoWidth;
    format.height = demoHeight;
    format.colorspace = Colorspace::YV12;
    format.fields =
        " W" + std::to_string(demoWidth) + " H" + std::to_string(demoHeight) + " F25:1 Ip A1:1 C420jpeg";
    {
        Y4mFrame clean(format);
        Y4mFrame noisy(format);
        GaussianNoise noise(demoSeed);
        OutputFile cleanFile(cleanPath);
        OutputFile noisyFile(noisyPath);
        FdSink cleanSink(cleanFile.descriptor());
        FdSink noisySink(noisyFile.descriptor());
        Y4mWriter cleanWriter(cleanSink);
        Y4mWriter noisyWriter(noisySink);
        // Each write names its file when it fails.
        const auto named = [](const std::string& path, const auto& write) {
            try {
                write();
            } catch (const IoError& error) {
                throw ToolError(exitFailure, withName(path, error.what()));
            }
        };
        named(cleanPath, [&] { cleanWriter.writeHeader(format); });
        named(noisyPath, [&] { noisyWriter.writeHeader(format); });
        for (int64_t n = 0; n < frameCount; ++n) {
            renderDemoFrame(static_cast<int32_t>(n), clean);
            addNoise(clean, noisy, sigma, noise);
            named(cleanPath, [&] { cleanWriter.writeFrame(clean); });
            named(noisyPath, [&] { noisyWriter.writeFrame(noisy); });
        }
        cleanFile.commit();
        noisyFile.commit();
    }

    char noiseText[32];
    std::snprintf(noiseText, sizeof noiseText, "%g", sigma);
    printLine(std::string(programName) + " demo: " + std::to_string(demoWidth) + "x" +
              std::to_string(demoHeight) + " 4:2:0, " + std::to_string(frameCount) +
              " frames, Gaussian noise of sigma " + noiseText + "; denoising with" + settingsText);

    DenoiseJob job;
    job.input = noisyPath;
    job.output = denoisedPath;
    job.preview = previewPath;
    job.previewFrame = frameCount / 2;
    job.progress = progressWanted(options.progress);
    job.threads = options.threads;
    job.cpu = options.cpu;
    job.quality = options.quality;
    job.maxMemory = options.maxMemory;
    job.values = options.denoiserValues;
    const DenoiseResult result = denoise(job, signature);
    if (!result.previewError.empty()) {
        throw ToolError(exitFailure, result.previewError);
    }

    PsnrMeter noisyMeter;
    PsnrMeter denoisedMeter;
    measureFiles(cleanPath, noisyPath, noisyMeter);
    measureFiles(cleanPath, denoisedPath, denoisedMeter);
    printLine(std::string(programName) + " demo: PSNR against the clean clip: noisy " +
              formatDecibels(noisyMeter.overall()) + " dB, denoised " +
              formatDecibels(denoisedMeter.overall()) + " dB (luma: noisy " +
              formatDecibels(noisyMeter.plane(0)) + " dB, denoised " +
              formatDecibels(denoisedMeter.plane(0)) + " dB)");
    char timeText[32];
    std::snprintf(timeText, sizeof timeText, "%.1f", secondsSince(start));
    printLine(std::string(programName) + " demo: wrote " + cleanPath + ", " + noisyPath + ", " +
              denoisedPath + " and " + previewPath + " (frame " + std::to_string(job.previewFrame) +
              ": noisy left, denoised right) in " + timeText + " s");
    return exitSuccess;
}

int runDenoise(const Options& options, const Signature& signature) {
    checkFormulas(options, signature);
    DenoiseJob job;
    job.input = options.input;
    job.output = options.output;
    job.preview = options.preview;
    job.seek = options.seek;
    job.warmup = options.warmup;
    job.fields = options.fields;
    job.frames = options.frames;
    job.previewFrame = options.previewFrame;
    job.progress = progressWanted(options.progress);
    job.threads = options.threads;
    job.cpu = options.cpu;
    job.quality = options.quality;
    job.maxMemory = options.maxMemory;
    job.values = options.denoiserValues;
    job.chooseFromNoise = choosesFromNoise(options);
    job.estimateOnly = options.estimateOnly;
    for (int p = 0; p < 3; ++p) {
        job.noise[p] = options.noise[p];
    }
    job.sceneCuts = options.sceneCuts == Options::SceneCuts::On ||
                    (options.sceneCuts == Options::SceneCuts::Automatic && job.chooseFromNoise);
    job.keptArguments = options.keptArguments;
    job.outputGiven = !options.output.empty();
    const DenoiseResult result = denoise(job, signature);
    int status = exitSuccess;
    if (result.shrank) {
        printLine(std::string(programName) + ": " +
                  withName(displayName(job.input, true), shrinkText(result) + "; the " +
                                                             std::to_string(result.written) +
                                                             " complete frames were written"));
        status = exitFailure;
    } else if (result.truncated) {
        status = reportTruncation(job, result);
    }
    if (!result.previewError.empty()) {
        printLine(std::string(programName) + ": " + result.previewError);
        status = exitFailure;
    }
    return status;
}

}  // namespace

int runTool(const std::vector<std::string>& arguments) {
    installSignalCleanup();
    try {
        const Signature signature = Denoiser::signature();
        const Options options = parseCommandLine(arguments, signature);
        if (options.help) {
            const std::string text = helpText(signature, helpWidth(STDOUT_FILENO));
            std::fwrite(text.data(), 1, text.size(), stdout);
            return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
        }
        if (options.helpFormulas) {
            const std::string text = formulaHelpText(helpWidth(STDOUT_FILENO));
            std::fwrite(text.data(), 1, text.size(), stdout);
            return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
        }
        if (options.version) {
            std::printf("%s %s\n", programName, versionText);
            return std::fflush(stdout) == 0 ? exitSuccess : exitFailure;
        }
        return options.demo ? runDemo(options, signature) : runDenoise(options, signature);
    } catch (const PipeClosed&) {
        return exitPipeClosed;
    } catch (const UsageError& error) {
        printLine(std::string(programName) + ": " + error.what());
        return exitUsage;
    } catch (const ToolError& error) {
        // Refused denoiser arguments already carry the function's name.
        const std::string text = error.what();
        printLine(text.rfind(std::string(programName) + " : ", 0) == 0
                      ? text
                      : std::string(programName) + ": " + text);
        return error.status;
    } catch (const std::bad_alloc&) {
        printLine(std::string(programName) + ": not enough memory");
        return exitFailure;
    } catch (const std::exception& error) {
        printLine(std::string(programName) + ": " + error.what());
        return exitFailure;
    }
}

}  // namespace Quillix::Cli
