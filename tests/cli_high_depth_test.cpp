// 9- to 16-bit Y4M through qx_denoise. An input whose samples are 8-bit values times 2^(b - 8) takes the
// very steps of the 8-bit run (same working samples, same motion records), so its b-bit output must be
// the b-bit export of the working samples whose 8-bit export is the 8-bit output.
#include <gtest/gtest.h>

#include <png.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "denoiser/working_planes.h"
#include "framework/frame_buffer.h"
#include "support/cli_testing.h"
#include "support/filter_inspector.h"
#include "support/run.h"

namespace Quillix::CliTesting {
namespace {

using Filtering::Value;
using Arguments = std::vector<std::pair<std::string, Value>>;

// The path of the tool under test is a macro that the build defines, so these tests run the real
// executable as a separate process and judge its files, exit status and messages.
const std::string tool = QX_DENOISE_PATH;

// The b-bit sample of a working sample (an 8-bit level times 128), rounding halves up, clamped to the
// depth's range; b = 8 gives the 8-bit export.
int32_t exportAt(int32_t x, int b) {
    int32_t value = 0;
    // Adding half an output step before the shift rounds halves up. For x = 193, b = 8 gives (193
    // + 64) >> 7 = 2 and b = 10 gives (193 + 16) >> 5 = 6, not 2 << 2 = 8. This branch stops at 14
    // because at 15 the rounding term would shift by a negative count.
    if (b <= 14) {
        value = (x + (1 << (14 - b))) >> (15 - b);
    } else if (b == 15) {
        // Working samples hold 128 = 2^(15 - 8) steps per 8-bit level, which is the 15-bit scale
        // already, so nothing is rounded.
        value = x;
    } else {
        // Doubling yields even numbers only, so an odd 16-bit value cannot come out, and the
        // largest 15-bit working sample, 32767, gives 65534.
        value = 2 * x;
    }
    // Rounding can step past the top of the range: x = 32767 at 10 bits gives (32767 + 16) >> 5 =
    // 1024, which becomes 1023. Negative working samples become 0.
    return std::clamp(value, 0, (1 << b) - 1);
}

// The index counts samples, not bytes, and the low byte goes first: 1023 is stored as ff 03. The
// value must lie in 0 to 65535, as the casts drop any higher bits.
void putSample(FileFrame& file, std::size_t index, int32_t value) {
    file[2 * index] = static_cast<uint8_t>(value & 0xff);
    file[2 * index + 1] = static_cast<uint8_t>(value >> 8);
}

// The inverse of putSample. The unsigned bytes are promoted to int before the shift, so the result
// is 0 to 65535 and never negative.
int32_t sampleAt(const uint8_t* bytes, std::size_t index) {
    return bytes[2 * index] | (bytes[2 * index + 1] << 8);
}

// The 8-bit frame's samples times 2^(b - 8), as little-endian pairs.
FileFrame deepFrame(const FileFrame& frame, int b) {
    FileFrame deep(2 * frame.size());
    for (std::size_t i = 0; i < frame.size(); ++i) {
        // The result stays on the 8-bit grid, so the top level does not reach the depth's maximum:
        // 255 becomes 1020 at 10 bits and 65280 at 16. b must be at least 8, or the shift count
        // would be negative.
        putSample(deep, i, frame[i] << (b - 8));
    }
    return deep;
}

std::vector<FileFrame> deepFrames(const std::vector<FileFrame>& frames, int b) {
    std::vector<FileFrame> deep;
    for (const FileFrame& frame : frames) {
        deep.push_back(deepFrame(frame, b));
    }
    return deep;
}

// The property's expectation, built from the 8-bit denoiser run directly, frames requested in order from
// firstRequested as the tool does (it denoises the frames before seek that it warms up on, unwritten).
// Samples beyond the framework's truncated planes are the source's. keptFraction counts the samples whose
// b-bit value is not the 8-bit one times 2^(b - 8).
std::vector<uint8_t> expectedDeepOutput(const std::string& fields, const FileGeometry& g,
                                        const std::vector<FileFrame>& frames, const Arguments& arguments,
                                        int b, int seek, int firstRequested, int& keptFraction) {
    DirectDenoiser denoiser(g, frames, arguments);
    const std::string header = "YUV4MPEG2" + fields + "\n";
    std::vector<uint8_t> bytes(header.begin(), header.end());
    Filtering::FrameBuffer output(g.colorspace, g.width, g.height);
    // The count runs over the whole clip, every plane and every written frame, so it is cleared
    // once here and not per frame.
    keptFraction = 0;
    for (int n = firstRequested; n < static_cast<int>(frames.size()); ++n) {
        Filtering::Quillix::Filters::processFrame(*denoiser.filter, n, output);
        // The skip comes after processFrame on purpose: the filter carries state from one request
        // to the next, so the warm-up frames have to be processed even though nothing is written
        // for them.
        if (n < seek) {
            continue;
        }
        // After the call the frame just written sits at window position -1.
        const Filtering::WorkFrame working = Filtering::Quillix::Filters::Spatial::interiorView(
            Filtering::Quillix::Filters::Spatial::inspect(*denoiser.filter).ringFrame(-1));
        // Starting from the source frame leaves its samples wherever the loops below do not reach.
        // With a width of 53, a 4:2:0 chroma row has 27 samples in the file but 26 in the
        // framework's plane, so the last one stays the source's.
        FileFrame file = deepFrame(frames[static_cast<std::size_t>(n)], b);
        std::size_t offset = 0;
        for (int p = 0; p < g.planes; ++p) {
            const Filtering::Plane8& plane = output.frame().planes[p];
            for (int32_t y = 0; y < plane.height; ++y) {
                for (int32_t x = 0; x < plane.width; ++x) {
                    const int32_t work = working.planes[p].row(y)[x];
                    // Checks the reference itself: if the working view did not belong to the frame
                    // just written, its 8-bit export would differ from the filter's own output,
                    // and the deep expectation built from it would mean nothing.
                    EXPECT_EQ(exportAt(work, 8), plane.row(y)[x])
                        << "plane " << p << " (" << x << ", " << y << ")";
                    const int32_t deep = exportAt(work, b);
                    // Counts samples where the extra bits matter. A working sample of 193 exports
                    // as 6 at 10 bits, while its 8-bit export 2 scaled up is 8, so it adds one.
                    keptFraction += deep != (exportAt(work, 8) << (b - 8)) ? 1 : 0;
                    // Rows are spaced by the file's plane width, not by plane.width, which can be
                    // smaller. Using the latter would shift every row after the first when the
                    // size is odd.
                    putSample(file, offset + static_cast<std::size_t>(y) * g.planeWidth[p] + x, deep);
                }
            }
            // The offset is in samples, as putSample doubles it, and it advances by the file's
            // full plane, including the columns and rows that the filter did not produce.
            offset += static_cast<std::size_t>(g.planeWidth[p]) * g.planeHeight[p];
        }
        const std::string frameLine = "FRAME\n";
        bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
        bytes.insert(bytes.end(), file.begin(), file.end());
    }
    return bytes;
}

// The header fields of ffmpeg's deep forms.
std::string deepFields(int32_t width, int32_t height, const std::string& chroma, int b) {
    // The string starts with a space because callers put it straight after the "YUV4MPEG2" magic.
    const std::string sizes = " W" + std::to_string(width) + " H" + std::to_string(height) + " F25:1 Ip A1:1";
    if (chroma == "mono") {
        return sizes + " Cmono" + std::to_string(b) + " XCOLORRANGE=FULL";
    }
    // For chroma "420" and b = 10 the result carries "C420p10" and "XYSCSS=420P10": a small p in
    // the colour tag and a capital P in the extension. The mono form above has no XYSCSS field.
    std::string tag = chroma + "P" + std::to_string(b);
    return sizes + " C" + chroma + "p" + std::to_string(b) + " XYSCSS=" + tag + " XCOLORRANGE=LIMITED";
}

// Any string other than the three listed, "mono" among them, maps to Gray, so a new chroma name
// needs its own branch here.
Colorspace colorspaceOf(const std::string& chroma) {
    return chroma == "420"   ? Colorspace::YV12
           : chroma == "422" ? Colorspace::YV16
           : chroma == "444" ? Colorspace::YV24
                             : Colorspace::Gray;
}

// GoogleTest builds a new fixture for each test, so each test or parameter set has its own folder.
// The folder member must stay above the two paths, since members are initialised in declaration
// order and both paths are made from it.
class DeepTool : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string in = folder.path("in.y4m");
    std::string out = folder.path("out.y4m");

