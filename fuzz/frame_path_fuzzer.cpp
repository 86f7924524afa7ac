// The tool's frame path on small clips whose samples are the input's bytes, 8-bit and 9 to 16 bits: scene
// cut detection, the scene and field clips the denoiser reads through, and the temporal average with and
// without local thresholds. The average must agree sample for sample between the portable code on one
// thread and SSE4.1, AVX2 or the best instruction set (the input chooses the cap) on three; fields must be
// the frame's rows of their parity; the scene and field clips must serve the frames their rules name.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "analysis/scene_cuts.h"
#include "average/temporal_average.h"
#include "denoiser/cpu.h"
#include "denoiser/kernels.h"
#include "framework/ref.h"
#include "framework/thread_pool.h"
#include "io/byte_io.h"
#include "io/y4m.h"
#include "pipeline/fields.h"
#include "pipeline/scene_clip.h"

using namespace Quillix::Cli;
using namespace Quillix::Pipeline;
using namespace Quillix::Analysis;
using Filtering::Frame16;
using Filtering::Frame8;
using Filtering::Plane16;
using Filtering::Plane8;
using Filtering::Quillix::Filters::Spatial::TemporalAverager;

namespace {

// Aborting makes the fuzzer report a broken rule as a crash and keep the input. Unlike assert,
// this still works in builds that define NDEBUG.
void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The frames read, as a clip of either depth.
class FramesClip : public Filtering::Clip {
public:
    // Keeps a reference to the vector rather than a copy, so the vector must outlive the clip and
    // must not grow while the clip is in use. The format and frame count are copied into the base
    // class fields that users of a clip read.
    FramesClip(const Y4mFormat& format, const std::vector<Y4mFrame>& frames) : frames(frames) {
        width = format.width;
        height = format.height;
        colorspace = format.colorspace;
        bitDepth = format.bitDepth;
        frameCount = static_cast<int32_t>(frames.size());
    }
    // Returns the same view as getFrame, not a private copy, so a write through it would change
    // the frames that the other checks compare against.
    Frame8 getWritableFrame(int n) override { return getFrame(n); }
    Frame8 getFrame(int n) override {
        return frames[static_cast<std::size_t>(clampFrameNumber(n))].framework();
    }
    Frame16 getFrame16(int n) override {
        return frames[static_cast<std::size_t>(clampFrameNumber(n))].framework16();
    }
    // Nothing to do: the frames belong to the caller's vector, not to this clip.
    void releaseFrames() override {}

private:
    const std::vector<Y4mFrame>& frames;
};

// Compares where the planes lie in memory, not what they hold. Two views match when pointers,
// pitches and sizes agree, so a clip that served a copy with identical samples would fail, as
// would one that served a different frame with the same picture.
template <typename Sample>
bool sameView(const Filtering::Frame<Sample>& a, const Filtering::Frame<Sample>& b) {
    if (a.planeCount() != b.planeCount()) {
        return false;
    }
    for (int k = 0; k < a.planeCount(); ++k) {
        const Filtering::Plane<Sample>& p = a.planes[k];
        const Filtering::Plane<Sample>& q = b.planes[k];
        if (p.data != q.data || p.pitch != q.pitch || p.width != q.width || p.height != q.height) {
            return false;
        }
    }
    return true;
}

template <typename Sample>
bool sameSamples(const Filtering::Frame<Sample>& a, const Filtering::Frame<Sample>& b) {
    for (int k = 0; k < a.planeCount(); ++k) {
        for (int32_t y = 0; y < a.planes[k].height; ++y) {
            if (!std::equal(a.planes[k].row(y), a.planes[k].row(y) + a.planes[k].width, b.planes[k].row(y))) {
                return false;
            }
        }
    }
    return true;
}

// Lets the templates below ask for a frame by sample type. There is no general definition, just
// the two specialisations for 8-bit and 16-bit samples, so another type fails to link.
template <typename Sample>
Filtering::Frame<Sample> frameOf(const Y4mFrame& frame);
template <>
Frame8 frameOf<uint8_t>(const Y4mFrame& frame) {
    return frame.framework();
}
template <>
Frame16 frameOf<uint16_t>(const Y4mFrame& frame) {
    return frame.framework16();
}

// Each field's planes have the sizes of the field clip's format and are the frame's rows of that parity
// (rows that neither covers keep the source, as the tool copies it first); the field clips serve the same
// views.
template <typename Sample>
void checkFields(const Y4mFormat& format, const std::vector<Y4mFrame>& frames) {
    const Filtering::Ref<Filtering::Clip> clip(new FramesClip(format, frames));
    for (std::size_t n = 0; n < frames.size(); ++n) {
        const Filtering::Frame<Sample> source = frameOf<Sample>(frames[n]);
        for (int parity = 0; parity < 2; ++parity) {
            FieldClip fields(clip, parity);
            const Filtering::Frame<Sample> field = fieldView(source, parity, format.height);
            // The choice has to be made at compile time: getFrame returns an 8-bit frame and
            // getFrame16 a 16-bit one, and sameView accepts just two frames of the same sample
            // type, so the branch not taken would not compile.
            if constexpr (sizeof(Sample) == 1) {
                check(sameView(fields.getFrame(static_cast<int>(n)), field));
            } else {
                check(sameView(fields.getFrame16(static_cast<int>(n)), field));
            }
            for (int k = 0; k < field.planeCount(); ++k) {
                const Filtering::Plane<Sample>& rows = field.planes[k];
                const Filtering::Plane<Sample>& whole = source.planes[k];
                check(rows.width == Filtering::planeWidth(fields.colorspace, k, fields.width));
                check(rows.height == Filtering::planeHeight(fields.colorspace, k, fields.height));
                // The field's last row must still lie inside the frame, checked before the loop
                // below forms row addresses. For a plane of 5 rows and parity 1, two field rows
                // map to frame rows 1 and 3; a third would need row 2 * 2 + 1 = 5, which does not
                // exist.
                check(rows.height == 0 || 2 * (rows.height - 1) + parity < whole.height);
                for (int32_t y = 0; y < rows.height; ++y) {
                    // Row addresses are compared, so the field has to be a view into the frame
                    // with the pitch doubled, not a copy.
                    check(rows.row(y) == whole.row(2 * y + parity));
                }
            }
        }
    }
}

// The scene clip serves source frame v - offset held into [first, last].
template <typename Sample>
void checkSceneClip(const Y4mFormat& format, const std::vector<Y4mFrame>& frames, int64_t first, int64_t last,
                    int64_t offset) {
    const Filtering::Ref<Filtering::Clip> clip(new FramesClip(format, frames));
    SceneClip scenes(clip);
    scenes.setScene(first, last, offset);
    // Runs two frames past either end of the scene to see the clip hold its first and last frame.
    // With first 3, last 5 and offset 1, v goes from 2 to 8 and the expected source frames are 3,
    // 3, 3, 4, 5, 5, 5. For a scene at the start of the clip v begins below zero.
    for (int64_t v = first + offset - 2; v <= last + offset + 2; ++v) {
        const int expected = static_cast<int>(std::clamp(v - offset, first, last));
        if constexpr (sizeof(Sample) == 1) {
            check(sameView(scenes.getFrame(static_cast<int>(v)), clip->getFrame(expected)));
        } else {
            check(sameView(scenes.getFrame16(static_cast<int>(v)), clip->getFrame16(expected)));
        }
    }
}

// Averages every frame as the tool does (neighbours within radius and within the frame's scene) and
// returns the results one after another.
template <typename Sample>
std::vector<Sample> averageAll(const Y4mFormat& format, const std::vector<Y4mFrame>& frames,
                               const SceneCutDetector& scenes, int32_t radius, int32_t threshold, bool local,
                               Filtering::Quillix::CpuLevel level, Filtering::ThreadPool* pool) {
    const Filtering::Frame<Sample> like = frameOf<Sample>(frames.front());
    TemporalAverager averager(format.colorspace, like.planes[0].width, like.planes[0].height, radius,
                              threshold, format.bitDepth);
    averager.setCpuLimit(level);
    averager.setThreadPool(pool);
    if (local) {
        averager.enableLocalThresholds();
    }
    // One output frame serves all the averages; each result is appended to the vector before the
    // next call overwrites it.
    Y4mFrame output(format);
    std::vector<Sample> results;
    const int64_t count = static_cast<int64_t>(frames.size());
    const auto average = [&](int64_t n) {
        // The window starts at the latest of three limits: radius frames back, the clip's first
        // frame and the start of n's scene. Its end is cut short at the first scene cut at or
        // after n. With n 4, radius 3, ten frames and a cut after frame 5, the window is frames 1
        // to 5 instead of 1 to 7, provided the scene starts at or before 1.
        int64_t first = std::max<int64_t>({n - radius, 0, scenes.sceneStart(n)});
        int64_t last = std::min(n + radius, count - 1);
        for (int64_t m = n; m < last; ++m) {
            if (scenes.cutAfter(m)) {
                last = m;
                break;
            }
        }
        const Filtering::Frame<Sample> frame = frameOf<Sample>(frames[static_cast<std::size_t>(n)]);
        const Filtering::Frame<Sample> result = frameOf<Sample>(output);
        // Set anew for each n before averaging, so that the luma belongs to the frame being
        // averaged.
        averager.setSourceLuma(frame.planes[0]);
        averager.average(n, first, last, result);
        for (int k = 0; k < result.planeCount(); ++k) {
            for (int32_t y = 0; y < result.planes[k].height; ++y) {
                // Takes just the visible width of each row. Bytes between the width and the pitch
                // are no part of the picture and must not decide the later comparison.
                results.insert(results.end(), result.planes[k].row(y),
                               result.planes[k].row(y) + result.planes[k].width);
            }
        }
    };
    // Averaging trails loading by radius frames, because frame n needs its neighbours up to n +
    // radius in their slots first. With five frames and radius 2, loading frames 2, 3 and 4
    // triggers the averages of 0, 1 and 2.
    for (int64_t m = 0; m < count; ++m) {
        if constexpr (sizeof(Sample) == 1) {
            copySamples(frames[static_cast<std::size_t>(m)].framework(), averager.frameSlot(m));
        } else {
            copySamples(frames[static_cast<std::size_t>(m)].framework16(), averager.deepFrameSlot(m));
        }
        if (m >= radius) {
            average(m - radius);
        }
    }
    // The last radius frames have no later frame to trigger them, so they are averaged once
    // loading is done: 3 and 4 in the example above. A clip shorter than the radius is averaged
    // wholly here, which is why the start is held at 0. Results thus stay in frame order.
    for (int64_t n = std::max<int64_t>(count - radius, 0); n < count; ++n) {
        average(n);
    }
    return results;
}

template <typename Sample>
void runFramePath(const Y4mFormat& format, const std::vector<Y4mFrame>& frames, FuzzedDataProvider& data) {
    // The order of these draws is part of the input format: moving one changes what saved inputs
    // mean. When the bytes have run out, each draw gives the low end of its range, so radius is 1,
    // threshold -10 and local false.
    const int32_t radius = data.ConsumeIntegralInRange<int32_t>(1, 4);
    // Edge values and very large thresholds that the plain range of -10 to 3000 would rarely or
    // never reach.
    const int32_t thresholds[] = {0, 1, 40, 400, 5000, 1 << 20, INT32_MAX};
    const int32_t threshold = data.ConsumeBool() ? data.PickValueInArray(thresholds)
                                                 : data.ConsumeIntegralInRange<int32_t>(-10, 3000);
    const bool local = data.ConsumeBool();
    const int64_t sceneOffset = data.ConsumeIntegralInRange<int64_t>(0, 1);
    const auto level = static_cast<Filtering::Quillix::CpuLevel>(data.ConsumeIntegralInRange(1, 3));

    // Scene cuts on the 8-bit luma, deeper luma narrowed as the tool does.
    const Filtering::Frame<Sample> like = frameOf<Sample>(frames.front());
    const int32_t lumaWidth = like.planes[0].width;
    const int32_t lumaHeight = like.planes[0].height;
    // Every boundary stays answerable.
    SceneCutDetector scenes(lumaWidth, lumaHeight, static_cast<int32_t>(frames.size()));
    // One buffer for all deep frames, packed with a pitch equal to the width. Each frame
    // overwrites the one before, so a plane passed to addFrame shows its own frame just until the
    // next is narrowed.
    std::vector<uint8_t> narrowed(static_cast<std::size_t>(lumaWidth) * static_cast<std::size_t>(lumaHeight));
    for (const Y4mFrame& frame : frames) {
        if constexpr (sizeof(Sample) == 1) {
            scenes.addFrame(frame.framework().planes[0]);
        } else {
            const Plane16& luma = frame.framework16().planes[0];
            Filtering::Quillix::Filters::Spatial::kernelTable().narrowHighDepthPlane(
                luma.data, luma.pitch, narrowed.data(), luma.width, luma.width, luma.height,
                frame.bitDepth());
            scenes.addFrame(Plane8(narrowed.data(), luma.width, luma.width, luma.height));
        }
        // Decisions may lag behind the frames added but must not run ahead of them. finish is
        // called before the queries below for that reason.
        check(scenes.decided() <= scenes.framesAdded());
    }
    scenes.finish();
    const int64_t count = static_cast<int64_t>(frames.size());
    int64_t cuts = 0;
    // Checks that the detector's three answers tell the same story. For five frames with a cut
    // after frame 1, sceneStart gives 0, 0, 2, 2, 2 and sceneIndex 0, 0, 1, 1, 1. Frame 0 has no
    // boundary before it, so cutAfter is not asked there.
    for (int64_t n = 0; n < count; ++n) {
        const int64_t start = scenes.sceneStart(n);
        check(start >= 0 && start <= n);
        if (n > 0) {
            cuts += scenes.cutAfter(n - 1) ? 1 : 0;
            check(scenes.cutAfter(n - 1) == (start == n));
        }
        check(scenes.sceneIndex(n) == cuts);
        // Finds the scene's last frame by searching forward for the next cut; without one the
        // scene runs to the end of the clip.
        const int64_t last = [&] {
            for (int64_t m = n; m < count - 1; ++m) {
                if (scenes.cutAfter(m)) {
                    return m;
                }
            }
            return count - 1;
        }();
        checkSceneClip<Sample>(format, frames, start, last, sceneOffset);
    }

    checkFields<Sample>(format, frames);

    // Static, so the worker threads are started once and reused for later inputs.
    static Filtering::ThreadPool pool(3);
    const std::vector<Sample> portable = averageAll<Sample>(format, frames, scenes, radius, threshold, local,
                                                            Filtering::Quillix::CpuLevel::None, nullptr);
    const std::vector<Sample> best =
        averageAll<Sample>(format, frames, scenes, radius, threshold, local, level, &pool);
    // Compares lengths as well as samples, over all frames and planes at once.
    check(portable == best);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    static const char* const chroma[] = {"420jpeg", "422",    "444",   "mono",  "420p10",
                                         "422p12",  "444p16", "mono9", "420p14"};
    const char* const c = data.PickValueInArray(chroma);
    const int32_t width = data.ConsumeIntegralInRange<int32_t>(1, 80);
    const int32_t height = data.ConsumeIntegralInRange<int32_t>(1, 56);
    const int frameCount = data.ConsumeIntegralInRange(1, 10);
    const std::string header =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1 C" + c + "\n";
    Y4mFormat format;
    // The parser gets the line without its newline, while the stream below keeps it. A combination
    // that the parser refuses ends the run quietly, since refusal is a valid outcome.
    try {
        format = parseY4mHeader(header.substr(0, header.size() - 1));
    } catch (const Y4mError&) {
        return 0;
    }
    // Samples from the input's bytes, repeated when it runs short, so that the fuzzer steers the pictures.
    const std::vector<uint8_t> pattern =
        data.ConsumeBytes<uint8_t>(data.ConsumeIntegralInRange<std::size_t>(1, 4096));
    // The fill loop reads pattern[next] before testing for the end, so it needs at least one byte.
    if (pattern.empty()) {
        return 0;
    }
    std::string stream = header;
    const std::size_t frameBytes = format.frameBytes();
    std::size_t next = 0;
    for (int n = 0; n < frameCount; ++n) {
        stream += "FRAME\n";
        // Taken after the marker is appended, so the samples follow it instead of overwriting it.
        const std::size_t start = stream.size();
        stream.resize(start + frameBytes);
        for (std::size_t i = 0; i < frameBytes; ++i) {
            stream[start + i] = static_cast<char>(pattern[next]);
            // The position carries on from one frame to the next. With a pattern of 3 bytes and
            // frames of 4, the second frame starts at pattern byte 1, so the pictures differ; when
            // the pattern length divides the frame size, all frames are identical.
            next = next + 1 == pattern.size() ? 0 : next + 1;
        }
    }
    // The source is given a pointer into stream, which must therefore stay alive and unchanged
    // until the last frame is read.
    MemorySource source(reinterpret_cast<const uint8_t*>(stream.data()), stream.size());
    Y4mReader reader(source);
    const Y4mFormat& read = reader.readHeader();
    std::vector<Y4mFrame> frames;
    frames.reserve(static_cast<std::size_t>(frameCount));
    for (int n = 0; n < frameCount; ++n) {
        Y4mFrame& frame = frames.emplace_back(read);
        // The stream was built with exactly this many complete frames, so anything but a frame is
        // a failure of the reader.
        check(reader.readFrame(frame) == Y4mReader::Status::Frame);
    }
    if (read.bitDepth > 8) {
        runFramePath<uint16_t>(read, frames, data);
    } else {
        runFramePath<uint8_t>(read, frames, data);
    }
    return 0;
}
