/*
 * The tests send one small synthetic clip with a scene cut in its middle through the frame
 * pipeline in memory and compare the bytes with the Y4M file that the command line tool writes,
 * and with the denoiser driven directly. For that, strongValues and the flags in toolOutput must
 * describe the same settings. Further tests demand that SettingsTrial scores are identical however
 * the work is spread over threads, and that a plan's window, memory estimate and scene history
 * follow a change to one stage. Comparisons are exact, byte for byte or double for double.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "cli/memory_budget.h"
#include "cli/tool.h"
#include "denoiser/denoiser.h"
#include "io/y4m.h"
#include "pipeline/frame_pipeline.h"
#include "pipeline/frame_window.h"
#include "pipeline/plan.h"
#include "pipeline/settings.h"
#include "pipeline/settings_trial.h"
#include "support/cli_testing.h"

namespace Quillix::Pipeline {
namespace {

using CliTesting::FileFrame;
using CliTesting::TemporaryFolder;
using Filtering::Colorspace;

constexpr int32_t width = 48;
constexpr int32_t height = 40;
// Gives two scenes of 7 frames with the cut before frame 7. The chunk test reads frames 5 to 8, so
// it runs across the cut and needs at least 9 frames.
constexpr int frameCount = 14;

// Frames of two scenes (the second the first's negative, mirrored) at 8 bits, or widened to depth bits.
std::vector<FileFrame> sceneFrames(int32_t depth) {
    // The geometry must agree with formatAt, as the file bytes are later copied straight into
    // frames of that format.
    const CliTesting::FileGeometry g = CliTesting::fileGeometry(Colorspace::YV12, width, height);
    std::vector<FileFrame> frames = CliTesting::makeFrames(g, frameCount, 77);
    for (int n = frameCount / 2; n < frameCount; ++n) {
        for (uint8_t& sample : frames[static_cast<std::size_t>(n)]) {
            // The negative turns a sample of 16 into 239, a jump large enough to act as a scene
            // cut.
            sample = static_cast<uint8_t>(255 - sample);
        }
    }
    if (depth == 8) {
        return frames;
    }
    for (FileFrame& frame : frames) {
        FileFrame wide;
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // At 10 bits a sample of 200 becomes 800, 801 or 802 depending on its position. The
            // added low bits make this real deep data, not just shifted 8-bit data, and the
            // largest value, 255 * 4 + 2 = 1022, still fits. They need two free bits, so depth
            // must be 8 or at least 10.
            const uint16_t value = static_cast<uint16_t>((frame[i] << (depth - 8)) | (i % 3));
            // Deep samples are stored with the low byte first.
            wide.push_back(static_cast<uint8_t>(value & 0xff));
            wide.push_back(static_cast<uint8_t>(value >> 8));
        }
        frame = wide;
    }
    return frames;
}

VideoFormat formatAt(int32_t depth) {
    VideoFormat format;
    format.width = width;
    format.height = height;
    format.colorspace = Colorspace::YV12;
    format.bitDepth = depth;
    return format;
}

// One combination of choices, given to the pipeline as settings and to the tool as flags.
struct PipelineCase {
    bool fields;
    bool sceneCuts;
    Quality quality;
    int32_t depth;
};

std::string caseName(const testing::TestParamInfo<PipelineCase>& info) {
    const PipelineCase& c = info.param;
    // Gives names such as "fields_cuts_high_10bit". gtest requires names to be unique and to hold
    // only letters, digits and underscores, so a new member of PipelineCase must appear here as
    // well.
    return std::string(c.fields ? "fields" : "frames") + (c.sceneCuts ? "_cuts" : "_nocuts") +
           (c.quality == Quality::High ? "_high" : "_normal") + "_" + std::to_string(c.depth) + "bit";
}

// The denoiser arguments of the tests: a strong diffusion so that every stage changes samples.
std::vector<Filtering::Value> strongValues() {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    std::vector<Filtering::Value> values;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        // There is one value per parameter, in the order of the signature. Parameters not named
        // below keep the signature's value but are marked as not defined.
        values.push_back(signature.parameters.at(i).value);
        values.back().defined = false;
        const std::string& name = signature.parameters.at(i).name;
        // Matching by name keeps this correct if parameters are added or reordered.
        if (name == "edge" || name == "motion") {
            values.back() = Filtering::Value(6.0);
        } else if (name == "iterations") {
            // The int32_t makes an integer value, while 6.0 above makes a floating-point one.
            values.back() = Filtering::Value(int32_t{3});
        }
    }
    return values;
}

// The frames the pipeline gives over frames held in memory, as the bytes of each frame in order.
std::vector<uint8_t> pipelineOutput(const PipelineCase& c, const std::vector<FileFrame>& files, int threads,
                                    int64_t seek = 0, int64_t count = -1) {
    const VideoFormat format = formatAt(c.depth);
    std::vector<VideoFrame> frames;
    for (const FileFrame& file : files) {
        frames.emplace_back(format);
        // Needs the frame's memory to have the same plane order and size as the file, without
        // padding between rows.
        std::memcpy(frames.back().data(), file.data(), file.size());
    }
    Filtering::Ref<FrameWindow> window(new MemoryFrameWindow(format, frames));
    // Declared before the pipeline, which is given its address, so it is destroyed after the
    // pipeline.
    Filtering::ThreadPool pool(threads);
    FramePipeline pipeline(window,
                           makePipelineSettings(strongValues(), c.fields, c.sceneCuts, c.quality,
                                                Filtering::Quillix::highestCpuLevel),
                           threads > 1 ? &pool : nullptr);
    pipeline.start(seek, count, -1);
    std::vector<uint8_t> bytes;
    // A null pointer marks the end. The bytes are copied out before the next call, so it does not
    // matter whether the pipeline reuses the frame.
    while (const VideoFrame* frame = pipeline.next()) {
        bytes.insert(bytes.end(), frame->data(), frame->data() + frame->size());
    }
    return bytes;
}

// What the tool writes for the same frames and choices, without the Y4M header and FRAME lines.
std::vector<uint8_t> toolOutput(const PipelineCase& c, const std::vector<FileFrame>& files) {
    TemporaryFolder folder;
    // Depth 8 is named "C420jpeg" and depth 10 "C420p10". The text starts with a space because it
    // follows the magic word of the file.
    const std::string header = " W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip " +
                               (c.depth == 8 ? "C420jpeg" : "C420p" + std::to_string(c.depth));
    CliTesting::writeFile(folder.path("in.y4m"), CliTesting::y4mBytes(header, files));
    // These numbers repeat strongValues: edge 6, motion 6, 3 iterations. Changing one side alone
    // breaks the comparison.
    std::vector<std::string> arguments = {"--no-auto", "--quiet", "--edge",       "6",
                                          "--motion",  "6",       "--iterations", "3"};
    // Each choice is spelled out both ways, so the result does not rest on the tool's defaults.
    arguments.push_back(c.fields ? "--fields" : "--no-fields");
    arguments.push_back(c.sceneCuts ? "--scene-cuts" : "--no-scene-cuts");
    arguments.push_back(c.quality == Quality::High ? "--quality=high" : "--quality=normal");
    arguments.push_back(folder.path("in.y4m"));
    arguments.push_back(folder.path("out.y4m"));
    EXPECT_EQ(Cli::runTool(arguments), Cli::exitSuccess);
    const std::vector<uint8_t> file = CliTesting::readFile(folder.path("out.y4m"));
    std::vector<uint8_t> samples;
    // The header ends at the first newline. Without one, the position lies past the end of the
    // file, the loop below does not run and the empty result fails the caller's size check.
    std::size_t at = static_cast<std::size_t>(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
    const std::size_t frameBytes = files.front().size();
    // Takes whole frames only, so an incomplete last frame is dropped and shows as a short result.
    while (at + 6 + frameBytes <= file.size()) {
        at += 6;  // "FRAME\n"
        samples.insert(samples.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                       file.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
        at += frameBytes;
    }
    return samples;
}

class PipelineTable : public testing::TestWithParam<PipelineCase> {};

TEST_P(PipelineTable, FramesInMemoryGiveWhatTheToolWritesAtEveryThreadCount) {
    const PipelineCase c = GetParam();
    const std::vector<FileFrame> frames = sceneFrames(c.depth);
    const std::vector<uint8_t> expected = toolOutput(c, frames);
    // Fatal because the chunk comparison below takes iterators up to frame 9 of expected, which
    // must exist.
    ASSERT_EQ(expected.size(), frames.front().size() * frameCount);
    // The comparison is inside EXPECT_TRUE so that a mismatch does not print parts of two long
    // byte vectors.
    EXPECT_TRUE(pipelineOutput(c, frames, 1) == expected);
    EXPECT_TRUE(pipelineOutput(c, frames, 3) == expected);
    // A chunk from frame 5 with its warm-up equals the same frames of the whole run.
    const std::vector<uint8_t> chunk = pipelineOutput(c, frames, 2, 5, 4);
    const std::size_t frameBytes = frames.front().size();
    EXPECT_TRUE(chunk ==
                std::vector<uint8_t>(expected.begin() + static_cast<std::ptrdiff_t>(5 * frameBytes),
                                     expected.begin() + static_cast<std::ptrdiff_t>(9 * frameBytes)));
}

std::vector<PipelineCase> everyCase() {
    std::vector<PipelineCase> cases;
    for (bool fields : {false, true}) {
        for (bool cuts : {false, true}) {
            for (Quality quality : {Quality::Normal, Quality::High}) {
                for (int32_t depth : {8, 10}) {
                    // Two values for each of four choices make 16 cases.
                    cases.push_back({fields, cuts, quality, depth});
                }
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Stages, PipelineTable, testing::ValuesIn(everyCase()), caseName);

TEST(PipelineTable, WithoutOtherStagesTheOutputIsTheDenoiserDrivenDirectly) {
    const std::vector<FileFrame> frames = sceneFrames(8);
    const CliTesting::FileGeometry g = CliTesting::fileGeometry(Colorspace::YV12, width, height);
    const std::vector<uint8_t> file =
        CliTesting::expectedOutput(" W48 H40", g, frames,
                                   {{"edge", Filtering::Value(6.0)},
                                    {"motion", Filtering::Value(6.0)},
                                    {"iterations", Filtering::Value(int32_t{3})}});
    std::vector<uint8_t> expected;
    // The sum is 24: "YUV4MPEG2" and the newline are 10 bytes, " W48 H40" is 8 and the first
    // "FRAME\n" is 6.
    std::size_t at = 10 + 8 + 6;  // "YUV4MPEG2 W48 H40\n", then "FRAME\n"
    while (at + g.frameBytes <= file.size()) {
        expected.insert(expected.end(), file.begin() + static_cast<std::ptrdiff_t>(at),
                        file.begin() + static_cast<std::ptrdiff_t>(at + g.frameBytes));
        // Steps over the samples just copied and the FRAME line of the next frame, so the position
        // again points at samples.
        at += g.frameBytes + 6;
    }
    // With fields and scene cuts off and normal quality, nothing but the denoiser may change the
    // samples.
    EXPECT_TRUE(pipelineOutput({false, false, Quality::Normal, 8}, frames, 1) == expected);
}

TEST(PipelineTable, TheFixtureHasACutThatTheSceneSplitFinds) {
    const std::vector<FileFrame> frames = sceneFrames(8);
    // Guards the table above: if the cut were not found, the cases with and without scene cuts
    // would give the same bytes and the comparison would say nothing about the scene split.
    EXPECT_FALSE(pipelineOutput({false, true, Quality::Normal, 8}, frames, 1) ==
                 pipelineOutput({false, false, Quality::Normal, 8}, frames, 1));
}

// The trial's scores are exactly the same however its runs are spread over lanes and threads, at 8 bits
// and deep, with one region or several and the first frame not scored, and a batch scores each candidate
// as it would alone: the choice cannot depend on --threads.
TEST(SettingsTrial, ScoresDoNotDependOnLanesThreadsOrBatches) {
    for (int32_t depth : {8, 10}) {
        const VideoFormat format = formatAt(depth);
        const std::vector<FileFrame> files = sceneFrames(depth);
        const auto frames = [&](bool reversed) {
            std::vector<VideoFrame> frames;
            for (std::size_t n = 0; n < files.size(); ++n) {
                // Reversed, frame 0 is taken from the last file and the last frame from file 0.
                const FileFrame& file = files[reversed ? files.size() - 1 - n : n];
                frames.emplace_back(format);
                std::memcpy(frames.back().data(), file.data(), file.size());
            }
            return frames;
        };
        // Two regions of the same frames: the clip, and the clip backwards.
        const auto probe = [&] {
            // Built afresh on each call, so every trial gets its own set of frames.
            std::vector<std::vector<VideoFrame>> regions;
            regions.push_back(frames(false));
            regions.push_back(frames(true));
            return regions;
        };
        const int64_t firstUnscored = 1;
        const PipelineSettings run = makePipelineSettings(strongValues(), false, true, Quality::High,
                                                          Filtering::Quillix::highestCpuLevel);
        std::vector<Filtering::Quillix::NoiseSettings> candidates(5);
        for (std::size_t i = 0; i < candidates.size(); ++i) {
            // The candidates differ in each setting but temporalStep and center. Candidate 4, for
            // example, has edge 6, 7 and 8 for the three planes, motion 12, a spatial step of 0.4
            // and 2 iterations. Alternating 2 and 3 iterations puts runs of different length side
            // by side.
            Filtering::Quillix::NoiseSettings& c = candidates[i];
            for (int p = 0; p < 3; ++p) {
                c.edge[p] = 2.0 + static_cast<double>(i) + p;
                c.motion[p] = 4.0 + 2.0 * static_cast<double>(i);
            }
            c.spatialStep = 0.2 + 0.05 * static_cast<double>(i);
            c.temporalStep = 0.3;
            c.iterations = 2 + static_cast<int32_t>(i % 2);
            c.center = 3;
        }
        const double sigma[3] = {4.0, 3.0, 3.5};
        // The reference: one thread, with each candidate scored by its own call.
        SettingsTrial alone(format, probe(), run, 1, 1, firstUnscored);
        EXPECT_EQ(alone.regionCount(), 2);
        EXPECT_EQ(alone.scoredFrameCount(), alone.frameCount() - 1);
        std::vector<Filtering::Quillix::PlaneRisks> expected;
        for (const auto& c : candidates) {
            expected.push_back(alone.score(c, sigma));
        }
        for (const auto& [threads, perRun] :
             {std::pair{2, 1}, std::pair{4, 1}, std::pair{7, 3}, std::pair{3, 3}}) {
            SettingsTrial trial(format, probe(), run, threads, perRun, firstUnscored);
            // The 2 is the number of regions: more threads than the regions can use add no lanes.
            EXPECT_EQ(trial.laneCount(), std::min(threads, 2 * SettingsTrial::mostLanesPerRegion));
            // A plain int, so the trial must not call the callback from two threads at once. It
            // has to be told exactly once per candidate.
            int told = 0;
            const std::vector<Filtering::Quillix::PlaneRisks> risks =
                trial.score(candidates, sigma, [&told] { ++told; });
            EXPECT_EQ(told, static_cast<int>(candidates.size()));
            // Fatal, as the loop below indexes risks by candidate.
            ASSERT_EQ(risks.size(), candidates.size());
            for (std::size_t i = 0; i < candidates.size(); ++i) {
                for (int p = 0; p < 3; ++p) {
                    // Equality alone would let two infinite scores pass.
                    EXPECT_TRUE(std::isfinite(risks[i].plane[p]));
                    // Compared exactly, not within a tolerance. Floating-point sums depend on
                    // their order, so the trial must combine its partial results in an order that
                    // does not change with the threads.
                    EXPECT_EQ(risks[i].plane[p], expected[i].plane[p])
                        << depth << " bits, " << threads << " threads, candidate " << i << ", plane " << p;
                }
            }
        }
        // The candidates differ, so equal scores above are not all one number; the second region and the
        // first frame count.
        EXPECT_NE(expected[0].plane[0], expected[1].plane[0]);
        // This trial gets only the forward clip, so an equal score would mean that the second
        // region is ignored.
        EXPECT_NE(SettingsTrial(format, frames(false), run, 1, 1, firstUnscored)
                      .score(candidates[0], sigma)
                      .plane[0],
                  expected[0].plane[0]);
        // Without the last argument the first frame is scored as well, which must change the
        // result.
        EXPECT_NE(SettingsTrial(format, probe(), run, 1, 1).score(candidates[0], sigma).plane[0],
                  expected[0].plane[0]);
    }
}

// Without a cut in the probe the trial leaves the scene detector out of its runs, which changes no score;
// with one it keeps it, and the scores differ from runs that ignore the cut.
TEST(SettingsTrial, ScenesAreFollowedOnlyWhereTheProbeHasACut) {
    const VideoFormat format = formatAt(8);
    const std::vector<FileFrame> withCut = sceneFrames(8);
    // The first 7 frames are exactly the first scene, so they hold no cut.
    const std::vector<FileFrame> withoutCut(withCut.begin(), withCut.begin() + frameCount / 2);
    Filtering::Quillix::NoiseSettings candidate;
    for (int p = 0; p < 3; ++p) {
        candidate.edge[p] = 5.0;
        candidate.motion[p] = 12.0;
    }
    candidate.spatialStep = 0.3;
    candidate.temporalStep = 0.4;
    candidate.iterations = 3;
    candidate.center = 3;
    const double sigma[3] = {4.0, 3.0, 3.0};
    const auto risk = [&](const std::vector<FileFrame>& files, bool sceneCuts) {
        std::vector<VideoFrame> frames;
        for (const FileFrame& file : files) {
            frames.emplace_back(format);
            std::memcpy(frames.back().data(), file.data(), file.size());
        }
        const PipelineSettings run = makePipelineSettings(strongValues(), false, sceneCuts, Quality::High,
                                                          Filtering::Quillix::highestCpuLevel);
        // The frames are moved into the trial, so they are built anew for each call.
        return SettingsTrial(format, std::move(frames), run, 2, 1).score(candidate, sigma);
    };
    for (int p = 0; p < 3; ++p) {
        // All three planes must match to the last bit, since leaving the detector out is meant to
        // save work only.
        EXPECT_EQ(risk(withoutCut, true).plane[p], risk(withoutCut, false).plane[p]) << "plane " << p;
    }
    EXPECT_NE(risk(withCut, true).plane[0], risk(withCut, false).plane[0]);
}

// The trial runs an 8-bit video's probe at 16 bits (samples s << 8) for the fractional bits of its output:
// the diffusion then computes exactly what it computes at 8 bits, so the 16-bit output rounds to the 8-bit
// one (where it does not reach past 255).
TEST(SettingsTrial, SixteenBitsKeepWhatEightBitsRound) {
    const std::vector<FileFrame> narrow = sceneFrames(8);
    std::vector<FileFrame> wide;
    for (const FileFrame& frame : narrow) {
        FileFrame w(frame.size() * 2);
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // Low byte 0 and high byte s store s << 8 with the low byte first.
            w[2 * i] = 0;
            w[2 * i + 1] = frame[i];
        }
        wide.push_back(std::move(w));
    }
    for (int threads : {1, 3}) {
        const std::vector<uint8_t> eight = pipelineOutput({false, true, Quality::Normal, 8}, narrow, threads);
        const std::vector<uint8_t> sixteen =
            pipelineOutput({false, true, Quality::Normal, 16}, wide, threads);
        ASSERT_EQ(sixteen.size(), 2 * eight.size());
        std::size_t fractional = 0;
        for (std::size_t i = 0; i < eight.size(); ++i) {
            // The shift binds tighter than the or, so this joins the low and the high byte into
            // one 16-bit sample.
            const int fine = sixteen[2 * i] | sixteen[2 * i + 1] << 8;
            fractional += (fine & 255) != 0 ? 1 : 0;
            // Samples at 255 are left out because rounding can pass the 8-bit range there: 65500
            // gives (65500 + 128) >> 8 = 256.
            if (eight[i] < 255) {
                // Adding 128 rounds to nearest with halves up: 25728 is 100.5 * 256 and gives 101.
                ASSERT_EQ((fine + 128) >> 8, eight[i]) << "sample " << i;
            }
        }
        // Keeps the check above from being empty: if the output had no fractional bits, the
        // rounding would have nothing to show. More than half of the samples must have some.
        EXPECT_GT(fractional, eight.size() / 2);
    }
}

// The window, the memory estimate and the scene detector's history all follow one change of one stage.
TEST(PipelinePlan, OneStagesNeedsChangeTheWindowTheMemoryAndTheSceneHistory) {
    const VideoFormat format = formatAt(8);
    PipelineSettings settings =
        makePipelineSettings(strongValues(), false, true, Quality::High, Filtering::Quillix::highestCpuLevel);
    const PipelinePlan plan = planPipeline(format, settings);
    // A copy, so that the original plan stays as it was for the comparison.
    std::vector<StageNeeds> changed = plan.stages();
    ASSERT_EQ(changed.size(), 3u);  // scene split, denoise, average
    for (StageNeeds& stage : changed) {
        if (std::string(stage.name) == "average") {
            // Two more frames of delay in a single stage; the checks below expect the rest of the
            // plan to follow from this alone.
            stage.delay += 2;
        }
    }
    const PipelinePlan later(changed);
    Cli::Y4mFormat y4m;
    // Copies only the VideoFormat part of the Y4M format; its other members keep their initial
    // values.
    static_cast<VideoFormat&>(y4m) = format;
    EXPECT_EQ(later.windowFrames(), plan.windowFrames() + 2);
    // The history grows by 4, twice the added delay, while the window grows by 2.
    EXPECT_EQ(later.sceneHistory(), plan.sceneHistory() + 4);
    // The estimate for source frames must grow by the bytes of exactly the two frames added to the
    // window.
    EXPECT_EQ(Cli::estimateRunMemory(y4m, later, false).sourceFrames,
              Cli::estimateRunMemory(y4m, plan, false).sourceFrames + 2 * format.frameBytes());
    // The window holds the frame before, the frame, the iterations after, the detector's look-ahead and
    // the average's delay.
    EXPECT_EQ(plan.windowFrames(), 1 + 1 + 3 + 3 + qualityAverageRadius);
}

}  // namespace
}  // namespace Quillix::Pipeline
