// Frames per second of the whole denoiser (import, motion, diffusion, export) with default arguments.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <thread>
#include <vector>

#include "denoiser/cpu.h"
#include "denoiser/spatial_filter.h"
#include "framework/clip.h"
#include "framework/frame_buffer.h"
#include "framework/parameters.h"
#include "framework/thread_pool.h"

namespace {

using Filtering::Colorspace;
using Filtering::FrameBuffer;

// An endless clip that cycles through a few frames of noisy moving texture, so that sequential
// requests never reach an end (where the last frame would repeat and motion would vanish).
class CyclingClip : public Filtering::Clip {
public:
    // Renders all frames up front, so a request during timing costs only a look-up. The frame
    // count is the largest int32_t, which keeps growing frame numbers from being clamped to a last
    // frame.
    CyclingClip(Colorspace c, int32_t w, int32_t h, int cycle) {
        width = w;
        height = h;
        colorspace = c;
        frameCount = std::numeric_limits<int32_t>::max();
        // The generator starts from a fixed value and carries on from plane to plane and frame to
        // frame, so runs repeat exactly while each frame gets different noise.
        uint32_t state = 12345;
        for (int n = 0; n < cycle; ++n) {
            frames.push_back(std::make_unique<FrameBuffer>(c, w, h));
            FrameBuffer& frame = *frames.back();
            for (int k = 0; k < Filtering::planeCount(c); ++k) {
                const Filtering::Plane8 plane = frame.frame().planes[k];
                const int32_t dx = Filtering::widthDivisor(c, k);
                const int32_t dy = Filtering::heightDivisor(c, k);
                for (int32_t y = 0; y < plane.height; ++y) {
                    for (int32_t x = 0; x < plane.width; ++x) {
                        // Chroma positions are scaled up to luma positions, so the texture lines
                        // up across planes: with a divisor of 2, chroma column 10 is luma column
                        // 20. Each frame moves the texture 3 luma samples right and 2 down. With
                        // 16 frames, the step from the last back to the first jumps by 45 and 30
                        // the other way.
                        const double u = x * dx - 3 * n;
                        const double v = y * dy - 2 * n;
                        // Unsigned arithmetic wraps modulo 2^32, as this generator needs. Only the
                        // top eight bits are used, since the low bits of such a sequence repeat
                        // after short periods; they give noise from -8 to just under 8.
                        state = state * 1664525u + 1013904223u;
                        const double noise = static_cast<double>(state >> 24) / 16.0 - 8.0;
                        const double value = 128.0 + 60.0 * std::sin(u * 0.05) * std::cos(v * 0.07) + noise;
                        // The values lie between about 60 and 196, so the clamp matters only if
                        // the amplitudes are raised. It keeps the conversion to uint8_t within
                        // range.
                        plane.row(y)[x] = static_cast<uint8_t>(value < 0.0     ? 0.0
                                                               : value > 255.0 ? 255.0
                                                                               : value);
                    }
                }
            }
        }
    }
    // Hands out the stored frame itself and not a copy, so anything written to it stays in the
    // cycle.
    Filtering::Frame8 getWritableFrame(int n) override { return getFrame(n); }
    Filtering::Frame8 getFrame(int n) override {
        const int m = clampFrameNumber(n);
        // With 16 frames, request 35 returns frame 3.
        return frames[static_cast<std::size_t>(m) % frames.size()]->frame();
    }
    // The frames belong to the clip for its whole life, so there is nothing to give back.
    void releaseFrames() override {}

private:
    std::vector<std::unique_ptr<FrameBuffer>> frames;
};

// The same pictures at 10 bits: each 8-bit sample times 4 plus low bits of its own.
class DeepCyclingClip : public Filtering::Clip {
public:
    // The 8-bit clip is complete before this body runs, and its frames are the source of the
    // widened ones.
    DeepCyclingClip(Colorspace c, int32_t w, int32_t h, int cycle) : eightBit(c, w, h, cycle) {
        width = w;
        height = h;
        colorspace = c;
        bitDepth = 10;
        frameCount = std::numeric_limits<int32_t>::max();
        for (int n = 0; n < cycle; ++n) {
            const Filtering::Frame8 source = eightBit.getFrame(n);
            std::vector<uint16_t>& samples = frames.emplace_back();
            Filtering::Plane16 planes[3];
            // Offsets are kept instead of pointers because each resize may move the samples. The
            // pointers are taken in the second loop, when the vector has its final size. For a
            // 720x576 YV12 frame the offsets are 0, 414720 and 518400.
            std::size_t offsets[3] = {};
            for (int k = 0; k < Filtering::planeCount(c); ++k) {
                offsets[k] = samples.size();
                samples.resize(samples.size() + static_cast<std::size_t>(source.planes[k].width) *
                                                    static_cast<std::size_t>(source.planes[k].height));
            }
            for (int k = 0; k < Filtering::planeCount(c); ++k) {
                const Filtering::Plane8& from = source.planes[k];
                planes[k] =
                    Filtering::Plane16(samples.data() + offsets[k], from.width, from.width, from.height);
                for (int32_t y = 0; y < from.height; ++y) {
                    for (int32_t x = 0; x < from.width; ++x) {
                        // The result is at most 255 * 4 + 3 = 1023. A sample of 100 at x = 3, y =
                        // 2 in frame 1 becomes 402. Including n makes the low bits change from
                        // frame to frame.
                        planes[k].row(y)[x] = static_cast<uint16_t>(from.row(y)[x] * 4 + (x + y + n) % 4);
                    }
                }
            }
            views.emplace_back(c, planes);
        }
    }
    // The 8-bit calls return empty frames: this clip delivers its pictures through getFrame16
    // only.
    Filtering::Frame8 getWritableFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame8 getFrame(int) override { return Filtering::Frame8(); }
    Filtering::Frame16 getFrame16(int n) override {
        return views[static_cast<std::size_t>(clampFrameNumber(n)) % views.size()];
    }
    void releaseFrames() override {}

private:
    CyclingClip eightBit;
    std::vector<std::vector<uint16_t>> frames;
    // These views point into the vectors of frames. Growing the outer vector moves the inner ones
    // without moving their samples, so earlier views stay valid, but an inner vector must not be
    // resized once its view exists.
    std::vector<Filtering::Frame16> views;
};

// The script call with only the clip: every other argument at its default, not given.
Filtering::Parameters defaultParameters(Filtering::Clip* clip) {
    // Walks the filter's own signature, so parameters added to it later are picked up here without
    // a change. The entry without a name receives the clip, and the others are marked as not
    // given.
    const Filtering::Signature signature = Filtering::Quillix::Filters::Spatial::Filter::signature();
    Filtering::Parameters parameters;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        Filtering::Parameter entry = signature.parameters.at(i);
        if (entry.name.empty()) {
            entry.value = Filtering::Value(clip);
        } else {
            entry.value.defined = false;
        }
        parameters.add(entry);
    }
    return parameters;
}

