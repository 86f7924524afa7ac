// Chunks planned at scene cuts: where they start, and that joined they are the full run.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli/chunk_plan.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

const std::string tool = QX_DENOISE_PATH;

// Calls the planner directly, with no video involved. Each row gives the exact starts, and the
// loop also checks what any plan must satisfy: chunks follow each other without gap or overlap,
// none is empty, and together they cover the clip.
TEST(ChunkPlan, ChunksStartAtTheCutNearestEachEvenSplit) {
    struct Case {
        const char* what;
        int64_t frames;
        std::vector<int64_t> cuts;
        int count;
        std::vector<int64_t> starts;
        // True only where the start is a cut from the list. A start at 0 is expected to be false,
        // as is an even split that no cut replaced.
        std::vector<bool> atCut;
    };
    // With 100 frames in 3 chunks the even splits fall near 33 and 67, and cuts 23 and 52 replace
    // them. In 4 chunks the splits are 25, 50 and 75: cut 5 is 20 frames from 25 and is ignored,
    // while cut 40 is 10 from 50 and 15 from 25, so it moves only the split at 50. Asking for 8
    // chunks of 3 frames gives 3 chunks of one frame.
    const Case cases[] = {
        {"no cuts: even splits", 100, {}, 4, {0, 25, 50, 75}, {false, false, false, false}},
        {"cuts near the splits", 100, {23, 52, 90}, 3, {0, 23, 52}, {false, true, true}},
        {"a cut too far from a split", 100, {5, 50}, 4, {0, 25, 50, 75}, {false, false, true, false}},
        {"two splits nearest one cut", 100, {40}, 4, {0, 25, 40, 75}, {false, false, true, false}},
        {"more chunks than frames", 3, {}, 8, {0, 1, 2}, {false, false, false}},
        {"one chunk", 10, {5}, 1, {0}, {false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<Cli::Chunk> chunks = Cli::planChunks(c.frames, c.cuts, c.count);
        ASSERT_EQ(chunks.size(), c.starts.size());
        // The frame at which the next chunk has to begin: the end of the one before it.
        int64_t next = 0;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].seek, c.starts[i]);
            EXPECT_EQ(chunks[i].seek, next);
            EXPECT_GT(chunks[i].frames, 0);
            EXPECT_EQ(chunks[i].startsAtCut, c.atCut[i]);
            next = chunks[i].seek + chunks[i].frames;
        }
        EXPECT_EQ(next, c.frames);
    }
}

// Three scenes; the planned chunks, each run on its own (no warm-up at the cuts), join into the full run.
TEST(ChunkPlan, PlannedChunksJoinIntoTheFullRunWithoutWarmup) {
    TemporaryFolder folder;
    const FileGeometry g = fileGeometry(Colorspace::YV12, 64, 48);
    std::vector<FileFrame> frames = makeFrames(g, 30, 4);
    // Inverting frames 10 to 19 makes an abrupt change at frame 10 and, with the replaced frames
    // that follow, another at 20.
    for (int n = 10; n < 20; ++n) {
        for (uint8_t& sample : frames[static_cast<std::size_t>(n)]) {
            sample = static_cast<uint8_t>(255 - sample);
        }
    }
    const std::vector<FileFrame> third = makeFrames(g, 10, 99);
    for (int n = 20; n < 30; ++n) {
        FileFrame& frame = frames[static_cast<std::size_t>(n)];
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // The last scene comes from a different set of frames, read back to front and shifted
            // by half the sample range with wraparound, so that it resembles neither scene before
            // it.
            frame[i] = static_cast<uint8_t>(
                (third[static_cast<std::size_t>(n - 20)][frame.size() - 1 - i] + 128) & 0xff);
        }
    }
    const std::string fields = " W64 H48 F25:1 Ip C420jpeg";
    const std::string in = folder.path("in.y4m");
    writeFile(in, y4mBytes(fields, frames));
    const std::string planFile = folder.path("plan.txt");
    const ProcessResult planned = runProcess(tool, {"--plan-chunks", "3", in}, "", planFile);
    ASSERT_EQ(planned.exitStatus, 0) << planned.standardError;
    const std::vector<uint8_t> planBytes = readFile(planFile);
    std::istringstream lines(std::string(planBytes.begin(), planBytes.end()));
    std::vector<std::string> plan;
    for (std::string line; std::getline(lines, line);) {
        plan.push_back(line);
    }
    ASSERT_EQ(plan.size(), 3u);
    // The even splits of 30 frames in 3 are 10 and 20, exactly the cuts. The first chunk has no
    // --warmup 0 because frame 0 does not count as a cut.
    EXPECT_EQ(plan[0], "--scene-cuts --seek 0 --frames 10");
    EXPECT_EQ(plan[1], "--scene-cuts --seek 10 --frames 10 --warmup 0");
    EXPECT_EQ(plan[2], "--scene-cuts --seek 20 --frames 10 --warmup 0");

    // The whole run and every part share these settings; a difference in any of them could change
    // the bytes and spoil the comparison.
    const std::vector<std::string> settings = {"--no-auto", "--edge",       "6", "--motion",
                                               "6",         "--iterations", "3"};
    std::vector<std::string> whole = settings;
    whole.insert(whole.end(), {"--quiet", "--scene-cuts", in, folder.path("whole.y4m")});
    ASSERT_EQ(runProcess(tool, whole).exitStatus, 0);
    std::vector<uint8_t> joined = y4mBytes(fields, {});
    for (std::size_t i = 0; i < plan.size(); ++i) {
        std::vector<std::string> arguments = settings;
        // Progress output is wanted here, unlike in the whole run: with --quiet the search for
        // "warm-up" below could pass without proving anything.
        arguments.push_back("--progress");
        std::istringstream words(plan[i]);
        for (std::string word; words >> word;) {
            arguments.push_back(word);
        }
        const std::string part = folder.path("part" + std::to_string(i) + ".y4m");
        arguments.insert(arguments.end(), {in, part});
        const ProcessResult result = runProcess(tool, arguments);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_EQ(result.standardError.find("warm-up"), std::string::npos) << result.standardError;
        const std::vector<uint8_t> bytes = readFile(part);
        // Each part is a complete file with its own header, which must be dropped before joining:
        // 9 bytes of "YUV4MPEG2", the 26 of fields and a newline, 36 in all.
        joined.insert(joined.end(), bytes.begin() + static_cast<std::ptrdiff_t>(10 + fields.size()),
                      bytes.end());
    }
    EXPECT_TRUE(joined == readFile(folder.path("whole.y4m")));
}

}  // namespace
}  // namespace Quillix::CliTesting