    ProcessResult run(std::vector<std::string> arguments) {
        // The fixed options go in front of the test's own. The list is taken by value, so the
        // insertion does not touch the caller's vector.
        arguments.insert(arguments.begin(), {"--no-auto", "--quiet"});
        return runProcess(tool, arguments);
    }
};

struct PropertyCase {
    std::string chroma;
    int bitDepth;
    int seek;
    int warmup;  // -1: the tool's default, which covers every frame before seek here
};

// DeepTool brings the folder and the tool runner, and WithParamInterface adds GetParam to a
// fixture that already derives from Test.
class DeepOutputIsTheDeepExport : public DeepTool, public ::testing::WithParamInterface<PropertyCase> {};

// Writes the scaled clip, runs the tool on it, and compares the whole output file, header and
// FRAME lines included, with the bytes that expectedDeepOutput derives from an in-process 8-bit
// run.
TEST_P(DeepOutputIsTheDeepExport, OfTheEightBitRunsWorkingSamples) {
    const PropertyCase& c = GetParam();
    const int32_t width = 53;  // odd sizes: rounded-up chroma planes and samples outside every block
    const int32_t height = 35;
    const FileGeometry g = fileGeometry(colorspaceOf(c.chroma), width, height);
    const std::vector<FileFrame> frames = makeFrames(g, 6, 21);
    // These values must match the command-line options below. They reach the reference denoiser
    // directly, so changing one side alone makes the two runs differ.
    const Arguments arguments = {{"edge", Value(6.0f)}, {"motion", Value(5.0f)}, {"iterations", Value(3)}};
    const std::string fields = deepFields(width, height, c.chroma, c.bitDepth);
    writeFile(in, y4mBytes(fields, deepFrames(frames, c.bitDepth)));

    std::vector<std::string> options = {"--edge",       "6", "--motion", "5",
                                        "--iterations", "3", "--seek",   std::to_string(c.seek)};
    if (c.warmup >= 0) {
        options.insert(options.end(), {"--warmup", std::to_string(c.warmup)});
    }
    options.insert(options.end(), {in, out});
    const ProcessResult result = run(options);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    int keptFraction = 0;
    // The first requested frame follows the tool's warm-up: the default starts at frame 0, while
    // seek 3 with warm-up 0 starts at max(0, 3 - 0) = 3. The result depends on it because the
    // filter's window is filled by earlier requests.
    const std::vector<uint8_t> expected =
        expectedDeepOutput(fields, g, frames, arguments, c.bitDepth, c.seek,
                           c.warmup < 0 ? 0 : std::max(0, c.seek - c.warmup), keptFraction);
    const std::vector<uint8_t> actual = readFile(out);
    // The sizes must agree before std::mismatch runs, because its three-iterator form reads as
    // many bytes from expected as actual has.
    ASSERT_EQ(actual.size(), expected.size());
    const auto mismatch = std::mismatch(actual.begin(), actual.end(), expected.begin());
    EXPECT_TRUE(mismatch.first == actual.end())
        << "first difference at byte " << (mismatch.first - actual.begin());
    // The deeper output keeps what the 8-bit one rounds away.
    EXPECT_GT(keptFraction, 0);
}

std::vector<PropertyCase> propertyCases() {
    std::vector<PropertyCase> cases;
    // Four chroma forms, five depths and three seek settings make 60 cases.
    for (const char* chroma : {"420", "422", "444", "mono"}) {
        for (int b : {9, 10, 12, 14, 16}) {
            cases.push_back({chroma, b, 0, -1});
            cases.push_back({chroma, b, 2, -1});  // frames 0 and 1 warm the window up
            cases.push_back({chroma, b, 3, 0});   // the window is built at frame 3
        }
    }
    return cases;
}

// GoogleTest accepts only letters, digits and underscores in these names, and they must be unique.
// The warm-up is appended only when it is not negative, which keeps the minus sign of -1 out, as
// in "C420_10bit_seek3_warmup0".
INSTANTIATE_TEST_SUITE_P(EveryChromaAndDepth, DeepOutputIsTheDeepExport, ::testing::ValuesIn(propertyCases()),
                         [](const ::testing::TestParamInfo<PropertyCase>& info) {
                             return "C" + info.param.chroma + "_" + std::to_string(info.param.bitDepth) +
                                    "bit_seek" + std::to_string(info.param.seek) +
                                    (info.param.warmup >= 0 ? "_warmup" + std::to_string(info.param.warmup)
                                                            : "");
                         });

TEST_F(DeepTool, ThreadsAndInstructionSetsChangeNoSample) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 67, 37);
    const std::vector<FileFrame> frames = makeFrames(g, 5, 7);
    for (int b : {10, 16}) {
        // Samples off the 8-bit grid, so that the deep kernels see every low bit.
        std::vector<FileFrame> deep = deepFrames(frames, b);
        for (FileFrame& frame : deep) {
            // The scaled samples have zeros in their low b - 8 bits, so the OR acts as an addition
            // and cannot overflow the depth. At 10 bits the added values cycle through 0, 3, 2, 1;
            // at 16 bits, 7 being odd, they run through all 256 patterns.
            for (std::size_t i = 0; i < frame.size() / 2; ++i) {
                putSample(frame, i,
                          sampleAt(frame.data(), i) | static_cast<int32_t>((i * 7) % (1 << (b - 8))));
            }
        }
        writeFile(in, y4mBytes(deepFields(67, 37, "420", b), deep));
        // The reference belongs to one depth and is declared inside the loop, so the first
        // setting, one thread with "--cpu none", fills it anew for each depth and the other three
        // are compared with it.
        std::vector<uint8_t> reference;
        for (const std::vector<std::string>& setting :
             std::vector<std::vector<std::string>>{{"--threads", "1", "--cpu", "none"},
                                                   {"--threads", "1"},
                                                   {"--threads", "3", "--cpu", "sse4.1"},
                                                   {"--threads", "7"}}) {
            std::vector<std::string> arguments = {"--edge", "6", "--motion", "6"};
            arguments.insert(arguments.end(), setting.begin(), setting.end());
            arguments.insert(arguments.end(), {in, out});
            const ProcessResult result = run(arguments);
            ASSERT_EQ(result.exitStatus, 0) << result.standardError;
            if (reference.empty()) {
                reference = readFile(out);
                // An empty output would leave the reference empty, and the next run would then
                // become the reference instead of being compared.
                ASSERT_FALSE(reference.empty());
            } else {
                EXPECT_TRUE(readFile(out) == reference) << b << "-bit, " << setting[1];
            }
        }
    }
}

