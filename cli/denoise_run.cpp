#include "cli/denoise_run.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <thread>

#include "analysis/settings_candidates.h"
#include "cli/input_stream.h"
#include "cli/memory_budget.h"
#include "cli/noise_choice.h"
#include "cli/output_stream.h"
#include "cli/progress.h"
#include "cli/tool_error.h"
#include "io/output_file.h"
#include "io/signals.h"
#include "pipeline/fields.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/stages.h"

namespace Quillix::Cli {
namespace {

using Pipeline::FieldMode;
using Pipeline::Quality;

int defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores == 0 ? 1 : static_cast<int>(std::min<unsigned>(cores, maximumThreads));
}

// Measures the noise where it was not given, sets the arguments it chooses and returns the summary line;
// nothing when the noise could not be measured for a choice made by default (said in a warning: the run
// goes on with the denoiser's defaults).
std::optional<std::string> chooseArguments(DenoiseJob& job, InputStream& input) {
    NoiseRequest request;
    std::copy(job.noise, job.noise + 3, request.noise);
    request.sceneCuts = job.sceneCuts;
    request.beforeAverage = job.quality == Quality::High;
    request.keptArguments = job.keptArguments;
    request.outputGiven = job.outputGiven;
    request.fields = job.fields;
    request.cpu = job.cpu;
    request.threads = job.threads > 0 ? job.threads : defaultThreadCount();
    request.progress = job.progress;
    request.search = job.chooseByTrial;
    request.estimateOnly = job.estimateOnly;
    return namingErrors(input.name(), [&]() -> std::optional<std::string> {
        try {
            return chooseFromNoise(request, job.values, Filtering::Quillix::Denoiser::signature(),
                                   input.replay(), &job.chosenArguments);
        } catch (const NoiseNotMeasured& error) {
            if (job.choiceAsked) {
                throw;
            }
            printLine(std::string(programName) + ": warning: " + input.name() + ": " + error.what() +
                      "; denoising with the default settings");
            return std::nullopt;
        }
    });
}

// Before the noise probe reads a frame: the header, read and given back to the probe, and a refusal of a
// run that would not fit in memory with the frames the probe holds and the arguments as given (the
// rules choose no more iterations than the default).
void refuseBeforeProbe(const DenoiseJob& job, InputStream& input) {
    ReplaySource& source = input.replay();
    source.startRecording();
    Y4mReader peek(source);
    const Y4mFormat format = namingErrors(input.name(), [&] { return peek.readHeader(); });
    source.rewind();
    const Pipeline::PipelineSettings settings =
        Pipeline::makePipelineSettings(job.values, false, job.sceneCuts, job.quality, job.cpu);
    const int32_t iterations = settings.arguments.iterations;
    if (iterations < 0) {
        return;  // the denoiser refuses it with its own text
    }
    RunMemory need =
        estimateRunMemory(format, Pipeline::planPipeline(format, settings), !job.preview.empty());
    need.otherFrames = Filtering::Quillix::saturatingAdd(need.otherFrames, probeMemory(format));
    const std::string tooLarge = memoryRefusal(need, format, iterations, job.maxMemory);
    if (!tooLarge.empty()) {
        throw ToolError(exitFailure, input.name() + ": " + tooLarge);
    }
}

// Refuses a --preview-frame that a regular input cannot reach.
void checkPreviewFrame(const DenoiseJob& job, const InputStream& input, int64_t previewFrame) {
    const int64_t size = input.regularFileSize();
    if (job.preview.empty() || size < 0) {
        return;
    }
    const Y4mFormat& format = input.format();
    const int64_t frames = framesAtMost(size, format);
    if (previewFrame >= frames) {
        const bool exact = size == 10 + static_cast<int64_t>(format.fields.size()) +
                                       frames * (6 + static_cast<int64_t>(format.frameBytes()));
        throw ToolError(exitUsage, "--preview-frame " + std::to_string(previewFrame) +
                                       " is past the end of the input: " + input.name() + " has " +
                                       (exact ? "" : "at most ") + std::to_string(frames) + " frames");
    }
}

// What fewer iterations would save, for a refusal: each takes a source frame and working frames.
std::string savingsText(const DenoiseJob& job, const Y4mFormat& format, int32_t iterations,
                        const RunMemory& need) {
    if (iterations <= 1) {
        return "";
    }
    Pipeline::PipelineSettings fewer =
        Pipeline::makePipelineSettings(job.values, false, job.sceneCuts, job.quality, job.cpu);
    fewer.arguments.iterations = iterations - 1;
    const RunMemory less =
        estimateRunMemory(format, Pipeline::planPipeline(format, fewer), !job.preview.empty());
    if (less.used() >= need.used()) {
        return "";
    }
    return "; each iteration fewer saves about " + formatByteSize(need.used() - less.used()) +
           " (--iterations " + std::to_string(iterations - 1) + ")";
}

// Refuses, before anything is allocated, a run whose first frame would take an absurd time or which
// needs more memory than it may have.
void refuseWhatCannotRun(const DenoiseJob& job, const Y4mFormat& format, const Pipeline::PipelinePlan& plan,
                         int32_t iterations, const std::string& inputName) {
    if (iterations < 0) {
        return;  // the denoiser refuses it with its own text
    }
    const RunMemory need = estimateRunMemory(format, plan, !job.preview.empty());
    const std::string tooMany = iterationsRefusal(format, iterations, need);
    if (!tooMany.empty()) {
        throw ToolError(exitUsage, tooMany);
    }
    const std::string tooLarge = memoryRefusal(need, format, iterations, job.maxMemory);
    if (!tooLarge.empty()) {
        throw ToolError(exitFailure,
                        inputName + ": " + tooLarge + savingsText(job, format, iterations, need));
    }
}

// Whether the frames are denoised as two fields: interlaced top-first and bottom-first input unless
// --no-fields, any input of two rows or more with --fields. Other interlaced input draws a warning.
bool denoisesFields(const DenoiseJob& job, const Y4mFormat& format, const std::string& inputName) {
    const Pipeline::Interlace interlace = Pipeline::interlaceOf(format.fields);
    const bool interlaced = interlace != Pipeline::Interlace::Progressive;
    const bool asFields = Pipeline::fieldsWanted(job.fields, interlace, format.height);
    if (asFields && job.progress) {
        printLine(std::string(programName) + ": " + inputName + " is " + Pipeline::interlaceLabel(interlace) +
                  ": denoising the two fields apart");
    }
    if (interlaced && !asFields) {
        printLine(std::string(programName) + ": warning: " + inputName + " is " +
                  Pipeline::interlaceLabel(interlace) + ", but is denoised as whole frames" +
                  (format.height < 2              ? std::string(" (too low for fields)")
                   : job.fields == FieldMode::Off ? " (--no-fields)"
                                                  : "; --fields denoises each field"));
    }
    return asFields;
}

// Gives every output frame of the pipeline to the output, the preview's frame to the preview.
int64_t writeFrames(Pipeline::FramePipeline& pipeline, InputStream& input, OutputStream& output,
                    ProgressMeter& progress, int64_t previewFrame) {
    for (;;) {
        const Pipeline::VideoFrame* frame = namingErrors(input.name(), [&] { return pipeline.next(); });
        if (frame == nullptr) {
            return pipeline.framesGiven();
        }
        output.writeFrame(*frame, pipeline.framesGiven());
        if (pipeline.frameNumber() == previewFrame && output.wantsPreview()) {
            output.capturePreview(input.clip().fileFrame(pipeline.frameNumber()), *frame);
        }
        progress.update(pipeline.framesGiven());
    }
}

// The cuts found, for the progress report: how many, and the first few frames that start a scene.
void reportSceneCuts(const Pipeline::SceneSplitStage& scenes) {
    const int64_t count = scenes.cutCount();
    std::string text = std::to_string(count) + (count == 1 ? " scene cut" : " scene cuts");
    for (std::size_t i = 0; i < scenes.cutsListed().size(); ++i) {
        text += (i > 0                             ? ", "
                 : scenes.cutsListed().size() == 1 ? ", before frame "
                                                   : ", before frames ") +
                std::to_string(scenes.cutsListed()[i]);
    }
    printLine(std::string(programName) + ": " + text +
              (count > static_cast<int64_t>(scenes.cutsListed().size()) ? ", ..." : ""));
}

// "the 3 complete frames were written", "the 1 complete frame was written".
std::string completeFramesText(int64_t written) {
    return "the " + std::to_string(written) +
           (written == 1 ? " complete frame was written" : " complete frames were written");
}

// What the end of the input says about the run: a truncated or shrunk input is reported; with not one
// complete frame, a file holding only the header must not replace the user's.
std::string inputEndReport(const InputStream& input, const OutputStream& output, int64_t written) {
    const StreamingClip& clip = input.clip();
    if (input.shrank()) {
        if (clip.framesRead() == 0 && output.replacesFile()) {
            throw ToolError(exitFailure, input.name() + ": " + input.shrinkText() + "; " + output.name() +
                                             " was left as it was");
        }
        return input.name() + ": " + input.shrinkText() + "; " + completeFramesText(written);
    }
    if (clip.truncated()) {
        if (clip.framesRead() == 0 && output.replacesFile()) {
            throw ToolError(exitFailure, input.name() + ": " + input.cutText() +
                                             ": there is no complete frame, so " + output.name() +
                                             " was left as it was");
        }
        return input.name() + ": " + input.cutText() + "; " + completeFramesText(written);
    }
    return "";
}

// What the output must know of the job, for the files and what an interruption says.
OutputStream::Request outputRequest(const DenoiseJob& job) {
    OutputStream::Request request;
    request.input = job.input;
    request.output = job.output;
    request.preview = job.preview;
    request.progress = job.progress;
    request.alreadyWritten = job.alreadyWritten;
    request.seek = job.seek;
    request.keepPartial = job.keepPartial;
    request.offerKeepPartial = job.offerKeepPartial;
    request.arguments = job.keptArguments;
    request.argumentRoles = job.keptArgumentRoles;
    request.frames = job.frames;
    request.previewFrame = job.previewFrame >= 0 ? job.previewFrame : job.seek;
    return request;
}

}  // namespace

