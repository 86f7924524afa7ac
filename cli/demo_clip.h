#pragma once

#include <cstdint>

#include "io/y4m.h"

namespace Quillix::Cli {

// The built-in clip of --demo: a panning textured background, a moving checkerboard with hard edges, a
// moving disc and fine static stripes, in colour. Integer arithmetic only, so every platform renders
// the same samples.
void renderDemoFrame(int32_t frameNumber, const Y4mFrame& frame);

// A small, portable pseudo-random generator (SplitMix64): the same sequence on every platform.
class SplitMix64 {
public:
    explicit SplitMix64(uint64_t seed) : state(seed) {}
    uint64_t next();
    // Uniform in (0, 1]: never 0, so its logarithm is finite.
    double nextOpenUnit();

private:
    uint64_t state;
};

// Gaussian samples from the Box-Muller transform over SplitMix64, produced in pairs.
class GaussianNoise {
public:
    explicit GaussianNoise(uint64_t seed) : random(seed) {}
    double next();

private:
    SplitMix64 random;
    double spare = 0.0;
    bool haveSpare = false;
};

// Adds rounded noise of standard deviation sigma (8-bit levels) to every sample of source into noisy,
// clamped to 0..255. Both frames have the same format.
void addNoise(const Y4mFrame& source, const Y4mFrame& noisy, double sigma, GaussianNoise& noise);

}  // namespace Quillix::Cli