TEST_F(DeepTool, WithoutIterationsTheOutputIsTheInputAndOutOfRangeSamplesAreClamped) {
    const FileGeometry g = fileGeometry(Colorspace::YV24, 5, 3);
    struct Case {
        int b;
        int32_t sample;
        int32_t written;  // what comes out of import and export
    };
    // With no iterations only import and export act. Values above the depth's maximum come out as
    // that maximum, so 1024 and 65535 both give 1023 at 10 bits. At 16 bits the output is twice a
    // working sample: 3 lies between the possible 2 and 4 and comes out as 4, and 65535 comes out
    // as 65534.
    for (const Case c : {Case{10, 1023, 1023}, Case{10, 1024, 1023}, Case{10, 65535, 1023}, Case{9, 300, 300},
                         Case{12, 4095, 4095}, Case{15, 32767, 32767}, Case{16, 65535, 65534},
                         Case{16, 65534, 65534}, Case{16, 3, 4}, Case{16, 2, 2}, Case{14, 0, 0}}) {
        FileFrame frame(2 * g.frameBytes);
        for (std::size_t i = 0; i < g.frameBytes; ++i) {
            putSample(frame, i, c.sample);
        }
        writeFile(in, y4mBytes(deepFields(5, 3, "444", c.b), {frame}));
        const ProcessResult result = run({"--iterations", "0", in, out});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const std::vector<uint8_t> bytes = readFile(out);
        ASSERT_EQ(bytes.size(), readFile(in).size());
        // The file holds a single frame, so counting back from the end finds its samples without
        // parsing the header or the FRAME line. The size check above keeps the pointer inside the
        // buffer.
        const uint8_t* samples = bytes.data() + bytes.size() - 2 * g.frameBytes;
        for (std::size_t i = 0; i < g.frameBytes; ++i) {
            ASSERT_EQ(sampleAt(samples, i), c.written) << c.b << "-bit " << c.sample << " at " << i;
        }
    }
}