DenoiseJob jobFromOptions(const Options& options) {
    DenoiseJob job;
    job.input = options.input;
    job.output = options.output;
    job.preview = options.preview;
    job.seek = options.seek;
    job.warmup = options.warmup;
    job.fields = options.fields;
    job.frames = options.frames;
    job.previewFrame = options.previewFrame;
    job.threads = options.threads;
    job.cpu = options.cpu;
    job.quality = options.quality;
    job.maxMemory = options.maxMemory;
    job.values = options.denoiserValues;
    job.chooseFromNoise = choosesFromNoise(options);
    job.choiceAsked = choiceAsked(options);
    job.estimateOnly = options.estimateOnly;
    job.chooseByTrial = options.chooseByTrial;
    job.quiet = options.progress == ProgressMode::Off;
    job.printSettings = options.printSettings;
    std::copy(options.noise, options.noise + 3, job.noise);
    job.sceneCuts = options.sceneCuts == Options::SceneCuts::On ||
                    (options.sceneCuts == Options::SceneCuts::Automatic && job.chooseFromNoise);
    job.keptArguments = options.keptArguments;
    job.keptArgumentRoles = options.keptArgumentRoles;
    job.outputGiven = !options.output.empty();
    job.keepPartial = options.keepPartial;
    return job;
}

