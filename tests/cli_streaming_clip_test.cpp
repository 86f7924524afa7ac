/*
 * Checks that StreamingClip serves the right frames from a sliding window while its input is still
 * being read. makeStream builds Y4M bytes in memory and keeps the frames for comparison; each test
 * then chains MemorySource, Y4mReader and StreamingClip. Order matters: the header is read before
 * the clip is built, the window is allocated before readThrough, and frames are fetched after
 * that.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "io/byte_io.h"
#include "io/streaming_clip.h"
#include "io/y4m.h"
#include "support/cli_testing.h"

namespace Quillix::Cli {
namespace {

using Filtering::Colorspace;
using Filtering::Frame8;

using CliTesting::FileFrame;

// Frame n of the test stream starts with the byte n + 1, so a fetched frame shows which one it is.
struct Stream {
    std::vector<uint8_t> bytes;
    std::vector<FileFrame> frames;
};

// A 5 x 3 frame is 15 luma bytes and two 3 x 2 chroma planes, 27 bytes in all.
Stream makeStream(int frameCount) {
    const CliTesting::FileGeometry geometry = CliTesting::fileGeometry(Colorspace::YV12, 5, 3);
    Stream s;
    s.frames = CliTesting::makeFrames(geometry, frameCount, 7);
    for (int n = 0; n < frameCount; ++n) {
        s.frames[static_cast<std::size_t>(n)][0] = static_cast<uint8_t>(n + 1);
    }
    s.bytes = CliTesting::y4mBytes(" W5 H3 C420", s.frames);
    return s;
}

// Undoes the marker of makeStream, which fits in a byte for frame numbers up to 254.
int frameNumberOf(const Frame8& frame) {
    return frame.planes[0].data[0] - 1;
}

struct WindowCase {
    int frames;
    int iterations;
};

class StreamingWindow : public ::testing::TestWithParam<WindowCase> {};

// The tool's schedule: read through n + R, then serve n - 1 .. n + R. Every answer must be the frame
// an in-memory clip of the whole stream gives, clamped to its real length, although the length is
// only learnt when the input ends.
TEST_P(StreamingWindow, ServesClampedFramesLikeAClipThatKnowsItsLength) {
    const auto [frameCount, iterations] = GetParam();
    const Stream stream = makeStream(frameCount);
    MemorySource source(stream.bytes.data(), stream.bytes.size());
    Y4mReader reader(source);
    reader.readHeader();
    StreamingClip clip(reader);
    // Frames n - 1 to n + R are R + 2 frames, the least a window needs to serve one step.
    clip.allocateWindow(iterations + 2);
    for (int n = 0; n < frameCount; ++n) {
        clip.readThrough(n + iterations);
        ASSERT_LT(n, clip.framesRead());
        for (int k = n - 1; k <= n + iterations; ++k) {
            // With 3 frames, k = -1 gives frame 0 and k = 7 gives frame 2.
            const int expected = k < 0 ? 0 : k >= frameCount ? frameCount - 1 : k;
            const Frame8 frame = clip.getFrame(k);
            ASSERT_EQ(frameNumberOf(frame), expected) << "n " << n << " k " << k;
            // The 15 bytes are the whole luma plane, so its rows must lie exactly 5 bytes apart.
            ASSERT_EQ(std::memcmp(frame.planes[0].data,
                                  stream.frames[static_cast<std::size_t>(expected)].data(), 15),
                      0);
        }
        // Only the window is kept.
        const int64_t dropped = clip.framesRead() - (iterations + 2) - 1;
        // This is the newest frame outside the window. With 7 frames, 2 iterations and n = 3, six
        // frames are read, 2 to 5 are kept and dropped is 1. Early in the clip it is negative and
        // there is nothing to check.
        if (dropped >= 0) {
            EXPECT_FALSE(clip.holds(dropped));
            EXPECT_THROW(clip.fileFrame(dropped), std::logic_error);
        }
    }
    // With 0 iterations the loop never asks for a frame past the last, so this call makes the clip
    // meet the end of the input.
    clip.readThrough(frameCount + iterations + 5);
    EXPECT_TRUE(clip.ended());
    EXPECT_FALSE(clip.truncated());
    EXPECT_EQ(clip.frameCount, frameCount);
    EXPECT_EQ(frameNumberOf(clip.getFrame(1 << 30)), frameCount - 1);
}

INSTANTIATE_TEST_SUITE_P(Lengths, StreamingWindow,
                         ::testing::Values(WindowCase{1, 0}, WindowCase{1, 5}, WindowCase{2, 1},
                                           WindowCase{3, 5}, WindowCase{7, 2}, WindowCase{10, 0},
                                           WindowCase{10, 1}, WindowCase{12, 4}),
                         [](const ::testing::TestParamInfo<WindowCase>& info) {
                             return std::to_string(info.param.frames) + "Frames" +
                                    std::to_string(info.param.iterations) + "Iterations";
                         });

TEST(StreamingClipFormat, TakesTheHeadersFormatAndViewsFramesAtTheFrameworksSizes) {
    const Stream stream = makeStream(2);
    MemorySource source(stream.bytes.data(), stream.bytes.size());
    Y4mReader reader(source);
    reader.readHeader();
    StreamingClip clip(reader);
    EXPECT_EQ(clip.width, 5);
    EXPECT_EQ(clip.height, 3);
    EXPECT_EQ(clip.colorspace, Colorspace::YV12);
    // The count follows what has been read: 0 here and 1 after readThrough(0), although the stream
    // has two frames.
    EXPECT_EQ(clip.frameCount, 0);
    clip.allocateWindow(3);
    clip.readThrough(0);
    EXPECT_EQ(clip.frameCount, 1);
    const Frame8 frame = clip.getFrame(0);
    EXPECT_EQ(frame.planes[1].width, 2);   // 5 / 2
    EXPECT_EQ(frame.planes[1].height, 1);  // 3 / 2
    EXPECT_EQ(frame.planes[1].pitch, 3);   // the file's (5 + 1) / 2
    EXPECT_EQ(clip.fileFrame(0).file().planes[1].height, 2);
}

TEST(StreamingClipTruncation, KeepsTheCompleteFramesAndDropsTheSlotTheCutFrameOverwrote) {
    Stream stream = makeStream(5);
    // Removes the end of frame 4's last chroma plane; its frame line and 23 of its 27 bytes
    // remain.
    stream.bytes.resize(stream.bytes.size() - 4);
    MemorySource source(stream.bytes.data(), stream.bytes.size());
    Y4mReader reader(source);
    reader.readHeader();
    StreamingClip clip(reader);
    clip.allocateWindow(3);
    // Frames 1, 2 and 3 fill the three slots when frame 4 begins to arrive, so it replaces the
    // oldest, frame 1. Frame 3 is then the last one and answers the request for frame 10.
    clip.readThrough(100);
    EXPECT_TRUE(clip.ended());
    EXPECT_TRUE(clip.truncated());
    EXPECT_EQ(clip.frameCount, 4);
    EXPECT_EQ(frameNumberOf(clip.getFrame(10)), 3);
    EXPECT_TRUE(clip.holds(2));
    EXPECT_FALSE(clip.holds(1));  // its slot received the cut frame 4
}

}  // namespace
}  // namespace Quillix::Cli