struct MalformedCase {
    const char* name;
    std::string bytes;
    const char* messagePart;
};

TEST_F(DeepTool, MalformedStreamsGetOneClearLineAndLeaveNoOutput) {
    // One 10-bit 4:2:0 frame of 16x16 is 384 samples, or 768 bytes. The filler byte is no letter
    // and no newline, so "FRAME" occurs in the streams only where a case puts it.
    const std::string frame10(2 * (16 * 16 * 3 / 2), '\x01');
    // In the 8-bit-size case the reader takes 768 bytes for the first frame: 384 of payload, the 6
    // of the next "FRAME" line and 378 more. The last 6 payload bytes then stand where a FRAME
    // line is due, which is what the message reports.
    const MalformedCase cases[] = {
        {"17 bits", "YUV4MPEG2 W16 H16 C420p17\n", "unsupported colour format \"C420p17\" (17-bit samples"},
        {"7 bits", "YUV4MPEG2 W16 H16 C422p7 XYSCSS=422P7\n", "\"C422p7\" (7-bit samples: 8 to 16 bits"},
        {"no depth", "YUV4MPEG2 W16 H16 C444p\n",
         "unsupported colour format \"C444p\" (unknown colour format"},
        {"deep 4:1:1", "YUV4MPEG2 W16 H16 C411p10\n", "\"C411p10\""},
        {"bad frame line", "YUV4MPEG2 W16 H16 C420p10\nFRAME\n" + frame10 + "FRAMX\n" + frame10,
         "frame 1 does not start with a FRAME line (found \"FRAMX\""},
        // Half a frame's worth of bytes too few leaves the next FRAME line inside the first frame.
        {"frame of 8-bit size",
         "YUV4MPEG2 W16 H16 C420p10\nFRAME\n" + frame10.substr(0, 384) + "FRAME\n" + frame10.substr(0, 384) +
             "FRAME\n" + frame10,
         "does not start with a FRAME line"},
        {"huge", "YUV4MPEG2 W100000 H100000 C444p16\nFRAME\n", "would not fit in memory"},
    };
    for (const MalformedCase& c : cases) {
        writeFile(in, c.bytes);
        const ProcessResult result = run({in, out});
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_NE(result.standardError.find(c.messagePart), std::string::npos)
            << c.name << ": " << result.standardError;
        EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
            << result.standardError;
        // The input must be the only entry left, which rules out a partial output as well as any
        // temporary file beside it.
        EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.y4m"}) << c.name;
    }
}