DenoiseResult runDenoiseJob(DenoiseJob job) {
    if (!job.estimateOnly && sameFile(job.input, job.output)) {
        throw ToolError(exitUsage, "INPUT and OUTPUT are the same file (" + displayName(job.input, true) +
                                       "): refusing to overwrite the input");
    }
    const std::string missingFolder = job.estimateOnly ? std::string() : missingOutputFolder(job.output);
    if (!missingFolder.empty()) {
        throw ToolError(exitFailure,
                        "cannot write " + job.output + ": the folder " + missingFolder + " does not exist");
    }
    std::optional<OutputStream> output;
    if (!job.estimateOnly) {
        output.emplace(outputRequest(job));
    } else {
        setInterruptReport(std::string(programName) + ": interrupted; nothing was written\n");
    }
    InputStream input(job.input);
    std::optional<std::string> chosen;
    if (job.chooseFromNoise) {
        refuseBeforeProbe(job, input);
        chosen = chooseArguments(job, input);
        job.chooseFromNoise = chosen.has_value();
    }
    if (job.chooseFromNoise) {
        const std::string summary = std::string(programName) + ": " + *chosen;
        if (job.estimateOnly) {
            const std::string text = summary + "\n";
            std::fwrite(text.data(), 1, text.size(), stdout);
            if (std::fflush(stdout) != 0) {
                throw ToolError(exitFailure, "cannot write to standard output");
            }
            return DenoiseResult();
        }
        if (!job.quiet || job.printSettings) {
            printLine(summary);
        }
    }
    const Y4mFormat& format = input.readHeader();
    const int64_t previewFrame = job.previewFrame >= 0 ? job.previewFrame : job.seek;
    checkPreviewFrame(job, input, previewFrame);

    const Pipeline::PipelineSettings settings = Pipeline::makePipelineSettings(
        job.values, denoisesFields(job, format, input.name()), job.sceneCuts, job.quality, job.cpu);
    refuseWhatCannotRun(job, format, Pipeline::planPipeline(format, settings), settings.arguments.iterations,
                        input.name());
    const int threadCount = job.threads > 0 ? job.threads : defaultThreadCount();
    std::unique_ptr<Filtering::ThreadPool> pool;
    if (threadCount > 1) {
        pool = std::make_unique<Filtering::ThreadPool>(threadCount);
    }
    std::optional<Pipeline::FramePipeline> pipeline;
    try {
        pipeline.emplace(input.window(), settings, pool.get());
    } catch (const Pipeline::DenoiserRefused& refused) {
        throw ToolError(exitUsage, refused.what());  // the text a script would see for the same arguments
    }
    // Steps given by hand that let the diffusion grow a checkerboard (the settings chosen never do).
    const std::string unstable =
        Filtering::Quillix::stabilityWarning(settings.arguments.spatialStep, settings.arguments.temporalStep,
                                             settings.arguments.center, settings.arguments.iterations);
    if (!unstable.empty()) {
        printLine(std::string(programName) + ": warning: " + unstable);
    }

    if (job.chooseFromNoise) {
        output->setChosenArguments(job.chosenArguments);
    }
    output->open(format);
    input.startReadingAhead();
    ProgressMeter progress(job.progress, input.framesToWrite(job.seek, job.frames));
    pipeline->start(job.seek, job.frames, job.warmup, &progress);
    DenoiseResult result;
    result.written = writeFrames(*pipeline, input, *output, progress, previewFrame);
    progress.finish(result.written, pipeline->framesWarmedUp());
    if (job.progress && pipeline->sceneSplit() != nullptr) {
        reportSceneCuts(*pipeline->sceneSplit());
    }
    const int64_t framesRead = input.clip().framesRead();
    // No frame written: an existing OUTPUT stays as it was rather than become a bare header.
    const bool keepsOutput = result.written == 0 && output->replacesExistingFile();
    const std::string kept = keepsOutput ? "; " + output->name() + " was left as it was" : "";
    if (result.written == 0 && job.frames != 0 && job.seek > 0 && job.seek >= framesRead) {
        printLine(std::string(programName) + ": warning: --seek " + std::to_string(job.seek) +
                  " is past the end of " + input.name() + " (" + std::to_string(framesRead) +
                  " frames): no frames were written" + kept);
    }
    result.truncation = inputEndReport(input, *output, result.written);
    if (keepsOutput) {
        if (!result.truncation.empty()) {
            result.truncation += kept;
        }
        return result;
    }
    result.previewError =
        output->commit("--preview-frame " + std::to_string(previewFrame) +
                       " was not written: the input has " + std::to_string(framesRead) + " frames" +
                       (job.seek > 0 ? " and writing starts at --seek " + std::to_string(job.seek) : "") +
                       "; the video was written without the preview");
    return result;
}

}  // namespace Quillix::Cli
