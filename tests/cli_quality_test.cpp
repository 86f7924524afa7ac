/*
 * Runs the denoiser tool as a separate process on small generated Y4M files and checks that
 * --quality high gives the denoiser's output averaged over neighbouring frames, byte for byte. The
 * tests rebuild the expected result themselves: denoised frames come from expectedOutput or from a
 * run without the average, are wrapped in plane views, and go through referenceAverageFrame or,
 * where noise varies across the picture, a TemporalAverager. Runs share one output path, so a
 * result needed later is read into memory before the next run replaces it. Further tests cover
 * options chosen from the noise, replaying a printed command line, and refused words.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "average/temporal_average.h"
#include "support/average_reference.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Filtering::Value;

const std::string tool = QX_DENOISE_PATH;

// What --quality high averages over and how its match threshold follows the luma motion threshold.
constexpr int32_t radius = 3;
// Multiplied by the luma motion threshold and rounded to an integer, so motion 6 gives a match
// threshold of 432 and motion 9 gives 648.
constexpr double thresholdPerMotionLevel = 72.0;

// Views of the planes of a frame of file bytes; the sizes here are even, so the denoiser's planes are
// the file's.
Filtering::Frame8 frameView(const FileGeometry& g, FileFrame& bytes) {
    // Planes beyond g.planes stay default-constructed, which is what a gray frame needs.
    Filtering::Plane8 planes[3];
    std::size_t offset = 0;
    for (int p = 0; p < g.planes; ++p) {
        // The width is passed twice because rows in the file follow each other without padding.
        // For 48x32 YV12 the planes start at bytes 0, 1536 and 1920 of a 2304-byte frame. The view
        // points into the caller's bytes, which must outlive it and must not be reallocated.
        planes[p] =
            Filtering::Plane8(bytes.data() + offset, g.planeWidth[p], g.planeWidth[p], g.planeHeight[p]);
        offset += static_cast<std::size_t>(g.planeWidth[p]) * static_cast<std::size_t>(g.planeHeight[p]);
    }
    return Filtering::Frame8(g.colorspace, planes);
}

// The denoiser's output from frame max(0, seek - radius) on, each frame written then averaged with its
// neighbours among those denoised frames; frames seek .. seek + count - 1 (count -1: to the end).
std::vector<uint8_t> expectedHighQuality(const std::string& fields, const FileGeometry& g,
                                         const std::vector<FileFrame>& frames,
                                         const std::vector<std::pair<std::string, Value>>& arguments,
                                         float motion, int seek, int count) {
    // The average of frame seek reaches back radius frames, so denoising starts that much earlier,
    // but not before frame 0: seek 4 starts at 1, seek 2 at 0.
    const int first = std::max(0, seek - radius);
    // The count is -1 even when the caller wants few frames, since the last wanted frame also
    // averages with later ones. With seek 4 and count 2, frame 5 still needs frames 6 to 8.
    const std::vector<uint8_t> denoisedFile = expectedOutput(fields, g, frames, arguments, first, -1);
    const std::string header = "YUV4MPEG2" + fields + "\n";
    std::vector<FileFrame> denoised;
    std::size_t offset = header.size();
    // Walks the file frame by frame from the end of the header. A result without frames skips the
    // loop and leaves denoised empty.
    while (offset < denoisedFile.size()) {
        offset += 6;  // "FRAME\n"
        denoised.emplace_back(denoisedFile.begin() + static_cast<std::ptrdiff_t>(offset),
                              denoisedFile.begin() + static_cast<std::ptrdiff_t>(offset + g.frameBytes));
        offset += g.frameBytes;
    }
    // Indexed by frame number: frames before first stay empty and are never read.
    std::vector<FileFrame> byNumber(static_cast<std::size_t>(first));
    byNumber.insert(byNumber.end(), denoised.begin(), denoised.end());
    std::vector<Filtering::Frame8> views;
    for (FileFrame& f : byNumber) {
        // Gives the placeholder frames before first real storage, so that frameView computes its
        // plane pointers inside an allocation. Denoised frames already have this size. The views
        // point into byNumber, which must not change size from here on.
        f.resize(g.frameBytes);
        views.push_back(frameView(g, f));
    }
    // The last frame comes from the source, not from the denoised list, so a seek past the end
    // gives an empty range: with nine frames and seek 20, n would run from 20 to 8 and the result
    // is the header alone.
    const int last = static_cast<int>(frames.size()) - 1;
    const int end = count < 0 ? last : std::min(last, seek + count - 1);
    const auto threshold = static_cast<int32_t>(std::lround(thresholdPerMotionLevel * motion));
    std::vector<uint8_t> out(header.begin(), header.end());
    for (int n = seek; n <= end; ++n) {
        FileFrame averaged(g.frameBytes);
        // Passing first and last keeps the window inside the denoised frames. For seek 4 of nine
        // frames, frame 4 uses 1 to 7, while frame 8 would have just 5 to 8.
        QuillixTest::referenceAverageFrame(frameView(g, averaged), views, n, first, last, radius, threshold);
        const std::string frameLine = "FRAME\n";
        out.insert(out.end(), frameLine.begin(), frameLine.end());
        out.insert(out.end(), averaged.begin(), averaged.end());
    }
    return out;
}

// Google Test builds a new fixture for each test, so each has its own folder and a fresh input
// file. The members depend on their order: folder must come before the two paths made from it, and
// geometry before frames.
class QualityTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string in = folder.path("in.y4m");
    std::string out = folder.path("out.y4m");
    const std::string fields = " W48 H32 F25:1 C420jpeg";
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 48, 32);
    const std::vector<FileFrame> frames = makeFrames(geometry, 9, 21);

    // Writes the 8-bit input. Tests of deep video overwrite the same path with their own stream
    // before they run the tool.
    void SetUp() override { writeFile(in, y4mBytes(fields, frames)); }
    ProcessResult run(std::vector<std::string> arguments) {
        // Turns off automatic settings, so the options a test passes decide the result. The fixed
        // words go in front and the two paths at the end, input before output, with the test's
        // options between them.
        arguments.insert(arguments.begin(), {"--no-auto", "--quiet"});
        arguments.push_back(in);
        arguments.push_back(out);
        return runProcess(tool, arguments);
    }
};

TEST_F(QualityTest, HighAveragesTheDenoisedFramesOverTheirNeighbours) {
    struct Case {
        std::vector<std::string> options;
        std::vector<std::pair<std::string, Value>> arguments;
        // The luma motion threshold in effect, which the model needs as a number. It has to agree
        // with options: it equals --motion unless --motiony overrides it, as in the second case.
        float motion;
        int seek;
        int count;
    };
    // The same settings appear twice per case, as words for the tool and as values for the model,
    // and both must change together. The seeks cover the start of the clip, its middle, its last
    // frame 8, and 20, which lies past the end.
    const std::vector<Case> cases = {
        {{"--motion", "6", "--edge", "4"}, {{"motion", Value(6.0f)}, {"edge", Value(4.0f)}}, 6.0f, 0, -1},
        // The luma threshold sets the match threshold.
        {{"--motion", "2", "--motiony", "9", "--iterations", "2"},
         {{"motion", Value(2.0f)}, {"motiony", Value(9.0f)}, {"iterations", Value(2)}},
         9.0f,
         0,
         -1},
        // Frames before --seek are denoised as neighbours; the last frames have fewer.
        {{"--motion", "6", "--seek", "4", "--frames", "2"}, {{"motion", Value(6.0f)}}, 6.0f, 4, 2},
        {{"--motion", "6", "--seek", "2"}, {{"motion", Value(6.0f)}}, 6.0f, 2, -1},
        {{"--motion", "6", "--frames", "1"}, {{"motion", Value(6.0f)}}, 6.0f, 0, 1},
        {{"--motion", "6", "--seek", "8"}, {{"motion", Value(6.0f)}}, 6.0f, 8, -1},
        {{"--motion", "6", "--seek", "20"}, {{"motion", Value(6.0f)}}, 6.0f, 20, -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const std::vector<uint8_t> expected =
            expectedHighQuality(fields, geometry, frames, c.arguments, c.motion, c.seek, c.count);
        // Thread counts and instruction sets change no sample; checked on the first case.
        std::vector<std::vector<std::string>> settings = {{}};
        if (i == 0) {
            settings = {{"--threads", "1"}, {"--threads", "5", "--cpu", "none"}, {}};
        }
        for (const std::vector<std::string>& setting : settings) {
            std::vector<std::string> options = c.options;
            options.insert(options.end(), setting.begin(), setting.end());
            // Upper case joined with an equals sign, where other tests pass the lower-case word as
            // a separate argument. Both spellings have to select the average.
            options.push_back("--quality=HIGH");
            // The model rebuilds the denoiser at seek - radius: no warm-up before it.
            options.push_back("--warmup=0");
            std::remove(out.c_str());  // a run that writes no frame leaves an existing file as it was
            const ProcessResult result = run(options);
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_TRUE(readFile(out) == expected)
                << "case " << i << ", " << setting.size() << " setting words";
        }
    }
}

TEST_F(QualityTest, TheNoiseRuleChoosesALighterDiffusionBeforeTheAverage) {
    // The rule printed for a given noise, and a run with it equal to the same options given by hand.
    const std::string printed = folder.path("printed.txt");
    // With --estimate the tool is given no output path. What it prints is captured in the file
    // named by the last argument of runProcess, then searched for the chosen options.
    ASSERT_EQ(runProcess(tool, {"--choose", "rule", "--noise", "8", "--quality", "high", "--estimate", in},
                         "", printed)
                  .exitStatus,
              0);
    const std::vector<uint8_t> bytes = readFile(printed);
    const std::string line(bytes.begin(), bytes.end());
    // The fixture's random texture reads as fine detail.
    const std::string chosen =
        "--edgey 4.32 --edgeu 6.91 --edgev 6.91 --motiony 20.8 --motionu 52 --motionv 52 --sstep 0.43 "
        "--tstep 0.45 --iterations 4 --center 28";
    EXPECT_NE(line.find(chosen), std::string::npos) << line;
    // The same noise without --quality high must not lead to these options, which shows that the
    // choice depends on the average that follows.
    ASSERT_EQ(
        runProcess(tool, {"--choose", "rule", "--noise", "8", "--estimate", in}, "", printed).exitStatus, 0);
    const std::vector<uint8_t> alone = readFile(printed);
    EXPECT_EQ(std::string(alone.begin(), alone.end()).find(chosen), std::string::npos);

    ASSERT_EQ(run({"--choose", "rule", "--noise", "8", "--quality", "high", "--no-scene-cuts"}).exitStatus,
              0);
    // Read into memory now, because the run with options given by hand writes to the same path.
    const std::vector<uint8_t> automatic = readFile(out);
    std::vector<std::string> byHand = {"--quality", "high"};
    std::size_t start = 0;
    // Splits the printed options at single spaces into separate arguments. For the last word find
    // returns npos, which min turns into the string's length; start then lies one past that length
    // and the loop ends.
    while (start < chosen.size()) {
        const std::size_t end = std::min(chosen.find(' ', start), chosen.size());
        byHand.push_back(chosen.substr(start, end - start));
        start = end + 1;
    }
    ASSERT_EQ(run(byHand).exitStatus, 0);
    EXPECT_TRUE(readFile(out) == automatic);
}

TEST(QualityLocalNoise, TheThresholdsRiseWhereTheSourceIsNoisier) {
    // A still picture under fresh noise in every frame, of sigma 2 on the left half and 8 on the right.
    TemporaryFolder folder;
    const std::string in = folder.path("in.y4m");
    const std::string out = folder.path("out.y4m");
    const std::string fields = " W128 H48 F25:1 C420jpeg";
    const FileGeometry g = fileGeometry(Colorspace::YV12, 128, 48);
    // One picture serves all eight frames, so noise is the sole difference between them and the
    // average has a still scene to work on.
    const FileFrame picture = makeFrames(g, 1, 4).front();
    std::mt19937 random(17);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::vector<FileFrame> frames;
    for (int i = 0; i < 8; ++i) {
        FileFrame frame = picture;
        std::size_t offset = 0;
        for (int p = 0; p < g.planes; ++p) {
            for (int32_t y = 0; y < g.planeHeight[p]; ++y) {
                for (int32_t x = 0; x < g.planeWidth[p]; ++x) {
                    uint8_t& v = frame[offset + static_cast<std::size_t>(y * g.planeWidth[p] + x)];
                    // Comparing 2 * x with the plane's own width puts the border at the middle of
                    // each plane: x = 64 in the 128-wide luma and x = 32 in the 64-wide chroma.
                    const double s = 2 * x < g.planeWidth[p] ? 2.0 : 8.0;
                    // Rounds and clamps before the cast, since a noisy value can leave 0 to 255
                    // and converting such a double to uint8_t is undefined.
                    v = static_cast<uint8_t>(std::clamp(std::round(v + s * gauss(random)), 0.0, 255.0));
                }
            }
            offset += static_cast<std::size_t>(g.planeWidth[p]) * static_cast<std::size_t>(g.planeHeight[p]);
        }
        frames.push_back(frame);
    }
    writeFile(in, y4mBytes(fields, frames));
    const std::vector<std::pair<std::string, Value>> arguments = {
        {"motion", Value(8.0f)}, {"edge", Value(1.0f)}, {"iterations", Value(1)}};
    const std::vector<uint8_t> denoisedFile = expectedOutput(fields, g, frames, arguments);
    const std::string header = "YUV4MPEG2" + fields + "\n";
    std::vector<FileFrame> denoised;
    // Starts past the header and the first 6-byte "FRAME\n", then steps over one frame and the
    // next such line. After the last frame the offset is 6 beyond the end of the file, which stops
    // the loop.
    for (std::size_t offset = header.size() + 6; offset < denoisedFile.size(); offset += g.frameBytes + 6) {
        denoised.emplace_back(denoisedFile.begin() + static_cast<std::ptrdiff_t>(offset),
                              denoisedFile.begin() + static_cast<std::ptrdiff_t>(offset + g.frameBytes));
    }
    ASSERT_EQ(denoised.size(), frames.size());
    // The averager fed each denoised frame, and before each average the noisy source of its frame.
    const auto threshold = static_cast<int32_t>(std::lround(thresholdPerMotionLevel * 8.0));
    const int last = static_cast<int>(frames.size()) - 1;
    std::vector<uint8_t> expected(header.begin(), header.end());
    // A second stream, built beside the expected one with a single threshold. It serves to prove
    // that the local thresholds matter on this input.
    std::vector<uint8_t> oneThreshold = expected;
    Filtering::Quillix::Filters::Spatial::TemporalAverager averager(Colorspace::YV12, 128, 48, radius,
                                                                    threshold);
    averager.enableLocalThresholds();
    std::vector<Filtering::Frame8> views;
    for (FileFrame& f : denoised) {
        views.push_back(frameView(g, f));
    }
    // Appends frame n to both streams. The parameter through is the newest frame fed so far and
    // bounds the window; it must be at least n + radius, or the clip's last frame near the end,
    // for the window to be complete. The source luma has to be set before average, as it belongs
    // to frame n and not to the frame fed last.
    const auto emit = [&](int n, int through) {
        FileFrame averaged(g.frameBytes);
        FileFrame plain(g.frameBytes);
        averager.setSourceLuma(frameView(g, frames[static_cast<std::size_t>(n)]).planes[0]);
        averager.average(n, 0, through, frameView(g, averaged));
        QuillixTest::referenceAverageFrame(frameView(g, plain), views, n, 0, through, radius, threshold);
        for (auto* stream : {&expected, &oneThreshold}) {
            const std::string frameLine = "FRAME\n";
            stream->insert(stream->end(), frameLine.begin(), frameLine.end());
        }
        expected.insert(expected.end(), averaged.begin(), averaged.end());
        oneThreshold.insert(oneThreshold.end(), plain.begin(), plain.end());
    };
    // Frames go in as the tool denoises them; each is averaged once radius more are in.
    for (int m = 0; m <= last; ++m) {
        const Filtering::Frame8 slot = averager.frameSlot(m);
        for (int p = 0; p < g.planes; ++p) {
            for (int32_t y = 0; y < g.planeHeight[p]; ++y) {
                // Copies row by row, because the rows of the averager's slot need not lie as close
                // together as those of the packed file frame.
                std::copy_n(views[static_cast<std::size_t>(m)].planes[p].row(y), g.planeWidth[p],
                            slot.planes[p].row(y));
            }
        }
        // With radius 3, frame 0 is averaged once frame 3 is in, and feeding frame 7 releases
        // frame 4.
        if (m >= radius) {
            emit(m - radius, m);
        }
    }
    // The last radius frames never get a full set of later neighbours, so they are averaged after
    // the feeding ends: here frames 5, 6 and 7, each with through at 7.
    for (int n = std::max(0, last + 1 - radius); n <= last; ++n) {
        emit(n, last);
    }
    // The fixture shows the difference: one threshold would average the noisy half less.
    ASSERT_FALSE(expected == oneThreshold);
    // Both thread counts must give the same bytes as the averager fed from this one loop.
    for (const char* threads : {"1", "4"}) {
        const ProcessResult result =
            runProcess(tool, {"--no-auto", "--quiet", "--motion", "8", "--edge", "1", "--iterations", "1",
                              "--quality", "high", "--threads", threads, in, out});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readFile(out) == expected) << threads << " threads";
    }
}

// Deep video: 8-bit frames of noisy structure widened to b bits with random low bits, as little-endian
// sample pairs.
std::vector<FileFrame> deepFrames(const std::vector<FileFrame>& frames, int b, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<FileFrame> deep;
    for (const FileFrame& frame : frames) {
        FileFrame bytes(2 * frame.size());
        for (std::size_t i = 0; i < frame.size(); ++i) {
            // At 10 bits a sample of 200 becomes 800 plus a random 0 to 3; at 16 bits 255 becomes
            // at most 65535. The random bits make the samples use the full depth, so a path that
            // dropped them would give different output.
            const uint32_t value =
                (static_cast<uint32_t>(frame[i]) << (b - 8)) | (random() & ((1u << (b - 8)) - 1));
            bytes[2 * i] = static_cast<uint8_t>(value & 0xff);
            bytes[2 * i + 1] = static_cast<uint8_t>(value >> 8);
        }
        deep.push_back(std::move(bytes));
    }
    return deep;
}

// The frames of a deep Y4M stream whose FRAME lines carry nothing, as 16-bit samples.
std::vector<std::vector<uint16_t>> deepSamples(const std::vector<uint8_t>& file, std::size_t frameSamples) {
    std::vector<std::vector<uint16_t>> frames;
    // The header ends at the first newline. With no newline, as in an empty file, the offset lands
    // past the end and no frames are returned.
    std::size_t offset =
        static_cast<std::size_t>(std::find(file.begin(), file.end(), '\n') - file.begin()) + 1;
    while (offset < file.size()) {
        offset += 6;  // "FRAME\n"
        std::vector<uint16_t> samples(frameSamples);
        for (std::size_t i = 0; i < frameSamples; ++i) {
            // Puts the low byte first, the reverse of how deepFrames splits a sample.
            samples[i] = static_cast<uint16_t>(file[offset + 2 * i] | (file[offset + 2 * i + 1] << 8));
        }
        frames.push_back(std::move(samples));
        offset += 2 * frameSamples;
    }
    return frames;
}

// The 16-bit counterpart of frameView. Offsets count samples rather than bytes, so the 8-bit
// geometry applies unchanged. The view points into samples, which must stay alive and keep its
// size while the view is used.
Filtering::Frame16 deepView(const FileGeometry& g, std::vector<uint16_t>& samples) {
    Filtering::Plane16 planes[3];
    std::size_t offset = 0;
    for (int p = 0; p < g.planes; ++p) {
        planes[p] =
            Filtering::Plane16(samples.data() + offset, g.planeWidth[p], g.planeWidth[p], g.planeHeight[p]);
        offset += static_cast<std::size_t>(g.planeWidth[p]) * static_cast<std::size_t>(g.planeHeight[p]);
    }
    return Filtering::Frame16(g.colorspace, planes);
}

TEST_F(QualityTest, HighAveragesDeepVideoAtItsDepth) {
    // The tool's own output without the average (tested against the denoiser elsewhere) from frame
    // max(0, seek - radius) on, then the reference average of those frames at their depth.
    struct Case {
        Colorspace colorspace;
        const char* chroma;  // the C field's name before the depth
        int b;
        // Must begin with --motion and its value, since the test reads the luma threshold from the
        // second word.
        std::vector<std::string> options;
        int seek;
        int count;
    };
    const std::vector<Case> cases = {
        {Colorspace::YV12, "420p", 10, {"--motion", "6", "--edge", "4"}, 0, -1},
        {Colorspace::YV24, "444p", 16, {"--motion", "5", "--seek", "4", "--frames", "3"}, 4, 3},
        {Colorspace::Gray, "mono", 12, {"--motion", "7", "--iterations", "2", "--seek", "2"}, 2, -1},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // This geometry counts one byte per sample, so its frameBytes is used below as the number
        // of samples in a deep frame, which takes twice as many bytes in the file.
        const FileGeometry g = fileGeometry(c.colorspace, 48, 32);
        const std::string deepFields = " W48 H32 F25:1 C" + std::string(c.chroma) + std::to_string(c.b);
        writeFile(in,
                  y4mBytes(deepFields, deepFrames(makeFrames(g, 9, 40 + static_cast<uint32_t>(i)), c.b, 3)));
        std::vector<std::string> plain;
        for (std::size_t k = 0; k < c.options.size(); ++k) {
            if (c.options[k] == "--seek" || c.options[k] == "--frames") {
                // Skips the option's value here, and the loop's own increment moves on to the next
                // option.
                ++k;  // the plain run writes every frame from seek - radius on
            } else {
                plain.push_back(c.options[k]);
            }
        }
        const int first = std::max(0, c.seek - radius);
        // Starts the plain run where the averaging run needs its first neighbour. Without warm-up
        // on either side, both begin denoising from the same frame.
        plain.insert(plain.end(), {"--seek", std::to_string(first), "--warmup=0"});
        ASSERT_EQ(run(plain).exitStatus, 0);
        std::vector<std::vector<uint16_t>> denoised = deepSamples(readFile(out), g.frameBytes);
        // Indexed by frame number; the frames before first stay empty and are never read.
        denoised.insert(denoised.begin(), static_cast<std::size_t>(first),
                        std::vector<uint16_t>(g.frameBytes));
        std::vector<Filtering::Frame16> views;
        for (std::vector<uint16_t>& f : denoised) {
            views.push_back(deepView(g, f));
        }
        // Taken after the padding, so it is a frame number. For seek 4 the plain run writes frames
        // 1 to 8, one placeholder goes in front, and last is 8.
        const int last = static_cast<int>(denoised.size()) - 1;
        const int end = c.count < 0 ? last : std::min(last, c.seek + c.count - 1);
        const float motion = std::stof(c.options[1]);
        // The threshold is computed as for 8-bit video, 432 for motion 6, and the reference
        // receives the depth as a separate argument.
        const auto threshold = static_cast<int32_t>(std::lround(thresholdPerMotionLevel * motion));
        std::vector<std::vector<uint16_t>> expected;
        for (int n = c.seek; n <= end; ++n) {
            expected.emplace_back(g.frameBytes);
            // The view of expected.back() is used within this call alone, so the next emplace_back
            // may move the frames freely.
            QuillixTest::referenceAverageFrame(deepView(g, expected.back()), views, n, first, last, radius,
                                               threshold, c.b);
        }
        std::vector<std::vector<std::string>> settings = {{}};
        if (i == 0) {
            settings = {{"--threads", "1"},
                        {"--threads", "3", "--cpu", "none"},
                        {"--threads", "8", "--cpu", "sse4.1"},
                        {}};
        }
        for (const std::vector<std::string>& setting : settings) {
            std::vector<std::string> options = c.options;
            options.insert(options.end(), setting.begin(), setting.end());
            // The options are the case's own, with --seek and --frames back in place, so this run
            // must write just the wanted frames.
            options.insert(options.end(), {"--quality", "high", "--warmup=0"});
            const ProcessResult result = run(options);
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            EXPECT_TRUE(deepSamples(readFile(out), g.frameBytes) == expected)
                << "case " << i << ", " << setting.size() << " setting words";
        }
    }
}

TEST_F(QualityTest, AutoAtTenBitsIsReproducedByItsCommandLine) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 48, 32);
    writeFile(in, y4mBytes(" W48 H32 F25:1 C420p10 XYSCSS=420P10", deepFrames(makeFrames(g, 12, 5), 10, 8)));
    // Calls the tool directly, as the fixture's run would add --no-auto and --quiet, while this
    // test needs automatic settings and the message on standard error.
    const ProcessResult automatic = runProcess(tool, {"--auto", "--quality", "high", in, out});
    ASSERT_EQ(automatic.exitStatus, 0) << automatic.standardError;
    const std::string marker = "the same run: qx_denoise ";
    const std::size_t at = automatic.standardError.find(marker);
    ASSERT_NE(at, std::string::npos) << automatic.standardError;
    // Takes the rest of the line after the marker. If no newline follows, the length becomes very
    // large and substr stops at the end of the text.
    std::istringstream line(automatic.standardError.substr(
        at + marker.size(), automatic.standardError.find('\n', at) - at - marker.size()));
    std::vector<std::string> again;
    // Splits at white space without handling quotes, so the paths on the printed line must not
    // contain blanks.
    for (std::string word; line >> word;) {
        again.push_back(word);
    }
    ASSERT_GE(again.size(), 2u);
    EXPECT_NE(std::find(again.begin(), again.end(), "high"), again.end()) << automatic.standardError;
    const std::string reproduced = folder.path("reproduced.y4m");
    // The last word of the printed line is taken to be the output path. Replacing it keeps the
    // first result in place for the comparison.
    again.back() = reproduced;
    const ProcessResult manual = runProcess(tool, again);
    ASSERT_EQ(manual.exitStatus, 0) << manual.standardError;
    EXPECT_TRUE(readFile(out) == readFile(reproduced));
    // The average changed the diffusion's output.
    ASSERT_EQ(runProcess(tool, {"--quiet", "--auto", in, reproduced}).exitStatus, 0);
    EXPECT_FALSE(readFile(out) == readFile(reproduced));
}

TEST_F(QualityTest, NormalIsTheDefaultAndOtherWordsAreRefused) {
    const std::vector<std::pair<std::string, Value>> arguments = {{"motion", Value(6.0f)}};
    ASSERT_EQ(run({"--motion", "6", "--quality", "normal"}).exitStatus, 0);
    // The expected bytes come straight from the denoiser model, with no averaging step.
    EXPECT_TRUE(readFile(out) == expectedOutput(fields, geometry, frames, arguments));
    // The last repetition wins.
    ASSERT_EQ(run({"--motion", "6", "--quality", "high", "--quality", "normal"}).exitStatus, 0);
    EXPECT_TRUE(readFile(out) == expectedOutput(fields, geometry, frames, arguments));
    // An unknown word and an empty one must both end with exit status 2 and a message naming the
    // accepted words.
    for (const char* bad : {"--quality=best", "--quality="}) {
        const ProcessResult result = run({bad});
        EXPECT_EQ(result.exitStatus, 2) << bad;
        EXPECT_NE(result.standardError.find("--quality needs normal or high"), std::string::npos)
            << result.standardError;
    }
}

}  // namespace
}  // namespace Quillix::CliTesting
