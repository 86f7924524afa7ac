// The hot kernels, the portable reference and every instruction-set level the processor has, on whole
// 720x576 and 1920x1080 planes of a noisy image with the denoiser's default tables; and the noise
// estimate of such a plane.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "analysis/noise_estimate.h"
#include "average/temporal_average.h"
#include "denoiser/cpu.h"
#include "denoiser/diffusion.h"
#include "denoiser/kernels.h"
#include "denoiser/motion.h"
#include "denoiser/working_planes.h"
#if defined(QUILLIX_X86_KERNELS)
#include "denoiser/x86/x86_kernels.h"
#endif

namespace {

using namespace Filtering;
using namespace Filtering::Quillix;
using namespace Filtering::Quillix::Filters::Spatial;

// One luma plane of two consecutive frames of a noisy, slowly moving image, in every form the kernels
// read: 8-bit source planes, working planes with borders, the guide, block records, default tables.
struct Scene {
    // Members are initialised in the order they are declared, and sizes such as
    // guide(current.size()) rely on that. Only current, guide and destination get a border one
    // sample wide: for 720x576 the working pitch is 722 and each of them holds 722 * 578 samples,
    // while previous and next stay at width times height.
    Scene(int32_t width, int32_t height)
        : width(width),
          height(height),
          workPitch(width + 2),
          source(static_cast<std::size_t>(width) * height),
          reference(source.size()),
          output(source.size()),
          current(static_cast<std::size_t>(workPitch) * (height + 2)),
          guide(current.size()),
          destination(current.size()),
          previous(source.size()),
          next(source.size()),
          edge(65536),
          motion(65536),
          records(static_cast<std::size_t>(width / 16) * (height / 16)) {
        // A fixed seed gives the same random sequence on each run, so timings that depend on the
        // data can be compared. The loop draws three values per pixel, for source, reference and
        // next in that order; another order would change all three pictures.
        std::mt19937 random(20240607);
        std::normal_distribution<double> noise(0.0, 3.0);
        // The two waves keep the picture between 20 and 220, so noise with a deviation of 3 hardly
        // ever reaches the ends of the 8-bit range.
        const auto level = [](double x, double y) {
            return 120.0 + 60.0 * std::sin(0.013 * x + 0.004 * y) + 40.0 * std::cos(0.009 * y - 0.006 * x);
        };
        // The clamp comes before the rounding and the cast, so the cast cannot wrap: 257.2 becomes
        // 255 and -1.4 becomes 0.
        const auto byte = [](double v) {
            return static_cast<uint8_t>(std::lround(std::fmin(255.0, std::fmax(0.0, v))));
        };
        for (int32_t y = 0; y < height; ++y) {
            for (int32_t x = 0; x < width; ++x) {
                const std::size_t i = static_cast<std::size_t>(y) * width + x;
                source[i] = byte(level(x, y) + noise(random));
                // What source shows at (x, y) lies at (x - 2, y + 1) here and at (x + 2, y - 1) in
                // next, so the image moves two samples right and one up per frame. Each plane has
                // noise of its own, so even a perfect match leaves a difference.
                reference[i] = byte(level(x + 2, y - 1) + noise(random));
                // Seven bits of shift take 255 to 32640, still inside the signed 16-bit range. The
                // previous working plane holds the same samples as reference, the frame the motion
                // search below runs against.
                previous[i] = static_cast<WorkSample>(reference[i] << 7);
                next[i] = static_cast<WorkSample>(byte(level(x - 2, y + 1) + noise(random)) << 7);
            }
        }
        // The order matters: the interior is imported first, then the border around it is filled,
        // and only then is the guide smoothed from it. The guide gets its own border last, once
        // its interior exists. The 4 is the same value the diffusion benchmarks pass to
        // smoothAndDiffuseRows.
        importPlane(source.data(), width, interior(current).data, workPitch, width, height);
        fillBorder(whole(current));
        smoothGuide(interior(guide), interior(current), 4);
        fillBorder(whole(guide));
        // One entry for each signed 16-bit difference d, stored at d + 32768. At d = 0 the edge
        // entry is 32768, which needs more than a signed 16-bit element; at d = 128 the edge entry
        // is 12055 and the motion entry 47. From a distance of 1420 on, the edge entries round to
        // 0, which is what lets a look-up stop at a much smaller index.
        for (int32_t d = -32768; d <= 32767; ++d) {
            const double g = std::exp(-std::abs(d / 128.0));
            edge[static_cast<std::size_t>(d + 32768)] = static_cast<int32_t>(std::round(g * 32768.0));
            motion[static_cast<std::size_t>(d + 32768)] = static_cast<int32_t>(std::round(g * d));
        }
        // Only whole blocks are searched: 720x576 gives 45 by 36 records, while 1920x1080 gives
        // 120 by 67 and leaves the last 8 rows without a record.
        estimateMotion(records.data(), width / 16, height / 16, source.data(), width, reference.data(),
                       width);
    }

