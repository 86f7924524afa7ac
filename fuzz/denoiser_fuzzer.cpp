// Differential fuzzing of the denoiser: arbitrary settings (steps, centre weights, formulas, thresholds
// on a fine grid or special, NaN and infinities included) and arbitrary small clips of every colorspace,
// denoised once with the portable kernels on one thread and once with SSE4.1, AVX2 or the best instruction
// set this processor has (the input chooses the cap), on one thread or on three. The two must agree sample
// for sample, and neither may read or write outside its memory (the sanitizers watch). A quarter of the clips
// have 9 to 16 bits per sample, out-of-range samples included.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <deque>
#include <limits>
#include <string>
#include <vector>

#include "denoiser/conduction_tables.h"
#include "denoiser/cpu.h"
#include "denoiser/spatial_filter.h"
#include "framework/frame_buffer.h"
#include "framework/memory_clip.h"
#include "framework/parameters.h"
#include "framework/thread_pool.h"
#include "support/run.h"

namespace {

using Filtering::Colorspace;
using Filtering::FrameBuffer;
using Filtering::Value;
using Filtering::Quillix::Filters::Spatial::ConductionTableCache;
using Filtering::Quillix::Filters::Spatial::Filter;

const Colorspace colorspaces[] = {Colorspace::YV12, Colorspace::I420, Colorspace::YUY2,
                                  Colorspace::YV16, Colorspace::YV24, Colorspace::Gray};

// Formulas from a small vocabulary, so that many of them are valid and reach the tables.
std::string formula(FuzzedDataProvider& data, const char* variable) {
    static const char* const words[] = {"x",   "0",   "1",   "2",    "0.5", "128", "-3",  "1e9",
                                        "+",   "-",   "*",   "/",    "^",   "%",   "abs", "exp",
                                        "log", "min", "max", "clip", "?",   "<",   "==",  "round"};
    std::string text;
    const int count = data.ConsumeIntegralInRange(0, 12);
    for (int i = 0; i < count; ++i) {
        const int pick = data.ConsumeIntegralInRange(0, static_cast<int>(sizeof words / sizeof *words));
        text += pick == static_cast<int>(sizeof words / sizeof *words) ? variable : words[pick];
        text += ' ';
    }
    return text;
}

// Thresholds on a grid of 1/16 of a level, or a special value: a mutated threshold often meets a table
// built before (an arbitrary float built a new one nearly every time, which took most of the run), and
// the grid and the specials reach every kind of table an arbitrary float reaches, and more (NaN and
// infinities, which ConsumeFloatingPoint never gives).
float threshold(FuzzedDataProvider& data) {
    static const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                                     std::numeric_limits<float>::infinity(),
                                     -std::numeric_limits<float>::infinity(),
                                     -0.0f,
                                     0.0f,
                                     std::numeric_limits<float>::max(),
                                     std::numeric_limits<float>::lowest(),
                                     std::numeric_limits<float>::min(),
                                     std::numeric_limits<float>::denorm_min(),
                                     1e-30f,
                                     1e30f,
                                     -1e9f};
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return data.PickValueInArray(specials);
        case 1:
            return static_cast<float>(data.ConsumeIntegralInRange(-64, 64)) / 16.0f;
        default:
            return static_cast<float>(data.ConsumeIntegralInRange(0, 640)) / 16.0f;
    }
}

// Steps build no table: any float.
float number(FuzzedDataProvider& data) {
    switch (data.ConsumeIntegralInRange(0, 3)) {
        case 0:
            return data.ConsumeFloatingPoint<float>();
        case 1:
            return data.ConsumeFloatingPointInRange(-4.0f, 4.0f);
        default:
            return data.ConsumeFloatingPointInRange(0.0f, 40.0f);
    }
}