TEST_F(DeepTool, AnOddPayloadIsACutFrame) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(g, 4, 3);
    const std::string fields = deepFields(35, 19, "420", 12);
    std::vector<uint8_t> bytes = y4mBytes(fields, deepFrames(frames, 12));
    // 101 is odd, so the cut falls in the middle of a two-byte sample. A 35x19 frame has 665 + 2 *
    // 180 = 1025 samples, which makes 2056 bytes with its FRAME line, and 1955 of them are left.
    bytes.resize(bytes.size() - 101);
    writeFile(in, bytes);
    const ProcessResult result = run({"--iterations", "2", in, out});
    EXPECT_EQ(result.exitStatus, 1);
    const std::string cut = "frame 3 is cut short (" + std::to_string(6 + 2 * g.frameBytes - 101) + " of " +
                            std::to_string(6 + 2 * g.frameBytes) +
                            " bytes); the 3 complete frames were written";
    EXPECT_NE(result.standardError.find(cut), std::string::npos) << result.standardError;
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1);
    int keptFraction = 0;
    // The expected output is that of a clip of just the three complete frames: the cut frame must
    // not influence the ones before it, although the filter looks at neighbouring frames.
    const std::vector<FileFrame> complete(frames.begin(), frames.begin() + 3);
    EXPECT_TRUE(readFile(out) ==
                expectedDeepOutput(fields, g, complete, {{"iterations", Value(2)}}, 12, 0, 0, keptFraction));
}