    // The plane with its border. Meant for current, guide and destination only, because previous
    // and next have no room for the two extra rows and columns.
    WorkPlane whole(std::vector<WorkSample>& samples) {
        return WorkPlane(samples.data(), workPitch, width + 2, height + 2);
    }
    // The plane without its border: it starts one row and one sample in, at index 723 for a width
    // of 720, and keeps the pitch of the bordered buffer. A kernel can therefore step one sample
    // outside the interior and still be inside the vector.
    WorkPlane interior(std::vector<WorkSample>& samples) {
        return WorkPlane(samples.data() + workPitch + 1, workPitch, width, height);
    }

    // compact: the look-ups clamp to the tables' index limits, as the denoiser sets them; otherwise to the
    // whole 16-bit range.
    DiffusionArguments arguments(bool evenFlag, bool compact = true) {
        // The result holds pointers into this scene's vectors, so it is valid only while the scene
        // lives and none of them is resized. Without compact, both index limits keep the values
        // DiffusionArguments starts with.
        DiffusionArguments a;
        a.destination = interior(destination);
        a.current = interior(current);
        // These two planes are packed without a border, so their pitch is the width and not
        // workPitch.
        a.previous = WorkPlane(previous.data(), width, width, height);
        a.next = WorkPlane(next.data(), width, width, height);
        a.guide = interior(guide);
        // The pointers aim at the middle of the tables, so a signed difference indexes them
        // directly: edgeTable[-128] is edge[32640].
        a.edgeTable = edge.data() + 32768;
        a.motionTable = motion.data() + 32768;
        a.spatialStep = 205;
        a.temporalStep = 205;
        // The one field found by the search against reference serves both directions.
        a.backRecords = records.data();
        a.foreRecords = records.data();
        // The flag can hold the even path back but cannot force it: the table itself must pass the
        // test too. The edge table here is built from the absolute difference, so its two halves
        // mirror each other.
        a.edgeTableEven = evenFlag && tableIsEven(a.edgeTable);
        if (compact) {
            a.edgeIndexLimit = tableIndexLimit(a.edgeTable);
            a.motionIndexLimit = tableIndexLimit(a.motionTable);
        }
        // Has to come last, since the answer depends on the index limits and steps set above. A
        // limit or step changed later would leave this flag stale.
        a.sixteenBitTables = tablesFitSixteenBits(a.edgeTable, a.edgeIndexLimit, a.motionTable,
                                                  a.motionIndexLimit, a.spatialStep, a.temporalStep);
        return a;
    }

