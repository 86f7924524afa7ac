#pragma once

#include <string>
#include <vector>

#include "framework/parameters.h"
#include "io/noise_probe.h"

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
};

// Reads the stream's header and, unless every plane's noise was given, its first frames (the source
// records them and is rewound, so they are read again by the run), then sets every denoiser argument
// that values leaves undefined from the noise rule. Returns the summary line: the noise of each plane
// and a command line that makes the same run without choosing. Throws Y4mError or IoError.
std::string chooseFromNoise(const NoiseRequest& request, std::vector<Filtering::Value>& values,
                            const Filtering::Signature& signature, ReplaySource& source);

// A word of a command line as a POSIX shell reads it back.
std::string shellWord(const std::string& word);

}  // namespace Quillix::Cli