void runPipeline(benchmark::State& state, bool sequential) {
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    // The reference keeps the clip alive for the whole run, and since it is declared before the
    // filter it is also destroyed after it.
    Filtering::Ref<Filtering::Clip> clip(new CyclingClip(Colorspace::YV12, width, height, 16));
    Filtering::Quillix::Filters::Spatial::Filter filter(defaultParameters(clip.get()));
    if (!filter.error.empty()) {
        // After reporting the error the function has to return, because the timing loop must not
        // be entered with a filter that failed to set up.
        state.SkipWithError(filter.error.c_str());
        return;
    }
    // Third argument: threads (1 runs everything on the calling thread).
    // 0 means every core of the machine.
    const int threads = state.range(2) > 0 ? static_cast<int>(state.range(2))
                                           : static_cast<int>(std::thread::hardware_concurrency());
    std::unique_ptr<Filtering::ThreadPool> pool;
    // hardware_concurrency may return 0 when the count is unknown; that case, like a single core,
    // gets no pool and runs on the calling thread.
    if (threads > 1) {
        pool = std::make_unique<Filtering::ThreadPool>(threads);
        filter.setThreadPool(pool.get());
    }
    // Fourth argument: the highest instruction set (0 is the portable code).
    filter.setCpuLimit(static_cast<Filtering::Quillix::CpuLevel>(state.range(3)));
    // The label shows the level the filter settled on, which can be lower than the cap asked for.
    state.SetLabel(Filtering::Quillix::cpuLevelName(filter.cpuLevel()));
    FrameBuffer output(Colorspace::YV12, width, height);
    int n = 0;
    filter.process(n, output.frame());  // the first request rebuilds; the measured ones slide
    for (auto _ : state) {
        // Out of order, every request skips a frame and so rebuilds the whole window.
        n += sequential ? 1 : 2;
        // Sequential runs ask for frames 1, 2, 3 and so on, the others for 2, 4, 6. The output
        // buffer is reused, so its allocation is not timed.
        filter.process(n, output.frame());
        clip->releaseFrames();
        benchmark::DoNotOptimize(output.frame().planes[0].data[0]);
    }
    // The benchmarks are registered with UseRealTime, so this rate is per second of wall time. CPU
    // time of the calling thread would leave out the work done by the pool.
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The same at 10 bits: deep import and export, the motion search on narrowed luma.
void BM_PipelineSequentialTenBit(benchmark::State& state) {
    // The thread argument is not read here: no pool is set, and the registrations below pass 1.
    const auto width = static_cast<int32_t>(state.range(0));
    const auto height = static_cast<int32_t>(state.range(1));
    Filtering::Ref<Filtering::Clip> clip(new DeepCyclingClip(Colorspace::YV12, width, height, 16));
    Filtering::Quillix::Filters::Spatial::Filter filter(defaultParameters(clip.get()));
    if (!filter.error.empty()) {
        state.SkipWithError(filter.error.c_str());
        return;
    }
    filter.setCpuLimit(static_cast<Filtering::Quillix::CpuLevel>(state.range(3)));
    state.SetLabel(Filtering::Quillix::cpuLevelName(filter.cpuLevel()));
    // Holds the three 4:2:0 planes one after another. At 1920x1080 luma takes 2073600 samples and
    // each chroma plane 518400, so the last plane starts at 2592000. The halved sizes assume an
    // even width and height.
    std::vector<uint16_t> samples(static_cast<std::size_t>(width) * height * 3 / 2 + 4);
    Filtering::Plane16 planes[3] = {
        Filtering::Plane16(samples.data(), width, width, height),
        Filtering::Plane16(samples.data() + static_cast<std::size_t>(width) * height, width / 2, width / 2,
                           height / 2),
        Filtering::Plane16(samples.data() + static_cast<std::size_t>(width) * height +
                               static_cast<std::size_t>(width / 2) * (height / 2),
                           width / 2, width / 2, height / 2)};
    const Filtering::Frame16 output(Colorspace::YV12, planes);
    int n = 0;
    // As in runPipeline, the first request stays outside the loop, so the measured ones follow on
    // from a filled window.
    filter.process(n, output);
    for (auto _ : state) {
        filter.process(++n, output);
        benchmark::DoNotOptimize(output.planes[0].data[0]);
    }
    state.counters["fps"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_PipelineSequential(benchmark::State& state) {
    runPipeline(state, true);
}
void BM_PipelineRebuilding(benchmark::State& state) {
    runPipeline(state, false);
}

// The benchmark library passes arguments as int64_t, so the levels are converted here and turned
// back into CpuLevel when a run sets its cap.
constexpr int64_t bestCpu = static_cast<int64_t>(Filtering::Quillix::highestCpuLevel);
constexpr int64_t avx2 = static_cast<int64_t>(Filtering::Quillix::CpuLevel::Avx2);
constexpr int64_t sse41 = static_cast<int64_t>(Filtering::Quillix::CpuLevel::Sse41);

// Arguments: width, height, threads (0: every core), instruction-set cap.
BENCHMARK(BM_PipelineSequential)
    ->Args({720, 576, 1, 0})
    ->Args({720, 576, 1, bestCpu})
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 1, bestCpu})
    ->Args({1920, 1080, 1, avx2})
    ->Args({1920, 1080, 1, sse41})
    ->Args({720, 576, 0, bestCpu})
    ->Args({1920, 1080, 0, bestCpu})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PipelineSequentialTenBit)
    ->Args({1920, 1080, 1, 0})
    ->Args({1920, 1080, 1, bestCpu})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Each request costs a full rebuild, so the distance from the sequential runs of the same size
// shows what sliding the window saves.
BENCHMARK(BM_PipelineRebuilding)
    ->Args({720, 576, 1, bestCpu})
    ->Args({1920, 1080, 1, bestCpu})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