    // These three stand before the vectors because the constructor sizes the vectors from
    // workPitch and from one another.
    const int32_t width;
    const int32_t height;
    const int32_t workPitch;
    std::vector<uint8_t> source;
    std::vector<uint8_t> reference;
    std::vector<uint8_t> output;
    std::vector<WorkSample> current;
    std::vector<WorkSample> guide;
    // Overwritten by both the import and the diffusion benchmarks, so its contents depend on which
    // ran last. The pictures the kernels read are kept apart from it.
    std::vector<WorkSample> destination;
    std::vector<WorkSample> previous;
    std::vector<WorkSample> next;
    std::vector<int32_t> edge;
    std::vector<int32_t> motion;
    std::vector<BlockMotion> records;
};

// Benchmark names joined part by part ("kernel/level/size").
std::string joined(std::initializer_list<std::string> parts) {
    // The slash goes in only once the name has text, so there is none at the front. An empty part
    // in the middle would still leave two slashes in a row.
    std::string name;
    for (const std::string& part : parts) {
        if (!name.empty()) {
            name.push_back('/');
        }
        name.append(part);
    }
    return name;
}

std::string sizeName(int32_t width, int32_t height) {
    return std::to_string(width).append("x").append(std::to_string(height));
}

Scene& scene(int32_t width, int32_t height) {
    // Scenes are built on first use and kept until the program ends, so a size that is filtered
    // out costs nothing and repeated calls of a benchmark share one scene. Nothing locks the map
    // or the output buffers, so these benchmarks must not be run on several threads at once.
    static std::map<std::pair<int32_t, int32_t>, std::unique_ptr<Scene>> scenes;
    std::unique_ptr<Scene>& slot = scenes[{width, height}];
    if (!slot) {
        slot = std::make_unique<Scene>(width, height);
    }
    return *slot;
}

// Whole-plane pixels per second, shown with SI prefixes (M/s is Mpixel/s).
void countPixels(benchmark::State& state, const Scene& s) {
    // Call this after the timing loop, when the iteration count is final. The first factor is
    // converted to double, so the whole product is computed in floating point and cannot overflow
    // an integer. The rate flag makes the library divide by the elapsed time.
    state.counters["pixel"] =
        benchmark::Counter(static_cast<double>(s.width) * s.height * static_cast<double>(state.iterations()),
                           benchmark::Counter::kIsRate);
}

// Every 16x16 block of the plane against the reference one sample down and right of it.
void blockComparison(benchmark::State& state, Scene& s, BlockCompareFunction compare) {
    for (auto _ : state) {
        int32_t total = 0;
        // The bound is 17 and not 16 because the reference block starts one sample further down
        // and right. At 720x576 the last block starts at x = 688, y = 544; one at y = 560 would
        // need reference row 576, which is past the plane.
        for (int32_t y = 0; y + 17 <= s.height; y += 16) {
            for (int32_t x = 0; x + 17 <= s.width; x += 16) {
                total += compare(s.source.data() + static_cast<std::ptrdiff_t>(y) * s.width + x, s.width,
                                 s.reference.data() + static_cast<std::ptrdiff_t>(y + 1) * s.width + x + 1,
                                 s.width);
            }
        }
        // The sum is used nowhere else, so without this the compiler could drop the comparisons.
        benchmark::DoNotOptimize(total);
    }
    countPixels(state, s);
}

// The lambdas run long after this function returns. They copy the width and height but hold the
// kernel table by reference, so the table passed in must outlive the benchmark run. The scene is
// fetched inside each lambda, which keeps registration cheap.
void registerLevel(const std::string& name, const KernelTable& k, int32_t width, int32_t height) {
    const std::string size = sizeName(width, height);
    benchmark::RegisterBenchmark(joined({"blockSad", name, size}).c_str(), [=, &k](benchmark::State& state) {
        blockComparison(state, scene(width, height), k.blockSad);
    });
    benchmark::RegisterBenchmark(joined({"blockDifference", name, size}).c_str(),
                                 [=, &k](benchmark::State& state) {
                                     blockComparison(state, scene(width, height), k.blockDifference);
                                 });
    benchmark::RegisterBenchmark(
        joined({"estimateMotion", name, size}).c_str(), [=, &k](benchmark::State& state) {
            Scene& s = scene(width, height);
            // The search writes into a field of its own, because the scene's records feed the
            // diffusion and averaging benchmarks.
            std::vector<BlockMotion> field(s.records.size());
            for (auto _ : state) {
                k.estimateMotion(field.data(), s.width / 16, s.height / 16, s.source.data(), s.width,
                                 s.reference.data(), s.width);
                // Nobody reads the results, so this tells the compiler that memory may be observed
                // here and the writes of each iteration have to be carried out.
                benchmark::ClobberMemory();
            }
            countPixels(state, s);
        });
    benchmark::RegisterBenchmark(
        joined({"importPlane", name, size}).c_str(), [=, &k](benchmark::State& state) {
            Scene& s = scene(width, height);
            for (auto _ : state) {
                // Imports into destination rather than current, so the picture the other kernels
                // read stays as the constructor left it.
                k.importPlane(s.source.data(), s.width, s.interior(s.destination).data, s.workPitch, s.width,
                              s.height);
                benchmark::ClobberMemory();
            }
            countPixels(state, s);
        });
    benchmark::RegisterBenchmark(joined({"exportPlane", name, size}).c_str(),
                                 [=, &k](benchmark::State& state) {
                                     Scene& s = scene(width, height);
                                     for (auto _ : state) {
                                         k.exportPlane(s.interior(s.current).data, s.workPitch,
                                                       s.output.data(), s.width, s.width, s.height);
                                         benchmark::ClobberMemory();
                                     }
                                     countPixels(state, s);
                                 });
    // 10-bit planes of the same picture: each sample times 4 plus low bits of its own.
    const auto tenBit = [](const Scene& s) {
        std::vector<uint16_t> deep(s.source.size());
        for (std::size_t i = 0; i < deep.size(); ++i) {
            // The largest result is 255 * 4 + 3 = 1023, the top of the 10-bit range. A sample of
            // 200 at index 6 becomes 802. The varying low bits keep the planes from holding
            // nothing but multiples of 4.
            deep[i] = static_cast<uint16_t>(s.source[i] * 4 + i % 4);
        }
        return deep;
    };
    benchmark::RegisterBenchmark(
        joined({"importHighDepthPlane", name, size}).c_str(), [=, &k](benchmark::State& state) {
            Scene& s = scene(width, height);
            // Built before the loop, so the widening is not part of the measured time.
            const std::vector<uint16_t> deep = tenBit(s);
            for (auto _ : state) {
                k.importHighDepthPlane(deep.data(), s.width, s.interior(s.destination).data, s.workPitch,
                                       s.width, s.height, 10);
                benchmark::ClobberMemory();
            }
            countPixels(state, s);
        });
    benchmark::RegisterBenchmark(joined({"exportHighDepthPlane", name, size}).c_str(),
                                 [=, &k](benchmark::State& state) {
                                     Scene& s = scene(width, height);
                                     std::vector<uint16_t> deep(s.source.size());
                                     for (auto _ : state) {
                                         k.exportHighDepthPlane(s.interior(s.current).data, s.workPitch,
                                                                deep.data(), s.width, s.width, s.height, 10);
                                         benchmark::ClobberMemory();
                                     }
                                     countPixels(state, s);
                                 });
    benchmark::RegisterBenchmark(
        joined({"narrowHighDepthPlane", name, size}).c_str(), [=, &k](benchmark::State& state) {
            Scene& s = scene(width, height);
            const std::vector<uint16_t> deep = tenBit(s);
            for (auto _ : state) {
                k.narrowHighDepthPlane(deep.data(), s.width, s.output.data(), s.width, s.width, s.height, 10);
                benchmark::ClobberMemory();
            }
            countPixels(state, s);
        });
    // Both runs use the same table and the same picture; only the promise that the table is even
    // differs, so the gap between them is what that knowledge is worth.
    for (bool even : {true, false}) {
        const std::string flag = even ? "evenTable" : "anyTable";
        benchmark::RegisterBenchmark(joined({"smoothAndDiffuseRows", name, flag, size}).c_str(),
                                     [=, &k](benchmark::State& state) {
                                         Scene& s = scene(width, height);
                                         // Prepared once outside the loop, which keeps the table
                                         // checks in arguments() out of the timing.
                                         const DiffusionArguments a = s.arguments(even);
                                         for (auto _ : state) {
                                             k.smoothAndDiffuseRows(a, 4, 0, s.height);
                                             benchmark::ClobberMemory();
                                         }
                                         countPixels(state, s);
                                     });
    }
    // The same with the 16-bit arithmetic turned off: the 32-bit path that saturating rows and absurd
    // settings take.
    for (bool even : {true, false}) {
        const std::string flag = even ? "evenTable-32bit" : "anyTable-32bit";
        benchmark::RegisterBenchmark(joined({"smoothAndDiffuseRows", name, flag, size}).c_str(),
                                     [=, &k](benchmark::State& state) {
                                         Scene& s = scene(width, height);
                                         DiffusionArguments a = s.arguments(even);
                                         // Overrides what arguments() worked out. Clearing the
                                         // flag keeps the tables and limits as they are, so the
                                         // results can be set against the runs above.
                                         a.sixteenBitTables = false;
                                         for (auto _ : state) {
                                             k.smoothAndDiffuseRows(a, 4, 0, s.height);
                                             benchmark::ClobberMemory();
                                         }
                                         countPixels(state, s);
                                     });
    }
    // The look-ups over the whole 16-bit index range, which touch 256 KB tables.
    benchmark::RegisterBenchmark(joined({"smoothAndDiffuseRows", name, "evenTable-fullIndex", size}).c_str(),
                                 [=, &k](benchmark::State& state) {
                                     Scene& s = scene(width, height);
                                     // The second argument leaves the index limits unset by the
                                     // table scan, and the 16-bit check is then made with those
                                     // wider limits.
                                     const DiffusionArguments a = s.arguments(true, false);
                                     for (auto _ : state) {
                                         k.smoothAndDiffuseRows(a, 4, 0, s.height);
                                         benchmark::ClobberMemory();
                                     }
                                     countPixels(state, s);
                                 });
}

// The temporal average's rows over a whole luma plane: the frame and six neighbours (the scene's
// reference frame, matched by the block search), every match weighing in, 8-bit and (the samples times
// 4 plus 2, as 10-bit video) 16-bit.
struct AverageScene {
    // The setup copies the scene's motion records, derives one set of block weights from them and
    // then points both argument sets at these buffers. Because the arguments hold raw pointers, an
    // instance must stay where it was built, and the scene must outlive it.
    explicit AverageScene(Scene& s)
        : fields(s.records),
          weights(s.records.size() * (neighbourCount + 1)),
          deepSource(s.source.size()),
          deepReference(s.source.size()),
          output8(s.source.size()),
          output16(s.source.size()) {
        for (std::size_t i = 0; i < s.source.size(); ++i) {
            // Maps 0 to 2 and 255 to 1022, so the samples stay within the maximum of 1023 given
            // below.
            deepSource[i] = static_cast<uint16_t>(4 * s.source[i] + 2);
            deepReference[i] = static_cast<uint16_t>(4 * s.reference[i] + 2);
        }
        // The limit passed to blockWeights is twice the highest cost plus one, so each block's
        // cost is below half of it: a highest cost of 900 gives 1801. The added one keeps the
        // limit above zero even when all blocks match exactly.
        int32_t highest = 0;
        for (const BlockMotion& m : fields) {
            highest = std::max(highest, m.cost);
        }
        const BlockMotion* fieldPointers[neighbourCount];
        // The loop variable is a reference to the pointer, so the assignment fills the array
        // itself. All six neighbours share one field.
        for (const BlockMotion*& f : fieldPointers) {
            f = fields.data();
        }
        // Each block has neighbourCount + 1 weights in a row, one more than there are neighbours,
        // which is why the vector and the stride both use that number.
        blockWeights(weights.data(), neighbourCount + 1, fieldPointers, neighbourCount, 0, fields.size(),
                     2 * highest + 1);
        setUp(arguments8, s.source.data(), s.reference.data(), output8.data(), s, 255);
        setUp(arguments16, deepSource.data(), deepReference.data(), output16.data(), s, 1023);
    }

