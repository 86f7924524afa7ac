#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/options.h"
#include "denoiser/cpu.h"
#include "framework/parameters.h"
#include "pipeline/settings.h"

namespace Quillix::Cli {

// One denoising run of the tool, as the command line (or the demo) asks for it.
struct DenoiseJob {
    std::string input;
    std::string output;
    std::string preview;
    int64_t seek = 0;
    int64_t warmup = -1;  // -1: the pipeline's default for the iterations
    Pipeline::FieldMode fields = Pipeline::FieldMode::Automatic;
    int64_t frames = -1;
    int64_t previewFrame = -1;
    bool progress = false;
    // What standard error gets besides warnings and errors: nothing with --quiet, unless the settings'
    // line is asked for.
    bool quiet = false;
    bool printSettings = false;
    int threads = 0;
    Filtering::Quillix::CpuLevel cpu = Filtering::Quillix::highestCpuLevel;
    Pipeline::Quality quality = Pipeline::Quality::Normal;
    uint64_t maxMemory = 0;
    std::vector<Filtering::Value> values;
    bool sceneCuts = false;
    // Choose the arguments not given from the noise: given per plane (>= 0) or measured.
    bool chooseFromNoise = false;
    // The choice was asked for (--auto, --estimate or a --noise option) rather than made by default: noise
    // that cannot be measured is then an error, not a warning and the denoiser's defaults.
    bool choiceAsked = false;
    bool estimateOnly = false;
    bool chooseByTrial = true;
    double noise[3] = {-1.0, -1.0, -1.0};
    // The command line as given less the options that choose, for the printed equivalent.
    std::vector<std::string> keptArguments;
    std::vector<std::string> keptArgumentRoles;
    // The settings' words of the printed equivalent, once chosen.
    std::vector<std::string> chosenArguments;
    bool outputGiven = true;
    // --keep-partial, and whether an interruption's report says that it exists (not in the demo).
    bool keepPartial = false;
    bool offerKeepPartial = true;
    // Files made before the run that an interruption keeps (the demo's clips).
    std::string alreadyWritten;
};

struct DenoiseResult {
    int64_t written = 0;
    std::string previewError;  // the video was written, the preview was not
    // The input ended inside a frame, or before the size it had at the start; the report says which.
    std::string truncation;
};

// The job as the command line gives it.
DenoiseJob jobFromOptions(const Options& options);

// Runs the job: the input read as a frame window, through the frame pipeline, into the output. Throws
// ToolError for what ends the run.
DenoiseResult runDenoiseJob(DenoiseJob job);

}  // namespace Quillix::Cli
