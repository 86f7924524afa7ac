#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "io/byte_io.h"
#include "io/y4m.h"
#include "pipeline/settings.h"

namespace Quillix::Cli {

// Passes a source through, keeping a copy of what was read while recording; after rewind() it serves
// that copy again before reading on. It lets the first frames of a pipe be read twice: once to
// measure them, once to denoise them.
class ReplaySource : public ByteSource {
public:
    explicit ReplaySource(ByteSource& source) : input(source) {}
    std::size_t readSome(uint8_t* buffer, std::size_t size) override;

    void startRecording();
    // Serves the recording from its start, then the rest of the source; recording stops. Recording
    // again while the recording is served keeps it and goes on after it.
    void rewind();

private:
    ByteSource& input;
    std::vector<uint8_t> recorded;
    std::size_t replayed = 0;
    bool recording = false;
    bool replaying = false;
};

// The noise measured on the first frames of a stream.
struct NoiseProbe {
    Y4mFormat format;
    double sigma[3] = {0.0, 0.0, 0.0};  // per plane, 8-bit levels
    // Whether any block of the plane could be measured (not one that touches a clipped sample, frames
    // at least a block large); sigma is 0 where none could.
    bool measured[3] = {false, false, false};
    double lumaVariance = -1.0;  // NoiseEstimator::typicalVariance() of luma; -1 without frames
    int64_t framesRead = 0;
    int64_t framesUsed = 0;
    // The input ended inside a frame (after framesRead complete ones).
    bool cut = false;
    // The frames are denoised as two fields, and their noise was measured on each.
    bool fields = false;
    // With ProbeLimits::cropFraction: the regions settings are tried on (probeRegions), each as frames of
    // its own of cropFormat, crops[region][frame], from the first frames read.
    Pipeline::VideoFormat cropFormat;
    std::vector<std::vector<Pipeline::VideoFrame>> crops;
};

// How many frames the probe reads: about 20, fewer when they would take more than budgetBytes (at
// least 3), and every frameStep-th of them is measured.
struct ProbeLimits {
    int64_t maximumFrames = 20;
    int64_t minimumFrames = 3;
    std::size_t budgetBytes = std::size_t{64} << 20;
    int64_t frameStep = 2;
    // Above 0: keep the regions of each frame read that settings are tried on (probeRegions: in all the
    // area of this fraction of its width and height).
    double cropFraction = 0.0;
    // How many of the first frames read are kept so.
    int64_t cropFrames = 10;
    // How the run takes interlaced frames: their fields are measured apart when it denoises them apart.
    Pipeline::FieldMode fields = Pipeline::FieldMode::Automatic;
};

// What the probe of a stream of this format takes in memory at most: its recording and its frame.
uint64_t probeMemory(const Y4mFormat& format, const ProbeLimits& limits = ProbeLimits());

// Reads the header and the first frames (none when maximumFrames is 0) and estimates each plane's
// noise. A truncated frame ends the reading; the caller's later run reports it. Throws Y4mError or
// IoError for an unreadable header.
NoiseProbe probeNoise(ByteSource& source, const ProbeLimits& limits = ProbeLimits());

}  // namespace Quillix::Cli