// Frames of 9 to 16 bits per sample in memory, planes at the framework's sizes.
class DeepClip : public Filtering::Clip {
public:
    DeepClip(Colorspace c, int32_t w, int32_t h, int32_t depth) {
        width = w;
        height = h;
        colorspace = c;
        bitDepth = depth;
        frameCount = 0;
    }
    // Appends a frame and returns its planes to fill.
    Filtering::Frame16 addFrame() {
        std::vector<uint16_t>& samples = storage.emplace_back();
        std::size_t total = 0;
        for (int k = 0; k < Filtering::planeCount(colorspace); ++k) {
            total += static_cast<std::size_t>(Filtering::planeWidth(colorspace, k, width)) *
                     static_cast<std::size_t>(Filtering::planeHeight(colorspace, k, height));
        }
        samples.resize(total);
        Filtering::Plane16 planes[3];
        std::size_t offset = 0;
        for (int k = 0; k < Filtering::planeCount(colorspace); ++k) {
            const int32_t w = Filtering::planeWidth(colorspace, k, width);
            const int32_t h = Filtering::planeHeight(colorspace, k, height);
            planes[k] = Filtering::Plane16(samples.data() + offset, w, w, h);
            offset += static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
        }
        views.emplace_back(colorspace, planes);
        frameCount = static_cast<int32_t>(views.size());
        return views.back();
    }
    Filtering::Frame8 getWritableFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame8 getFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame16 getFrame16(int n) override {
        return views.at(static_cast<std::size_t>(clampFrameNumber(n)));
    }
    void releaseFrames() override {}

private:
    std::deque<std::vector<uint16_t>> storage;
    std::vector<Filtering::Frame16> views;
};

// Random samples (any 16-bit value in a deep clip, beyond its depth too), the extremes 0 and top only, or
// a moving gradient with a little noise. The harness's own loop: not instrumented for coverage.
template <typename Sample>
__attribute__((no_sanitize("coverage"))) void fillPlane(const Filtering::Plane<Sample>& plane,
                                                        uint32_t& state, int style, int n, int32_t top) {
    constexpr int bits = 8 * static_cast<int>(sizeof(Sample));
    for (int32_t y = 0; y < plane.height; ++y) {
        for (int32_t x = 0; x < plane.width; ++x) {
            state = state * 1664525u + 1013904223u;
            const uint32_t noise = state >> (32 - bits);
            const uint32_t value = style == 0   ? noise
                                   : style == 1 ? (noise >> (bits - 1) != 0 ? top : 0)
                                                : (x * 5 + y * 3 + n * 7 + (noise & 7)) % (top + 1);
            plane.row(y)[x] = static_cast<Sample>(value);
        }
    }
}

