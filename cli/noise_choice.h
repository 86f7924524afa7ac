#pragma once

#include <string>
#include <vector>

#include "denoiser/cpu.h"
#include "framework/parameters.h"
#include "io/noise_probe.h"
#include "pipeline/settings.h"

namespace Quillix::Cli {

// What the command line asked of the choice: the noise given per plane (-1: measure it), whether scene
// cuts are on, and the arguments that a printed command line repeats after the chosen ones.
struct NoiseRequest {
    double noise[3] = {-1.0, -1.0, -1.0};
    bool sceneCuts = false;
    // The diffusion is followed by the temporal average (--quality high), which wants its own rule.
    bool beforeAverage = false;
    std::vector<std::string> keptArguments;
    bool outputGiven = true;
    // Choose by trying settings on the probe's frames (the risk estimate), else by the noise rule alone.
    bool search = true;
    // How the run will denoise the frames, which the trial runs as well.
    Pipeline::FieldMode fields = Pipeline::FieldMode::Automatic;
    Filtering::Quillix::CpuLevel cpu = Filtering::Quillix::highestCpuLevel;
    int threads = 1;
    bool progress = false;
    // Only the estimate is wanted: an input without one complete frame is an error.
    bool estimateOnly = false;
};

// No plane's noise could be measured on the first frames, and none was given.
class NoiseNotMeasured : public Y4mError {
public:
    using Y4mError::Y4mError;
};

// Reads the stream's header and its first frames (the source records them and is rewound, so they are
// read again by the run), measures the noise where it was not given, then sets every denoiser argument
// that values leaves undefined: from the settings of lowest estimated error on the central region of
// those frames (with search), or from the noise rule. Returns the summary line: the noise of each plane
// and a command line that makes the same run without choosing; chosen (when given) gets that line's
// words before the kept arguments (--no-auto first, so that the line runs without choosing again).
// Throws NoiseNotMeasured, Y4mError or IoError.
std::string chooseFromNoise(const NoiseRequest& request, std::vector<Filtering::Value>& values,
                            const Filtering::Signature& signature, ReplaySource& source,
                            std::vector<std::string>* chosen = nullptr);

// A word of a command line as a POSIX shell reads it back.
std::string shellWord(const std::string& word);

}  // namespace Quillix::Cli