    // One template fills the 8-bit and the 16-bit arguments alike, so the two differ only in
    // sample type, planes and maximum.
    template <typename Sample>
    void setUp(BasicAverageArguments<Sample>& a, Sample* centre, Sample* neighbour, Sample* output,
               const Scene& s, int32_t maximum) {
        a.destination = Plane<Sample>(output, s.width, s.width, s.height);
        a.centre = Plane<Sample>(centre, s.width, s.width, s.height);
        for (int32_t k = 0; k < neighbourCount; ++k) {
            // Every neighbour is the same plane, so a run touches less memory than six separate
            // frames would.
            a.neighbours[k] = Plane<Sample>(neighbour, s.width, s.width, s.height);
            a.fields[k] = fields.data();
        }
        a.neighbourCount = neighbourCount;
        a.weights = weights.data();
        a.blockColumns = s.width / 16;
        a.blockRows = s.height / 16;
        a.maximumSample = maximum;
    }

    static constexpr int32_t neighbourCount = 6;
    std::vector<BlockMotion> fields;
    std::vector<int32_t> weights;
    std::vector<uint16_t> deepSource;
    std::vector<uint16_t> deepReference;
    std::vector<uint8_t> output8;
    std::vector<uint16_t> output16;
    AverageArguments arguments8;
    AverageArguments16 arguments16;
};

void registerAverage(CpuLevel level, int32_t width, int32_t height) {
    const std::string size = sizeName(width, height);
    const std::string name = cpuLevelName(level);
    // The function pointers are copied out of the table so that the lambdas can capture them by
    // value. Each is compared with the one of the level one value below; if they are equal, the
    // timing would only repeat that level's. None is tested first, so the subtraction never goes
    // below it.
    const BlendSegmentFunction blend8 = averageKernelTable(level).blendSegment;
    const BlendSegment16Function blend16 = averageKernelTable(level).blendSegment16;
    // Only the rungs that have a loop of their own.
    if (level == CpuLevel::None ||
        blend8 != averageKernelTable(static_cast<CpuLevel>(static_cast<int>(level) - 1)).blendSegment) {
        benchmark::RegisterBenchmark(joined({"averageRows", name, size}).c_str(),
                                     [=](benchmark::State& state) {
                                         Scene& s = scene(width, height);
                                         // Built anew on each call of the benchmark, before timing
                                         // starts, and kept alive until the loop ends because the
                                         // arguments point into it.
                                         AverageScene a(s);
                                         for (auto _ : state) {
                                             averageRowsWith(blend8, a.arguments8, 0, s.height);
                                             benchmark::ClobberMemory();
                                         }
                                         countPixels(state, s);
                                     });
    }
    // Decided apart from the 8-bit loop, since a level may bring its own version of one and share
    // the other.
    if (level == CpuLevel::None ||
        blend16 != averageKernelTable(static_cast<CpuLevel>(static_cast<int>(level) - 1)).blendSegment16) {
        benchmark::RegisterBenchmark(joined({"averageRows16", name, size}).c_str(),
                                     [=](benchmark::State& state) {
                                         Scene& s = scene(width, height);
                                         AverageScene a(s);
                                         for (auto _ : state) {
                                             averageRowsWith(blend16, a.arguments16, 0, s.height);
                                             benchmark::ClobberMemory();
                                         }
                                         countPixels(state, s);
                                     });
    }
}

// The probe's noise estimate of one plane: block statistics, patch transforms and the selection.
void registerNoiseEstimate(int32_t width, int32_t height) {
    benchmark::RegisterBenchmark(joined({"noiseEstimate", sizeName(width, height)}).c_str(),
                                 [=](benchmark::State& state) {
                                     Scene& s = scene(width, height);
                                     NoiseEstimator estimator;
                                     for (auto _ : state) {
                                         // Without the clear, each iteration would add the plane
                                         // to the statistics of the ones before and the work would
                                         // no longer be the same each time.
                                         estimator.clear();
                                         estimator.addPlane(s.source.data(), s.width, s.width, s.height);
                                         benchmark::DoNotOptimize(estimator.sigma());
                                     }
                                     countPixels(state, s);
                                 });
}

bool registerAll() {
    for (const auto& [width, height] : {std::pair{720, 576}, std::pair{1920, 1080}}) {
        registerNoiseEstimate(width, height);
        for (CpuLevel level : {CpuLevel::None, CpuLevel::Sse41, CpuLevel::Avx2, CpuLevel::Avx512}) {
            const KernelTable& k = kernelTable(level);
            // The table returned may belong to a different level from the one asked for.
            // Registering only exact matches avoids timing the same kernels under several names,
            // and the averages follow the same test.
            if (k.level == level) {
                registerLevel(cpuLevelName(level), k, width, height);
                registerAverage(level, width, height);
            }
        }
#if defined(QUILLIX_X86_KERNELS)
        // Where gathers are slow the AVX2 rung takes the SSE4.1 diffusion; its own gathering walk is
        // timed beside it.
        const KernelTable& avx2 = kernelTable(CpuLevel::Avx2);
        // The level test keeps AVX2 code from being registered where that level was not granted.
        // If the table already holds the gathering walk, registerLevel has timed it and there is
        // nothing to add.
        if (avx2.level == CpuLevel::Avx2 && avx2.smoothAndDiffuseRows != X86::smoothAndDiffuseRowsAvx2) {
            const std::string size = sizeName(width, height);
            benchmark::RegisterBenchmark(
                joined({"smoothAndDiffuseRows", "avx2-gathers", "evenTable", size}).c_str(),
                [=](benchmark::State& state) {
                    Scene& s = scene(width, height);
                    const DiffusionArguments a = s.arguments(true);
                    for (auto _ : state) {
                        X86::smoothAndDiffuseRowsAvx2(a, 4, 0, s.height);
                        benchmark::ClobberMemory();
                    }
                    countPixels(state, s);
                });
        }
#endif
    }
    return true;
}

// Initialising this constant is what runs the registration, before main starts. Only names and
// lambdas are stored at that point; the scenes are built later, when a benchmark first asks for
// one.
const bool registered = registerAll();

}  // namespace