// Every frame of a deep clip, requested in order, at the given level and pool.
std::vector<std::vector<uint16_t>> runDeep(Filter& filter, Colorspace c, int32_t width, int32_t height,
                                           int frameCount) {
    DeepClip outputs(c, width, height, 16);
    std::vector<std::vector<uint16_t>> result;
    for (int n = 0; n < frameCount; ++n) {
        const Filtering::Frame16 output = outputs.addFrame();
        filter.process(n, output);
    }
    for (int n = 0; n < frameCount; ++n) {
        const Filtering::Frame16 frame = outputs.getFrame16(n);
        std::vector<uint16_t>& samples = result.emplace_back();
        for (int k = 0; k < frame.planeCount(); ++k) {
            for (int32_t y = 0; y < frame.planes[k].height; ++y) {
                samples.insert(samples.end(), frame.planes[k].row(y),
                               frame.planes[k].row(y) + frame.planes[k].width);
            }
        }
    }
    return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const Colorspace c = data.PickValueInArray(colorspaces);
    // Up to three columns and two rows of motion blocks and a partial one (the search's candidates on
    // every side), two row bands in 4:2:0 chroma, whole vectors and a tail on every rung; three frames
    // slide the window twice. Denoised twice, larger clips took most of an input's time.
    const int32_t width = data.ConsumeIntegralInRange(1, 56);
    const int32_t height = data.ConsumeIntegralInRange(1, 40);
    const int frameCount = data.ConsumeIntegralInRange(1, 3);
    const bool useThreads = data.ConsumeBool();
    const int32_t depth = data.ConsumeIntegralInRange(0, 3) == 0 ? data.ConsumeIntegralInRange(9, 16) : 8;

    const Filtering::Signature signature = Filter::signature();
    std::vector<Value> given(static_cast<std::size_t>(signature.parameters.count()));
    const auto set = [&](const char* name, Value v) {
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            if (signature.parameters.at(i).name == name) {
                given[static_cast<std::size_t>(i)] = std::move(v);
            }
        }
    };
    set("iterations", Value(data.ConsumeIntegralInRange<int32_t>(0, 3)));
    const int32_t centres[] = {1, 2, 4, 100, 500, 501, 1 << 20, INT32_MAX};
    set("center",
        Value(data.ConsumeBool() ? data.PickValueInArray(centres) : data.ConsumeIntegral<int32_t>()));
    for (const char* name : {"tstep", "sstep"}) {
        if (data.ConsumeBool()) {
            set(name, Value(number(data)));
        }
    }
    for (const char* name : {"edge", "motion", "edgeu", "motionv"}) {
        if (data.ConsumeBool()) {
            set(name, Value(threshold(data)));
        }
    }
    for (const char* name : {"fedge", "fedgev"}) {
        if (data.ConsumeBool()) {
            set(name, Value(formula(data, "edge")));
        }
    }
    for (const char* name : {"fmotion", "fmotiony"}) {
        if (data.ConsumeBool()) {
            set(name, Value(formula(data, "motion")));
        }
    }

    uint32_t state = data.ConsumeIntegral<uint32_t>();
    const int style = data.ConsumeIntegralInRange(0, 2);
    // Every rung, not only the best one: each has kernels of its own.
    const auto level = static_cast<Filtering::Quillix::CpuLevel>(data.ConsumeIntegralInRange(1, 3));
    const auto parametersFor = [&](const Filtering::Ref<Filtering::Clip>& source) {
        Filtering::Parameters list;
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            Filtering::Parameter entry = signature.parameters.at(i);
            if (entry.name.empty()) {
                entry.value = Value(source);
            } else if (given[static_cast<std::size_t>(i)].defined) {
                entry.value = given[static_cast<std::size_t>(i)];
            } else {
                entry.value.defined = false;
            }
            list.add(entry);
        }
        return list;
    };
    static Filtering::ThreadPool pool(3);
    // Inputs that differ in their clip only, or in one plane's settings, share most tables: building six
    // tables of 65536 formula values took most of an input's time.
    // 512 tables take 128 MiB, room for those of a few hundred corpus entries.
    static ConductionTableCache tables(512);
    if (depth > 8) {
        Filtering::Ref<DeepClip> deep(new DeepClip(c, width, height, depth));
        const int32_t top = (1 << depth) - 1;
        for (int n = 0; n < frameCount; ++n) {
            const Filtering::Frame16 frame = deep->addFrame();
            for (int k = 0; k < frame.planeCount(); ++k) {
                fillPlane(frame.planes[k], state, style, n, top);
            }
        }
        Filter filter(parametersFor(Filtering::Ref<Filtering::Clip>(deep.get())), &tables);
        if (!filter.error.empty()) {
            return 0;
        }
        filter.setCpuLimit(Filtering::Quillix::CpuLevel::None);
        const auto portable = runDeep(filter, c, width, height, frameCount);
        filter.setCpuLimit(level);
        if (useThreads) {
            filter.setThreadPool(&pool);
        }
        // Frame 0 never follows the last frame, so the second sequence starts with a rebuild too.
        if (runDeep(filter, c, width, height, frameCount) != portable) {
            std::abort();
        }
        return 0;
    }

    std::vector<FrameBuffer> frames;
    frames.reserve(static_cast<std::size_t>(frameCount));
    for (int n = 0; n < frameCount; ++n) {
        frames.emplace_back(c, width, height);
        const Filtering::Frame8 frame = frames.back().frame();
        for (int k = 0; k < Filtering::planeCount(c); ++k) {
            const Filtering::Plane8& plane = frame.planes[k];
            fillPlane(plane, state, style, n, 255);
        }
    }
    Filtering::Ref<Filtering::MemoryClip> clip(new Filtering::MemoryClip(std::move(frames)));

    Filter filter(parametersFor(Filtering::Ref<Filtering::Clip>(clip.get())), &tables);
    if (!filter.error.empty()) {
        return 0;
    }
    // Each sequence starts with a rebuild (frame 0 never follows the last frame of the one before), so
    // both levels see the same requests from the same state.
    filter.setCpuLimit(Filtering::Quillix::CpuLevel::None);
    const std::vector<FrameBuffer> portable = Filtering::Quillix::Filters::runInOrder(filter);
    // The best kernels also run on threads: bands and motion wavefronts must not change a sample either.
    filter.setCpuLimit(level);
    if (useThreads) {
        filter.setThreadPool(&pool);
    }
    const std::vector<FrameBuffer> best = Filtering::Quillix::Filters::runInOrder(filter);
    for (std::size_t i = 0; i < portable.size(); ++i) {
        if (!samplesEqual(portable[i], best[i])) {
            std::abort();
        }
    }
    return 0;
}
