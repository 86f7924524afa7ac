/*
 * Estimates the noise of a Y4M stream from its first frames, and lets bytes already read be read
 * again. ReplaySource records what passes through it after startRecording; rewind makes the next
 * reads serve that recording before the input continues, so the input need not be seekable.
 * probeNoise reads the header, then frames up to the limit from framesProbed, feeding one
 * estimator per plane and keeping crops if asked. probeMemory uses the same limit, so its figure
 * follows the number of frames the probe may read.
 */
#include "io/noise_probe.h"

#include <algorithm>
#include <cstring>

#include "analysis/noise_estimate.h"
#include "analysis/risk_estimate.h"
#include "pipeline/fields.h"
#include "pipeline/settings_trial.h"

namespace Quillix::Cli {

std::size_t ReplaySource::readSome(uint8_t* buffer, std::size_t size) {
    if (replaying) {
        // A read does not mix the two origins: it returns what is left of the recording, even if
        // shorter than size, and the next call turns to the input.
        if (replayed < recorded.size()) {
            const std::size_t count = std::min(size, recorded.size() - replayed);
            std::memcpy(buffer, recorded.data() + replayed, count);
            replayed += count;
            return count;
        }
        // Replayed in full: the copy is not needed any more, unless a new recording goes on from it.
        replaying = false;
        // Swapping with an empty vector releases the memory, which clear() would not have to do.
        // If recording was started again during the replay, the old bytes stay and new ones are
        // appended, so another rewind goes back to the first byte.
        if (!recording) {
            std::vector<uint8_t>().swap(recorded);
        }
        replayed = 0;
    }
    const std::size_t count = input.readSome(buffer, size);
    if (recording) {
        recorded.insert(recorded.end(), buffer, buffer + count);
    }
    return count;
}

void ReplaySource::startRecording() {
    recording = true;
}

// Bytes read from the input after the replay are not kept unless startRecording is called again.
void ReplaySource::rewind() {
    recording = false;
    replaying = true;
    replayed = 0;
}

namespace {

// The budget decides between the two limits. With a minimum of 5 and a maximum of 20, a budget
// worth 33 frames gives 20 and one worth 2 gives 5, so the minimum can exceed the budget. The
// maximum wins if the two conflict.
int64_t framesProbed(const Y4mFormat& format, const ProbeLimits& limits) {
    const std::size_t frameBytes = std::max<std::size_t>(format.frameBytes(), 1);
    const int64_t affordable =
        static_cast<int64_t>(std::min<std::size_t>(limits.budgetBytes / frameBytes, INT32_MAX));
    return std::min(limits.maximumFrames, std::max(limits.minimumFrames, affordable));
}

}  // namespace

uint64_t probeMemory(const Y4mFormat& format, const ProbeLimits& limits) {
    // The recording of the header and the frames read, and the frame they are read into.
    const uint64_t frameBytes = format.frameBytes() + maxLineLength;
    // The fraction is squared because it applies to width and height: 0.5 counts a quarter of a
    // frame's bytes.
    const double cropped =
        limits.cropFraction * limits.cropFraction * static_cast<double>(format.frameBytes());
    return static_cast<uint64_t>(framesProbed(format, limits)) *
               (frameBytes + static_cast<uint64_t>(cropped)) +
           frameBytes + maxLineLength;
}

NoiseProbe probeNoise(ByteSource& source, const ProbeLimits& limits) {
    Y4mReader reader(source);
    NoiseProbe probe;
    probe.format = reader.readHeader();
    const int64_t frameLimit = framesProbed(probe.format, limits);
    // At least 1, since n % step below would otherwise divide by zero.
    const int64_t step = std::max<int64_t>(limits.frameStep, 1);
    const int planes = probe.format.planeCount();
    // One estimator per plane, so the format may have at most three planes.
    Filtering::Quillix::NoiseEstimator estimators[3];
    probe.fields = Pipeline::fieldsWanted(limits.fields, Pipeline::interlaceOf(probe.format.fields),
                                          probe.format.height);
    Y4mFrame frame(probe.format);
    const std::vector<Filtering::Quillix::PlaneRegion> regions =
        Filtering::Quillix::probeRegions(probe.format.width, probe.format.height, limits.cropFraction);
    if (limits.cropFraction > 0.0) {
        // Relies on probeRegions returning at least one region; the format made from the first
        // serves for the crops of all.
        probe.cropFormat = Pipeline::croppedFormat(probe.format, regions.front());
        probe.crops.resize(regions.size());
        for (std::vector<Y4mFrame>& frames : probe.crops) {
            // Negative limits are raised to 0 first, because the cast to size_t would turn them
            // into a huge reservation.
            frames.reserve(static_cast<std::size_t>(
                std::min(std::max<int64_t>(limits.cropFrames, 0), std::max<int64_t>(frameLimit, 0))));
        }
    }
    for (int64_t n = 0; n < frameLimit; ++n) {
        const Y4mReader::Status status = reader.readFrame(frame);
        if (status != Y4mReader::Status::Frame) {
            // Any status but Frame ends the probe with what was gathered so far; cut records that
            // the stream broke off inside a frame.
            probe.cut = status == Y4mReader::Status::Truncated;
            break;
        }
        ++probe.framesRead;
        // Crops come from consecutive frames, so this stands before the step test that skips
        // frames for the estimators.
        if (limits.cropFraction > 0.0 && n < limits.cropFrames) {
            for (std::size_t r = 0; r < regions.size(); ++r) {
                probe.crops[r].emplace_back(probe.cropFormat);
                Pipeline::cropFrame(frame, probe.cropFormat, regions[r], probe.crops[r].back());
            }
        }
        // With a step of 3 and 10 frames read, frames 0, 3, 6 and 9 are measured: framesRead is 10
        // and framesUsed 4.
        if (n % step != 0) {
            continue;
        }
        ++probe.framesUsed;
        // Fields are measured apart: motion between them would read as noise across their rows.
        for (int parity = 0; parity < (probe.fields ? 2 : 1); ++parity) {
            for (int p = 0; p < planes; ++p) {
                if (frame.bitDepth() > 8) {
                    const Filtering::Plane16 plane =
                        probe.fields
                            ? Pipeline::fieldView(frame.framework16(), parity, probe.format.height).planes[p]
                            : frame.framework16().planes[p];
                    // Both fields of a plane feed the same estimator, so its result covers the two
                    // together.
                    estimators[p].addPlane(plane.data, plane.pitch, plane.width, plane.height,
                                           frame.bitDepth());
                } else {
                    const Filtering::Plane8 plane =
                        probe.fields
                            ? Pipeline::fieldView(frame.framework(), parity, probe.format.height).planes[p]
                            : frame.framework().planes[p];
                    estimators[p].addPlane(plane.data, plane.pitch, plane.width, plane.height);
                }
            }
        }
    }
    for (int p = 0; p < planes; ++p) {
        probe.sigma[p] = estimators[p].sigma();
        // Tells whether sigma rests on any block; without one, the figure is not a measurement.
        probe.measured[p] = estimators[p].blockCount() > 0;
    }
    // Without a measured block in the first plane, lumaVariance keeps its initial value.
    if (planes > 0 && estimators[0].blockCount() > 0) {
        probe.lumaVariance = estimators[0].typicalVariance();
    }
    return probe;
}

}  // namespace Quillix::Cli