std::vector<uint8_t> readPngPixels(const std::string& path) {
    png_image image{};
    // libpng's simplified interface requires a zeroed structure with the version set before the
    // read begins. The pixel format is chosen between the two calls, and the buffer size is
    // computed from it. Failures use ADD_FAILURE because GoogleTest's fatal assertions cannot be
    // used in a function that returns a value.
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
    }
    return pixels;
}

TEST_F(DeepTool, PreviewShowsDeepFramesAtEightBits) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(g, 3, 8);
    writeFile(in, y4mBytes(" W35 H19 C420", frames));
    const std::string eightBitPng = folder.path("8.png");
    ASSERT_EQ(
        run({"--iterations", "0", "--preview", eightBitPng, "--preview-frame", "1", in, out}).exitStatus, 0);
    for (int b : {9, 10, 16}) {
        // Deep samples that round to the 8-bit ones: just below the next level's half-way point.
        std::vector<FileFrame> deep = deepFrames(frames, b);
        for (FileFrame& frame : deep) {
            for (std::size_t i = 0; i < frame.size() / 2; ++i) {
                const int32_t s = sampleAt(frame.data(), i);
                // Half an 8-bit level is subtracted, the most that rounding halves up still
                // undoes. Level 100 at 10 bits is 400; 400 - 2 = 398 is 99.5 levels and rounds
                // back to 100. Zero is left alone because it would turn negative.
                putSample(frame, i, s == 0 ? 0 : s - (1 << (b - 9)));
            }
        }
        writeFile(in, y4mBytes(deepFields(35, 19, "420", b), deep));
        const std::string png = folder.path(std::to_string(b) + ".png");
        const ProcessResult result =
            run({"--iterations", "0", "--preview", png, "--preview-frame", "1", in, out});
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readPngPixels(png) == readPngPixels(eightBitPng)) << b;
    }
}

// The numbers after "Y ", "U " and "V " in the estimate's line.
std::vector<double> sigmasOf(const std::string& text) {
    std::vector<double> sigmas;
    // The separators are part of the labels, so each finds its own field, and atof stops at the
    // first character after the number. A missing label yields -1, so the result has three entries
    // whatever the text holds.
    for (const char* label : {"sigma Y ", ", U ", ", V "}) {
        const std::size_t at = text.find(label);
        sigmas.push_back(at == std::string::npos ? -1.0 : std::atof(text.c_str() + at + std::strlen(label)));
    }
    return sigmas;
}

TEST_F(DeepTool, TheNoiseEstimateIsInEightBitLevelsAtEveryDepth) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 96, 64);
    const std::vector<FileFrame> frames = makeFrames(g, 4, 5);
    writeFile(in, y4mBytes(" W96 H64 C420", frames));
    const std::string text = folder.path("estimate.txt");
    // The estimate goes to standard output.
    const auto estimate = [&]() {
        // Calls runProcess directly, not through run, since standard output has to be captured in
        // a file and the fixture's extra options are not wanted.
        const ProcessResult result = runProcess(tool, {"--estimate", in}, "", text);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        const std::vector<uint8_t> bytes = readFile(text);
        return std::string(bytes.begin(), bytes.end());
    };
    const std::string eightBit = estimate();
    const std::vector<double> expected = sigmasOf(eightBit);
    // A luma estimate above 0.5 rules out both a missing label, which reads as -1, and a near-zero
    // estimate that would make the relative comparison below empty.
    ASSERT_GT(expected[0], 0.5) << eightBit;
    for (int b : {10, 16}) {
        writeFile(in, y4mBytes(deepFields(96, 64, "420", b), deepFrames(frames, b)));
        const std::string deep = estimate();
        const std::vector<double> sigmas = sigmasOf(deep);
        for (int k = 0; k < 3; ++k) {
            // Blocks with 8-bit samples of 255 count as clipped at 8 bits only.
            EXPECT_NEAR(sigmas[k], expected[k], 0.02 * expected[k]) << b << "-bit: " << deep;
        }
    }
}

