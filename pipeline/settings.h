#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "denoiser/cpu.h"
#include "framework/parameters.h"

namespace Quillix::Pipeline {

// Normal: the denoiser alone. High: each denoised frame is also averaged with its motion-matched
// neighbours (the README's "Higher quality" has what it costs).
enum class Quality { Normal, High };

// Whether interlaced frames are denoised as two fields: automatic means for top-first and bottom-first
// input.
enum class FieldMode { Automatic, On, Off };

// The denoiser's arguments with every plane's value resolved: the plane's own value if it was given,
// else the general one if that was given, else the declared default.
struct DenoiserArguments {
    double edge[3] = {};
    double motion[3] = {};
    std::string edgeFormula[3];
    std::string motionFormula[3];
    double spatialStep = 0.0;
    double temporalStep = 0.0;
    int32_t iterations = 0;
    int32_t center = 0;
};

// values follow the signature's entries (a Value per entry; undefined ones hold the declared default).
DenoiserArguments resolveDenoiserArguments(const Filtering::Signature& signature,
                                           const std::vector<Filtering::Value>& values);

// The denoiser's parameters: the clip in the signature's clip entry, then every other entry in order.
Filtering::Parameters denoiserParameters(const Filtering::Signature& signature,
                                         const std::vector<Filtering::Value>& values,
                                         const Filtering::Ref<Filtering::Clip>& clip);

// Everything a pipeline is built from, resolved once.
struct PipelineSettings {
    // The denoiser's arguments as given, one per entry of the denoiser's signature, and resolved.
    std::vector<Filtering::Value> denoiserValues;
    DenoiserArguments arguments;
    // Denoise the top and the bottom fields as two clips, woven back into each frame.
    bool fields = false;
    // Frames across a detected scene cut are not temporal neighbours.
    bool sceneCuts = false;
    Quality quality = Quality::Normal;
    Filtering::Quillix::CpuLevel cpu = Filtering::Quillix::highestCpuLevel;
};

// Settings from the denoiser's values and the run's choices.
PipelineSettings makePipelineSettings(std::vector<Filtering::Value> denoiserValues, bool fields,
                                      bool sceneCuts, Quality quality, Filtering::Quillix::CpuLevel cpu);

}  // namespace Quillix::Pipeline
