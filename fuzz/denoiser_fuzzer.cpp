// Differential fuzzing of the denoiser: arbitrary settings (steps, thresholds, centre weights, formulas,
// NaN and infinities included) and arbitrary small clips of every colorspace, denoised once with the
// portable kernels on one thread and once with the best instruction set this processor has, on one
// thread or on three.
// The two must agree sample for sample, and neither may read or write outside its memory (the sanitizers
// watch).
#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
    FuzzedDataProvider data(bytes, size);
    const Colorspace c = data.PickValueInArray(colorspaces);
    const int32_t width = data.ConsumeIntegralInRange(1, 72);
    const int32_t height = data.ConsumeIntegralInRange(1, 40);
    const int frameCount = data.ConsumeIntegralInRange(1, 4);
    const bool useThreads = data.ConsumeBool();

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
    for (const char* name : {"tstep", "sstep", "edge", "motion", "edgeu", "motionv"}) {
        if (data.ConsumeBool()) {
            set(name, Value(number(data)));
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

    std::vector<FrameBuffer> frames;
    frames.reserve(static_cast<std::size_t>(frameCount));
    uint32_t state = data.ConsumeIntegral<uint32_t>();
    const int style = data.ConsumeIntegralInRange(0, 2);
    for (int n = 0; n < frameCount; ++n) {
        frames.emplace_back(c, width, height);
        const Filtering::Frame8 frame = frames.back().frame();
        for (int k = 0; k < Filtering::planeCount(c); ++k) {
            const Filtering::Plane8& plane = frame.planes[k];
            for (int32_t y = 0; y < plane.height; ++y) {
                for (int32_t x = 0; x < plane.width; ++x) {
                    state = state * 1664525u + 1013904223u;
                    const uint8_t noise = static_cast<uint8_t>(state >> 24);
                    // Random, extreme (0 and 255 only) or a moving gradient with a little noise.
                    plane.row(y)[x] = style == 0 ? noise
                                      : style == 1
                                          ? static_cast<uint8_t>(noise & 0x80 ? 255 : 0)
                                          : static_cast<uint8_t>(x * 5 + y * 3 + n * 7 + (noise & 7));
                }
            }
        }
    }
    Filtering::Ref<Filtering::MemoryClip> clip(new Filtering::MemoryClip(std::move(frames)));

    Filtering::Parameters parameters;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        Filtering::Parameter entry = signature.parameters.at(i);
        if (entry.name.empty()) {
            entry.value = Value(Filtering::Ref<Filtering::Clip>(clip.get()));
        } else if (given[static_cast<std::size_t>(i)].defined) {
            entry.value = given[static_cast<std::size_t>(i)];
        } else {
            entry.value.defined = false;
        }
        parameters.add(entry);
    }
    Filter filter(parameters);
    if (!filter.error.empty()) {
        return 0;
    }
    // Each sequence starts with a rebuild (frame 0 never follows the last frame of the one before), so
    // both levels see the same requests from the same state.
    filter.setCpuLimit(Filtering::Quillix::CpuLevel::None);
    const std::vector<FrameBuffer> portable = Filtering::Quillix::Filters::runInOrder(filter);
    // The best kernels also run on threads: bands and motion wavefronts must not change a sample either.
    static Filtering::ThreadPool pool(3);
    filter.setCpuLimit(Filtering::Quillix::highestCpuLevel);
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