// Whether some working sample exports as o8 at 8 bits and as ob at b bits.
bool consistent(int32_t o8, int32_t ob, int b) {
    // Each output value stands for an interval of working samples, and the two agree if the
    // intervals overlap. Level 100 at 8 bits covers 12736 to 12863. At 10 bits, 398 covers 12720
    // to 12751 and overlaps it, while 397 ends at 12719 and does not. b must be at most 14, as
    // shift - 1 is itself a shift count.
    const int32_t shift = 15 - b;
    const int32_t low8 = o8 == 0 ? INT32_MIN : 128 * o8 - 64;
    // The lowest and highest values also take in everything that the export clamps, so their
    // intervals are open at that end.
    const int32_t high8 = o8 == 255 ? INT32_MAX : 128 * o8 + 63;
    const int32_t lowB = ob == 0 ? INT32_MIN : (ob << shift) - (1 << (shift - 1));
    const int32_t highB = ob == (1 << b) - 1 ? INT32_MAX : (ob << shift) + (1 << (shift - 1)) - 1;
    return std::max(low8, lowB) <= std::min(high8, highB);
}

TEST_F(DeepTool, SceneCutsAreFoundAsAtEightBits) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 64, 48);
    std::vector<FileFrame> frames = makeFrames(g, 10, 9);
    // Inverting frames 5 to 9 puts a single cut between frames 4 and 5 and leaves the noise about
    // as strong on both sides.
    for (std::size_t n = 5; n < frames.size(); ++n) {
        for (uint8_t& v : frames[n]) {
            v = static_cast<uint8_t>(255 - v);  // another scene
        }
    }
    // A high temporal threshold blends frames across a cut that is not seen.
    const std::vector<std::string> settings = {"--edge", "6", "--motion", "200", "--iterations", "3"};
    // The lambda reads whatever clip is in the input file at the time of the call, so the file has
    // to be written first. Each call replaces the previous output.
    const auto runWith = [&](const std::string& cuts) {
        std::vector<std::string> arguments = settings;
        arguments.insert(arguments.end(), {cuts, in, out});
        const ProcessResult result = run(arguments);
        EXPECT_EQ(result.exitStatus, 0) << result.standardError;
        // The frames, without the header line.
        const std::vector<uint8_t> bytes = readFile(out);
        // Samples may hold the newline byte too, but the header comes first, so the first newline
        // in the file is the one that ends it.
        const auto newline = std::find(bytes.begin(), bytes.end(), '\n');
        return std::vector<uint8_t>(newline == bytes.end() ? bytes.end() : newline + 1, bytes.end());
    };
    writeFile(in, y4mBytes(" W64 H48 C420", frames));
    const std::vector<uint8_t> withCuts = runWith("--scene-cuts");
    // The cut changes the frames beside it.
    const std::vector<uint8_t> withoutCuts = runWith("--no-scene-cuts");
    ASSERT_EQ(withoutCuts.size(), withCuts.size());
    int largestChange = 0;
    for (std::size_t i = 0; i < withCuts.size(); ++i) {
        largestChange = std::max(largestChange, std::abs(withCuts[i] - withoutCuts[i]));
    }
    // Shows that detection matters for this clip. If both 8-bit runs were nearly equal, a deep run
    // that missed the cut could pass the check below.
    ASSERT_GT(largestChange, 16);
    for (int b : {10, 14}) {
        writeFile(in, y4mBytes(deepFields(64, 48, "420", b), deepFrames(frames, b)));
        const std::vector<uint8_t> deep = runWith("--scene-cuts");
        ASSERT_EQ(deep.size(), 10 * (6 + 2 * g.frameBytes));
        int inconsistent = 0;
        for (std::size_t n = 0; n < 10; ++n) {
            // Each frame record is the 6 bytes of "FRAME\n" followed by the samples, so frame n
            // starts n records in, and its samples 6 bytes later. Deep records have twice the
            // sample bytes.
            const uint8_t* samples8 = withCuts.data() + n * (6 + g.frameBytes) + 6;
            const uint8_t* samplesB = deep.data() + n * (6 + 2 * g.frameBytes) + 6;
            for (std::size_t i = 0; i < g.frameBytes; ++i) {
                // The deep output cannot be compared by scaling, since the 8-bit one has lost its
                // fractions. What is tested is whether one working sample could have produced both
                // values.
                inconsistent += consistent(samples8[i], sampleAt(samplesB, i), b) ? 0 : 1;
            }
        }
        EXPECT_EQ(inconsistent, 0) << b << "-bit";
    }
}

}  // namespace
}  // namespace Quillix::CliTesting
