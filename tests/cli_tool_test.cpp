/*
 * Runs the qx_denoise program as a child process and checks what its caller sees: the exit status,
 * the text on standard error, and which files are written or left alone. A shared fixture owns a
 * temporary folder with an input and an output path. A typical test makes frames, writes them as
 * Y4M, runs the tool and compares its output byte for byte with what expectedOutput gives for the
 * same frames and arguments. In these tests refused arguments exit with 2 and bad input data with
 * 1. Previews are decoded with libpng and checked against the source and denoised samples.
 */
#include <gtest/gtest.h>

#include <png.h>
#include <cstdio>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Filtering::Value;

const std::string tool = QX_DENOISE_PATH;

using Arguments = std::vector<std::pair<std::string, Value>>;

// The tool's command-line spelling of denoiser arguments.
std::vector<std::string> spell(const Arguments& arguments) {
    std::vector<std::string> words;
    for (const auto& [name, value] : arguments) {
        words.push_back("--" + name);
        switch (value.type) {
            case Filtering::ValueType::Int:
                words.push_back(std::to_string(value.intValue));
                break;
            case Filtering::ValueType::Float: {
                char text[32];
                // Nine significant digits bring a float back exactly, so the tool can parse the
                // very value held here: 0.3f is spelled 0.300000012.
                std::snprintf(text, sizeof text, "%.9g", value.floatValue);
                words.push_back(text);
                break;
            }
            // A formula stays one word, spaces included.
            default:
                words.push_back(value.stringValue);
        }
    }
    return words;
}

// Takes the first list by value, so a caller's list such as a shared set of options is not
// changed.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts newline characters, so a last line without one is not counted. A test that expects 1
// therefore also asks that the message end in a newline.
int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// GoogleTest builds a new fixture object for each test, so each has its own folder. The folder is
// declared first because members are initialised in declaration order and both paths are made from
// it.
class ToolTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string in = folder.path("in.y4m");
    std::string out = folder.path("out.y4m");

    // Puts --no-auto and --quiet before the test's own words. Tests that need other options, such
    // as those for the summary, help or demo, call runProcess themselves.
    ProcessResult run(const std::vector<std::string>& arguments, const std::string& stdinPath = "",
                      const std::string& stdoutPath = "") {
        return runProcess(tool, concat({"--no-auto", "--quiet"}, arguments), stdinPath, stdoutPath);
    }
    // The folder holds exactly these names: no temporary file was left behind.
    void expectEntries(std::vector<std::string> names) {
        // The list is a copy, sorted here so that callers may give the names in any order.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(folder.entries(), names);
    }
};

// The header text in fields follows the magic word, and frameFields follows FRAME on each frame's
// line. The colour space, width and height must agree with the header text, because the frames are
// made from them while the tool goes by the header.
struct IdentityCase {
    const char* name;
    const char* fields;
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    int frames;
    Arguments arguments;
    const char* frameFields;
};

class ToolMatchesTheDenoiser : public ToolTest, public ::testing::WithParamInterface<IdentityCase> {};

TEST_P(ToolMatchesTheDenoiser, BitForBit) {
    const IdentityCase& c = GetParam();
    const FileGeometry geometry = fileGeometry(c.colorspace, c.width, c.height);
    const std::vector<FileFrame> frames = makeFrames(geometry, c.frames, 11);
    writeFile(in, y4mBytes(c.fields, frames, c.frameFields));
    const ProcessResult result = run(concat(spell(c.arguments), {in, out}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // Nothing but the warning about steps past the stable limit, where a case's steps are.
    EXPECT_TRUE(result.standardError.empty() ||
                (result.standardError.rfind("qx_denoise: warning: --sstep ", 0) == 0 &&
                 std::count(result.standardError.begin(), result.standardError.end(), '\n') == 1))
        << result.standardError;
    // FRAME lines keep their parameters.
    const std::vector<uint8_t> expected =
        withFrameParameters(expectedOutput(c.fields, geometry, frames, c.arguments), geometry, c.frameFields);
    const std::vector<uint8_t> actual = readFile(out);
    ASSERT_EQ(actual.size(), expected.size());
    // Comparing inside EXPECT_TRUE keeps a failure from printing both buffers; the size check
    // above has already reported a difference in length.
    EXPECT_TRUE(actual == expected);
    expectEntries({"in.y4m", "out.y4m"});
}

const Arguments strong = {{"edge", Value(6.0f)}, {"motion", Value(6.0f)}};

// Odd sizes exercise the rounding of chroma planes: W35 H19 in 4:2:0 stores 18 x 10 chroma
// samples, and W3 H1 stores 2 x 1 although half of one row is no whole row. Other cases stretch
// the clip length: 7 iterations over 3 frames, a single frame, and a header with no frames. The
// name field becomes part of the test's name, so it must be unique and use letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    EveryChromaAndOddSizes, ToolMatchesTheDenoiser,
    ::testing::Values(
        IdentityCase{"C420jpeg_odd", " W35 H19 F25:1 Ip A1:1 C420jpeg XYSCSS=420JPEG", Colorspace::YV12, 35,
                     19, 6, strong, ""},
        IdentityCase{"C420paldv_odd",
                     " W35 H19 C420paldv",
                     Colorspace::YV12,
                     35,
                     19,
                     5,
                     {{"iterations", Value(2)}, {"edge", Value(4.0f)}},
                     ""},
        IdentityCase{"C420mpeg2_even", " W34 H18 C420mpeg2", Colorspace::YV12, 34, 18, 5, strong, ""},
        IdentityCase{"C420_odd", " W33 H17 C420", Colorspace::YV12, 33, 17, 4, strong, " Ixyz"},
        IdentityCase{"NoC_is_420jpeg", " W35 H19", Colorspace::YV12, 35, 19, 4, {}, ""},
        IdentityCase{"C422_odd", " W35 H19 C422", Colorspace::YV16, 35, 19, 5, strong, ""},
        IdentityCase{"C444_odd", " W33 H19 C444", Colorspace::YV24, 33, 19, 5, strong, ""},
        IdentityCase{"Cmono_odd", " W35 H21 Cmono", Colorspace::Gray, 35, 21, 5, strong, ""},
        IdentityCase{"PerPlaneAndFormulas",
                     " W32 H32 C420",
                     Colorspace::YV12,
                     32,
                     32,
                     4,
                     {{"edgeu", Value(9.0f)},
                      {"motionv", Value(0.5f)},
                      {"fedgey", Value("0 x edge / abs - exp 2 /")},
                      {"tstep", Value(0.3f)},
                      {"center", Value(2)}},
                     ""},
        IdentityCase{
            "NoIterations", " W17 H9 C420", Colorspace::YV12, 17, 9, 3, {{"iterations", Value(0)}}, ""},
        IdentityCase{
            "OneIteration", " W17 H33 C444", Colorspace::YV24, 17, 33, 4, {{"iterations", Value(1)}}, ""},
        IdentityCase{"MoreIterationsThanFrames",
                     " W35 H19 C420",
                     Colorspace::YV12,
                     35,
                     19,
                     3,
                     {{"iterations", Value(7)}, {"edge", Value(5.0f)}},
                     ""},
        IdentityCase{"OneFrame", " W3 H1 C420", Colorspace::YV12, 3, 1, 1, strong, ""},
        IdentityCase{"NoFrames", " W8 H8 C420", Colorspace::YV12, 8, 8, 0, strong, ""}),
    [](const ::testing::TestParamInfo<IdentityCase>& info) { return std::string(info.param.name); });

TEST_F(ToolTest, ReadsStandardInputAndWritesStandardOutput) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 5, 3);
    writeFile(in, y4mBytes(" W35 H19 C420jpeg", frames));
    // A dash stands for a standard stream, to which the two files are attached here, so the result
    // must equal that of a run with file names.
    const ProcessResult result = run(concat(spell(strong), {"-", "-"}), in, out);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(readFile(out) == expectedOutput(" W35 H19 C420jpeg", geometry, frames, strong));
}

TEST_F(ToolTest, ReadsAndWritesNonBlockingPipes) {
    // As a parent such as Python or Node.js hands them down: both pipes O_NONBLOCK, the input fed in
    // pieces with pauses and the output, larger than a pipe holds, read only after a while.
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 160, 120);
    // Each frame takes 28800 bytes, so four of them exceed the 65536 bytes a Linux pipe holds by
    // default.
    const std::vector<FileFrame> frames = makeFrames(geometry, 4, 5);
    const std::vector<uint8_t> input = y4mBytes(" W160 H120 C420", frames);
    int inputEnds[2];
    int outputEnds[2];
    // Close-on-exec keeps the parent's ends out of the child. If the child held a copy of the
    // input's write end, its input would not end when the feeder closes that end.
    ASSERT_EQ(::pipe2(inputEnds, O_CLOEXEC | O_NONBLOCK), 0);
    ASSERT_EQ(::pipe2(outputEnds, O_CLOEXEC | O_NONBLOCK), 0);
    char errorTemplate[] = "/tmp/qx_cli_nonblocking_XXXXXX";
    // Standard error goes to a file, which needs no reader while the child runs. The name is
    // unlinked at once, so the file lives on through its descriptors and nothing stays in the
    // folder even if an assertion ends the test early.
    const int errorFd = ::mkstemp(errorTemplate);
    ASSERT_GE(errorFd, 0);
    ::unlink(errorTemplate);
    // The parent closes its copies of the child's ends right after the start. While it kept the
    // output's write end open, the read loop below could not see the end of the output.
    ChildProcess child(tool, {"--no-auto", "--quiet", "-", "-"},
                       ChildProcess::StandardDescriptors{inputEnds[0], outputEnds[1], errorFd});
    ::close(inputEnds[0]);
    ::close(outputEnds[1]);
    // Feeding needs its own thread, because the tool may stop reading until its output is drained,
    // which happens below on the main thread. A full pipe gives EAGAIN, which adds 0 to the
    // position and is tried again after the pause. Closing the write end after the loop tells the
    // tool that its input is over.
    std::thread feeder([&] {
        for (std::size_t at = 0; at < input.size();) {
            const ssize_t done =
                ::write(inputEnds[1], input.data() + at, std::min<std::size_t>(5000, input.size() - at));
            if (done < 0 && errno != EAGAIN) {
                break;
            }
            at += done > 0 ? static_cast<std::size_t>(done) : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ::close(inputEnds[1]);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::vector<uint8_t> output;
    uint8_t buffer[8192];
    pollfd readable{outputEnds[0], POLLIN, 0};
    // Each wait is limited to 60 seconds, so a tool that hangs still lets the loop end. Once the
    // child's end is closed, poll reports that too and read returns 0, which is the normal way
    // out.
    while (::poll(&readable, 1, 60000) > 0) {
        const ssize_t got = ::read(outputEnds[0], buffer, sizeof buffer);
        if (got == 0 || (got < 0 && errno != EAGAIN)) {
            break;
        }
        // After EAGAIN the result is -1, which becomes an empty range here.
        output.insert(output.end(), buffer, buffer + std::max<ssize_t>(got, 0));
    }
    feeder.join();
    ::close(outputEnds[0]);
    // The child must have finished before its messages are read, or the last of them could be
    // missed.
    ASSERT_TRUE(child.wait(60.0));
    std::string errors(4096, '\0');
    // The child writes through the same file offset and moves it, so the text is read with pread
    // from offset 0. A failed read gives an empty string.
    errors.resize(
        static_cast<std::size_t>(std::max<ssize_t>(::pread(errorFd, errors.data(), errors.size(), 0), 0)));
    ::close(errorFd);
    EXPECT_EQ(child.result().exitStatus, 0) << errors;
    EXPECT_EQ(errors, "");
    EXPECT_TRUE(output == expectedOutput(" W160 H120 C420", geometry, frames, {}));
}

TEST_F(ToolTest, ThreadsAndInstructionSetsChangeNoSample) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 67, 37);
    const std::vector<FileFrame> frames = makeFrames(geometry, 5, 7);
    writeFile(in, y4mBytes(" W67 H37 C420", frames));
    const std::vector<uint8_t> expected = expectedOutput(" W67 H37 C420", geometry, frames, strong);
    // One expected output serves each setting, since neither the thread count nor the instruction
    // set may alter a sample. The list also mixes the spellings with a space and with an equals
    // sign, and has one value in capitals.
    const std::vector<std::vector<std::string>> settings = {
        {"--threads", "1"},
        {"--threads", "2"},
        {"--threads", "3"},
        {"--threads", "7"},
        {"--cpu", "none"},
        {"--cpu", "sse4.1"},
        {"--cpu=AVX2", "--threads=3"},
        {"--cpu", "avx512"},
    };
    for (const std::vector<std::string>& setting : settings) {
        SCOPED_TRACE(setting.front());
        const ProcessResult result = run(concat(concat(spell(strong), setting), {in, out}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readFile(out) == expected);
    }
    for (const char* bad : {"--threads=0", "--threads=x", "--threads=100000", "--cpu=avx1024", "--cpu="}) {
        const ProcessResult result = run({bad, in, out});
        EXPECT_EQ(result.exitStatus, 2) << bad;
        // The message has to name the option. The substring runs from after the dashes to the
        // equals sign: --threads=0 gives threads and --cpu= gives cpu.
        EXPECT_NE(result.standardError.find(std::string(bad).substr(2, std::string(bad).find('=') - 2)),
                  std::string::npos)
            << result.standardError;
    }
}

TEST_F(ToolTest, SeekAndFramesChooseTheWrittenFramesAndKeepEarlierOnesAsNeighbours) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 8, 5);
    writeFile(in, y4mBytes(" W35 H19 C420", frames));
    struct Case {
        int seek;
        int frames;  // -1: no --frames
    };
    // Of the 8 frames, seek 2 with count 3 writes frames 2 to 4, and seek 6 with count 10 stops
    // after frame 7. Seeks of 8 and 20 lie past the end, and a count of 0 asks for nothing.
    for (const Case c : {Case{2, 3}, Case{0, 1}, Case{5, -1}, Case{6, 10}, Case{7, 1}, Case{8, -1},
                         Case{20, 2}, Case{3, 0}}) {
        // With a warm-up of 0 denoising starts at the seek itself, and the source frames before it
        // serve merely as neighbours.
        std::vector<std::string> arguments =
            concat(spell(strong), {"--warmup", "0", "--seek", std::to_string(c.seek)});
        if (c.frames >= 0) {
            arguments = concat(arguments, {"--frames", std::to_string(c.frames)});
        }
        // Each case writes a new file: a run that writes no frame leaves an existing one as it was.
        std::remove(out.c_str());
        const ProcessResult result = run(concat(arguments, {in, out}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readFile(out) ==
                    expectedOutput(" W35 H19 C420", geometry, frames, strong, c.seek, c.frames))
            << "seek " << c.seek << " frames " << c.frames;
    }
}

TEST_F(ToolTest, WarmupFramesAreDenoisedInOrderAndNotWritten) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 12, 5);
    writeFile(in, y4mBytes(" W35 H19 C420", frames));
    struct Case {
        int seek;
        int warmup;
        int frames;
    };
    // Warm-up reaching back past frame 0 starts at frame 0; a seek past the end writes nothing.
    for (const Case c :
         {Case{6, 3, 4}, Case{6, 6, -1}, Case{2, 9, 3}, Case{11, 1, -1}, Case{9, 2, 0}, Case{15, 5, -1}}) {
        std::remove(out.c_str());  // a run that writes no frame leaves an existing file as it was
        // A count of 100 is more than the clip's 12 frames and so means no limit to the tool,
        // which expectedOutput is told with -1. The last argument of expectedOutput is the first
        // frame denoised: seek 6 with warm-up 3 starts at 3 and writes 6 to 9, while seek 2 with
        // warm-up 9 starts at 0.
        const ProcessResult result =
            run(concat(spell(strong), {"--seek", std::to_string(c.seek), "--warmup", std::to_string(c.warmup),
                                       "--frames", std::to_string(c.frames < 0 ? 100 : c.frames), in, out}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readFile(out) == expectedOutput(" W35 H19 C420", geometry, frames, strong, c.seek,
                                                    c.frames, std::max(0, c.seek - c.warmup)))
            << "seek " << c.seek << " warmup " << c.warmup;
    }
}

TEST_F(ToolTest, RunsEndWithASummaryAndSayWhenNothingWasWritten) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 8);
    writeFile(in, y4mBytes(" W16 H8 C420", makeFrames(geometry, 5, 3)));
    // Runs without --quiet, so that the summary appears. Of the 5 frames, frame 1 is the warm-up
    // and frames 2, 3 and 4 are written.
    ProcessResult result =
        runProcess(tool, {"--no-auto", "--progress", "--seek", "2", "--warmup", "1", in, out});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // This refers into result, so it must not be used for the first run once result is assigned
    // again below.
    const std::string& text = result.standardError;
    // Finds the start of the last line. The text ends with a newline at size() - 1, so the search
    // starts one character before it; finding none means that there is one line.
    const std::size_t lastLine =
        text.rfind('\n', text.size() - 2) == std::string::npos ? 0 : text.rfind('\n', text.size() - 2) + 1;
    EXPECT_EQ(text.substr(lastLine).rfind("qx_denoise: 3 frames written after 1 warm-up frame in ", 0), 0u)
        << text;
    EXPECT_NE(text.find(" fps\n", lastLine), std::string::npos) << text;
    // The progress text for the last frame must not appear; the summary ends the run instead.
    EXPECT_EQ(text.find("frame 3 of 3"), std::string::npos) << text;
    // --quiet says nothing, but a seek past the end is said all the same.
    result = run({"--seek", "5", in, out});
    EXPECT_EQ(result.exitStatus, 0);
    // Frames are numbered 0 to 4, so 5 is the first seek past the end. The output named in the
    // warning still holds what the first run wrote.
    EXPECT_EQ(result.standardError, "qx_denoise: warning: --seek 5 is past the end of " + in +
                                        " (5 frames): no frames were written; " + out +
                                        " was left as it was\n");
    // Frame 4 is the last one and is written, so there is nothing to warn about.
    result = run({"--seek", "4", in, out});
    EXPECT_EQ(result.standardError, "");
    // When no frames are asked for, writing none is the expected result, and even a seek past the
    // end stays silent.
    result = run({"--seek", "7", "--frames", "0", in, out});
    EXPECT_EQ(result.standardError, "");
}

// A long clip cut into chunks, each run on its own: joined, the chunks are the full run, byte for byte.
TEST_F(ToolTest, ChunksAtTheDefaultWarmupJoinToTheFullRun) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 48, 32);
    const std::vector<FileFrame> frames = makeFrames(geometry, 60, 21);
    writeFile(in, y4mBytes(" W48 H32 C420", frames));
    const std::string header = "YUV4MPEG2 W48 H32 C420\n";
    // The default warm-up has to be long enough at each of these iteration counts, because the
    // runs that build the joined stream pass no --warmup.
    for (const int iterations : {1, 3, 5}) {
        SCOPED_TRACE(iterations);
        const Arguments arguments = {
            {"edge", Value(6.0f)}, {"motion", Value(6.0f)}, {"iterations", Value(iterations)}};
        const std::vector<uint8_t> full = expectedOutput(" W48 H32 C420", geometry, frames, arguments);
        // Both streams begin with a single header; the chunks' own headers are skipped as they are
        // appended.
        std::vector<uint8_t> joined(header.begin(), header.end());
        std::vector<uint8_t> rebuilt = joined;
        for (int start = 0; start < 60; start += 20) {
            // Both variants write to the same output, so each chunk is read back before the next
            // run replaces it. At start 0 there are no earlier frames to warm up on, so it is the
            // chunks at 20 and 40 that can make the two streams differ.
            for (const bool warm : {true, false}) {
                std::vector<std::string> words =
                    concat(spell(arguments), {"--seek", std::to_string(start), "--frames", "20"});
                if (!warm) {
                    words = concat(words, {"--warmup", "0"});
                }
                const ProcessResult result = run(concat(words, {in, out}));
                ASSERT_EQ(result.exitStatus, 0) << result.standardError;
                const std::vector<uint8_t> chunk = readFile(out);
                std::vector<uint8_t>& into = warm ? joined : rebuilt;
                // Skipping a fixed number of bytes relies on the tool writing back exactly the
                // header text of its input.
                into.insert(into.end(), chunk.begin() + static_cast<std::ptrdiff_t>(header.size()),
                            chunk.end());
            }
        }
        EXPECT_TRUE(joined == full);
        // Without warm-up each chunk starts from a rebuilt window, and its first frames differ.
        EXPECT_FALSE(rebuilt == full);
    }
}

struct RefusedArguments {
    std::vector<std::string> arguments;
    const char* message;  // the whole first line of standard error
    int exitStatus;
};

TEST_F(ToolTest, RefusesBadArgumentsWithTheirTextsAndLeavesNoOutput) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 16);
    writeFile(in, y4mBytes(" W16 H16", makeFrames(geometry, 2, 1)));
    // The third case has two bad values and expects the text about iterations, so the order of the
    // checks is tested too. In the formula cases the plus sign is the second token and finds a
    // single operand on the stack.
    const RefusedArguments cases[] = {
        {{"--iterations", "-1"}, "qx_denoise : iteration must be superior or equal to 0", 2},
        {{"--center", "0"}, "qx_denoise : center must be superior or equal to 1", 2},
        {{"--iterations", "-1", "--center", "0"}, "qx_denoise : iteration must be superior or equal to 0", 2},
        {{"--fmotion", "1 +"},
         "qx_denoise: --fmotion \"1 +\" is not a complete formula: '+' (token 2 of 2) takes 2 operands but "
         "the stack held 1: '1'",
         2},
        {{"--fmotionu", "x +"},
         "qx_denoise: --fmotionu \"x +\" is not a complete formula: '+' (token 2 of 2) takes 2 operands but "
         "the stack held 1: 'x'",
         2},
        {{"--edeg", "3"}, "qx_denoise: unknown option --edeg (did you mean --edge?)", 2},
        {{"--edge", "nan"}, "qx_denoise: option --edge needs a finite decimal number, got \"nan\"", 2},
        {{"--iterations=2.5"}, "qx_denoise: option --iterations needs a whole number, got \"2.5\"", 2},
    };
    for (const RefusedArguments& c : cases) {
        const ProcessResult result = run(concat(c.arguments, {in, out}));
        EXPECT_EQ(result.exitStatus, c.exitStatus) << c.message;
        // Equality, unlike a search, also rules out a second line and fixes the space before the
        // colon in the texts that have one.
        EXPECT_EQ(result.standardError, std::string(c.message) + "\n");
        // The input alone may remain: no output, not even an empty one, and no temporary file.
        expectEntries({"in.y4m"});
    }
    // A refused spatial formula names its argument.
    const ProcessResult result = run({"--fedgev", "x +", in, out});
    // The prefix check ends where the explanation starts, so the wording after it is left open,
    // while the line count still holds it to one line.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError.rfind("qx_denoise: --fedgev \"x +\" is not a complete formula: ", 0), 0u)
        << result.standardError;
    EXPECT_EQ(lineCount(result.standardError), 1);
}

TEST_F(ToolTest, AnEmptyInputOrOutputNameIsRefusedBeforeTheRun) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 16);
    writeFile(in, y4mBytes(" W16 H16", makeFrames(geometry, 2, 1)));
    // Each case empties one of the two names and keeps the other usable, so the message has to
    // tell INPUT from OUTPUT.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{in, ""}, "qx_denoise: OUTPUT is an empty name: name a file, or - for standard output\n"},
        {{"", out}, "qx_denoise: INPUT is an empty name: name a file, or - for standard input\n"},
    };
    for (const auto& [arguments, message] : cases) {
        const ProcessResult result = run(arguments);
        EXPECT_EQ(result.exitStatus, 2) << result.standardError;
        EXPECT_EQ(result.standardError, message);
        expectEntries({"in.y4m"});
    }
}

// The message part is searched for within the text and not compared whole, since the tool may put
// words such as the input's path before it.
struct MalformedInput {
    const char* name;
    std::string bytes;
    const char* messagePart;
};

TEST_F(ToolTest, RefusesMalformedInputWithOneClearLine) {
    // One 16 x 16 frame in 4:2:0 has 256 luma and 128 chroma bytes, 384 in all.
    const std::string frame16(16 * 16 * 3 / 2, 'a');
    // The second case expects the byte 0x89 back as four visible characters, so the quoted input
    // stays printable. The huge size would need 15 billion bytes for one 4:2:0 frame. In the last
    // case frame 0 is whole and the second marker is wrong; the message calls that frame 1 because
    // frames are counted from 0.
    const MalformedInput cases[] = {
        {"empty", "", "in.y4m: the input is empty, not a YUV4MPEG2 stream"},
        {"other stream", "\x89PNG\r\n\x1a\n....", "not a YUV4MPEG2 stream: it starts with \"\\x89PNG"},
        {"17-bit", "YUV4MPEG2 W16 H16 C420p17\n", "unsupported colour format \"C420p17\" (17-bit samples"},
        {"411", "YUV4MPEG2 W16 H16 C411\n", "\"C411\" (4:1:1 chroma is not supported); supported: C420jpeg"},
        {"alpha", "YUV4MPEG2 W16 H16 C444alpha\n", "\"C444alpha\" (an alpha plane is not supported)"},
        {"no width", "YUV4MPEG2 H16\nFRAME\n", "the YUV4MPEG2 header has no width (W field)"},
        {"bad height", "YUV4MPEG2 W16 H1x6\n", "bad height \"H1x6\""},
        {"huge", "YUV4MPEG2 W100000 H100000\nFRAME\n", "would not fit in memory (not enough memory"},
        {"cut header", "YUV4MPEG2 W16 H16", "the YUV4MPEG2 header is cut short"},
        {"bad frame line", "YUV4MPEG2 W16 H16\nFRAME\n" + frame16 + "FRAMX\n" + frame16,
         "frame 1 does not start with a FRAME line (found \"FRAMX\""},
    };
    for (const MalformedInput& c : cases) {
        writeFile(in, c.bytes);
        const ProcessResult result = run({in, out});
        EXPECT_EQ(result.exitStatus, 1) << c.name;
        EXPECT_NE(result.standardError.find(c.messagePart), std::string::npos)
            << c.name << ": " << result.standardError;
        EXPECT_EQ(result.standardError.rfind("qx_denoise: ", 0), 0u) << result.standardError;
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        // This holds for the last case as well, where one complete frame comes before the error.
        expectEntries({"in.y4m"});
    }
}

TEST_F(ToolTest, TruncatedLastFrameKeepsTheCompleteFramesAndFails) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 5, 9);
    std::vector<uint8_t> bytes = y4mBytes(" W35 H19 C420", frames);
    // A frame has 665 luma and 2 * 180 chroma bytes, 1025 in all, so taking away 100 leaves frame
    // 4 begun but not complete.
    bytes.resize(bytes.size() - 100);
    writeFile(in, bytes);
    // The output must equal that of a clip that simply ends at frame 3. The partial frame must
    // therefore not influence frame 3 as a neighbour either.
    const std::vector<FileFrame> complete(frames.begin(), frames.begin() + 4);
    for (const bool piped : {false, true}) {
        const ProcessResult result =
            piped ? run(concat(spell(strong), {"-", "-"}), in, out) : run(concat(spell(strong), {in, out}));
        // The run counts as failed although its output is kept, so a script can notice the loss.
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("frame 4 is cut short"), std::string::npos)
            << result.standardError;
        EXPECT_NE(result.standardError.find("the 4 complete frames were written"), std::string::npos);
        EXPECT_EQ(lineCount(result.standardError), 1);
        EXPECT_TRUE(readFile(out) == expectedOutput(" W35 H19 C420", geometry, complete, strong));
    }
}

TEST_F(ToolTest, RefusesToWriteOverItsInput) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 16);
    const std::vector<uint8_t> bytes = y4mBytes(" W16 H16", makeFrames(geometry, 2, 1));
    writeFile(in, bytes);
    // A hard link is a second name for the same file, so no comparison of paths can reveal it. The
    // path with the extra dot differs from the first one as text but leads to the same place.
    ASSERT_EQ(::link(in.c_str(), folder.path("link.y4m").c_str()), 0);
    const std::string sameByDotPath = folder.root() + "/./in.y4m";
    struct Case {
        std::vector<std::string> arguments;
        std::string stdinPath;
        std::string stdoutPath;
    };
    // In the fourth case the input arrives on standard input, so its name is not given as the
    // input argument. In the last case it is the preview, not the output, that would replace the
    // input.
    for (const Case& c : {Case{{in, in}, "", ""}, Case{{in, sameByDotPath}, "", ""},
                          Case{{in, folder.path("link.y4m")}, "", ""}, Case{{"-", in}, in, ""},
                          Case{{"--preview", in, in, out}, "", ""}}) {
        const ProcessResult result = run(c.arguments, c.stdinPath, c.stdoutPath);
        EXPECT_EQ(result.exitStatus, 2) << result.standardError;
        EXPECT_NE(result.standardError.find("same file"), std::string::npos) << result.standardError;
        // The refusal has to come before the file is opened for writing, since that alone could
        // empty it.
        EXPECT_TRUE(readFile(in) == bytes);
        expectEntries({"in.y4m", "link.y4m"});
    }
}

TEST_F(ToolTest, AnErrorLeavesAnExistingOutputUntouched) {
    writeFile(out, std::string("precious"));
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 16);
    std::vector<uint8_t> bytes = y4mBytes(" W16 H16", makeFrames(geometry, 12, 1));
    // This marker begins like a good one but goes on with neither a space nor a newline. It
    // follows twelve whole frames, so the failure comes late in the stream.
    const std::string bad = "FRAMEX\n";
    bytes.insert(bytes.end(), bad.begin(), bad.end());
    writeFile(in, bytes);
    // The three runs fail at different points: on the bad marker in the stream, on an argument's
    // value, and on a preview frame number beyond the twelve frames.
    for (const std::vector<std::string>& arguments :
         {std::vector<std::string>{in, out}, std::vector<std::string>{"--center", "0", in, out},
          std::vector<std::string>{"--preview", folder.path("p.png"), "--preview-frame", "40", in, out}}) {
        const ProcessResult result = run(arguments);
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        // The unchanged list shows that neither a temporary file nor the preview was left in the
        // folder.
        expectEntries({"in.y4m", "out.y4m"});
    }
}

TEST_F(ToolTest, AClosedOutputPipeEndsTheRunQuietly) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 64, 64);
    writeFile(in, y4mBytes(" W64 H64", makeFrames(geometry, 30, 1)));
    // A reader may go away early, as head does after its first lines. The tool then has to stop
    // without a message; the test asks for a non-zero status but leaves the exact value open.
    const ProcessResult result = runProcess(tool, {"--no-auto", "--quiet", "--iterations", "1", in, "-"}, "",
                                            "", OutputMode::ClosedPipe);
    EXPECT_NE(result.exitStatus, 0);
    EXPECT_EQ(result.standardError, "");
}

// BT.601 limited range in floating point, the textbook formula.
void expectRgbNear(const uint8_t* pixel, double y, double u, double v) {
    // Stretches luma so that 16 becomes 0 and 235 becomes 255; a sample of 126 gives about 128.
    const double luma = 255.0 / 219.0 * (y - 16.0);
    // Chroma is centred on 128, so with both chroma samples at 128 the three channels equal the
    // luma term and the pixel is grey.
    const double expected[3] = {
        luma + 255.0 / 224.0 * 1.402 * (v - 128.0),
        luma - 255.0 / 224.0 * (1.772 * 0.114 / 0.587 * (u - 128.0) + 1.402 * 0.299 / 0.587 * (v - 128.0)),
        luma + 255.0 / 224.0 * 1.772 * (u - 128.0)};
    for (int k = 0; k < 3; ++k) {
        // Some sample combinations lie outside the RGB range, so the expected value is clamped as
        // a stored byte must be. The tolerance of 1.5 leaves room for the tool's rounding.
        EXPECT_NEAR(pixel[k], std::clamp(expected[k], 0.0, 255.0), 1.5) << "channel " << k;
    }
}

// Decodes a PNG to packed RGB with libpng's simplified interface. The version must be set before
// the first call, and the format between the two calls, because both the buffer size and the
// conversion depend on it. If the file cannot be opened, the result is empty and width and height
// keep the caller's values.
std::vector<uint8_t> readPng(const std::string& path, uint32_t& width, uint32_t& height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) {
        // ADD_FAILURE is used because the fatal ASSERT macros work only in functions that return
        // void.
        ADD_FAILURE() << "cannot read " << path << ": " << image.message;
        return {};
    }
    image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
    // A row stride of 0 means rows without padding, so pixel (x, y) starts at byte (y * width + x)
    // * 3.
    if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
        ADD_FAILURE() << "cannot decode " << path << ": " << image.message;
    }
    width = image.width;
    height = image.height;
    return pixels;
}

TEST_F(ToolTest, PreviewShowsTheSourceBesideTheDenoisedFrameInRgb) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 5, 4);
    writeFile(in, y4mBytes(" W35 H19 C420", frames));
    const std::string png = folder.path("p.png");
    const ProcessResult result =
        run(concat(spell(strong), {"--seek", "1", "--preview", png, "--preview-frame", "3", in, out}));
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    uint32_t width = 0;
    uint32_t height = 0;
    const std::vector<uint8_t> pixels = readPng(png, width, height);
    // The source and the denoised frame, each 35 wide, stand side by side, while the height stays
    // that of one frame.
    ASSERT_EQ(width, 70u);
    ASSERT_EQ(height, 19u);
    const std::vector<uint8_t> denoisedFile = expectedOutput(" W35 H19 C420", geometry, frames, strong, 1);
    const std::size_t headerSize = std::string("YUV4MPEG2 W35 H19 C420\n").size();
    // The output starts at frame 1 because of the seek, so input frame 3 is the third one written
    // and two records come before it. A record is the 6 bytes of the FRAME line plus the samples,
    // and the final 6 skips the line of frame 3 itself. This also shows that --preview-frame
    // counts frames of the input, not of the output.
    const uint8_t* denoised =
        denoisedFile.data() + headerSize + 2 * (6 + geometry.frameBytes) + 6;  // frame 3
    const uint8_t* source = frames[3].data();
    const std::size_t lumaSize = 35 * 19;
    const std::size_t chromaSize = 18 * 10;
    // The last column and row: the odd size's chroma lies in the rounded-up plane.
    for (const auto& [x, y] :
         {std::pair<int, int>{0, 0}, std::pair<int, int>{13, 6}, std::pair<int, int>{34, 18}}) {
        // The point (34, 18) gives luma index 18 * 35 + 34 = 664 and chroma index 9 * 18 + 17 =
        // 179, the last sample of each plane.
        const std::size_t luma = static_cast<std::size_t>(y) * 35 + x;
        const std::size_t chroma = static_cast<std::size_t>(y / 2) * 18 + x / 2;
        expectRgbNear(&pixels[(static_cast<std::size_t>(y) * 70 + x) * 3], source[luma],
                      source[lumaSize + chroma], source[lumaSize + chromaSize + chroma]);
        // The denoised half begins 35 pixels into each 70-pixel row.
        expectRgbNear(&pixels[(static_cast<std::size_t>(y) * 70 + 35 + x) * 3], denoised[luma],
                      denoised[lumaSize + chroma], denoised[lumaSize + chromaSize + chroma]);
    }
}

TEST_F(ToolTest, PreviewOfMonoIsGreyAndDefaultsToTheFirstFrameWritten) {
    // An 8 x 4 mono frame is 32 luma bytes. The grey value 126 would show as about 128, so a
    // preview of frame 0 or 2 by mistake would fail the pixel check.
    std::vector<FileFrame> frames(3, FileFrame(32, 126));
    frames[1] = FileFrame(32, 235);  // the first frame written below: white
    writeFile(in, y4mBytes(" W8 H4 Cmono", frames));
    const std::string png = folder.path("p.png");
    // No --preview-frame is given, so the seek decides which frame is shown. With 0 iterations the
    // white frame must stay white in both halves although its neighbours are grey.
    const ProcessResult result =
        run({"--seek", "1", "--frames", "1", "--iterations", "0", "--preview", png, in, out});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    uint32_t width = 0;
    uint32_t height = 0;
    const std::vector<uint8_t> pixels = readPng(png, width, height);
    ASSERT_EQ(width, 16u);
    ASSERT_EQ(height, 4u);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        EXPECT_EQ(pixels[i], 255) << i;
    }
}

TEST_F(ToolTest, APreviewFramePastTheEndIsRefusedBeforeReadingAndWritesNothing) {
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 16, 16);
    writeFile(in, y4mBytes(" W16 H16", makeFrames(geometry, 3, 1)));
    const ProcessResult result = run({"--preview", folder.path("p.png"), "--preview-frame", "5", in, out});
    // The input's three frames are numbered 0 to 2. The request is treated as a refused argument,
    // and neither the output nor the preview is created.
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(result.standardError,
              "qx_denoise: --preview-frame 5 is past the end of the input: " + in + " has 3 frames\n");
    expectEntries({"in.y4m"});
}

TEST_F(ToolTest, DemoWritesItsFilesAndDenoisingRaisesThePsnr) {
    // Missing folders on the way are created.
    const std::string demo = folder.path("runs/today/demo");
    // The demo makes its own clips, so no input or output name is given.
    const ProcessResult result = runProcess(tool, {"--demo", demo, "--frames", "6", "--quiet"});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    for (const char* name : {"demo-clean.y4m", "demo-noisy.y4m", "demo-denoised.y4m", "demo.png"}) {
        EXPECT_TRUE(fileExists(demo + "/" + name)) << name;
    }
    // The PSNR figures are printed even with --quiet. Their place is looked up first, so other
    // text may come before them, and sscanf must then fill both numbers.
    const std::size_t at = result.standardError.find("PSNR against the clean clip: noisy ");
    ASSERT_NE(at, std::string::npos) << result.standardError;
    double noisy = 0.0;
    double denoised = 0.0;
    ASSERT_EQ(std::sscanf(result.standardError.c_str() + at,
                          "PSNR against the clean clip: noisy %lf dB, denoised %lf dB", &noisy, &denoised),
              2)
        << result.standardError;
    EXPECT_GT(noisy, 20.0);
    // A gain of 3 dB means that the mean squared error is about halved.
    EXPECT_GT(denoised, noisy + 3.0);
    uint32_t width = 0;
    uint32_t height = 0;
    readPng(demo + "/demo.png", width, height);
    // The picture is as wide as two 640 x 360 frames side by side.
    EXPECT_EQ(width, 1280u);
    EXPECT_EQ(height, 360u);
    const std::vector<uint8_t> clean = readFile(demo + "/demo-clean.y4m");
    // Six frames follow the header, each with a 6-byte FRAME line and 640 * 360 * 3 / 2 = 345600
    // bytes of samples.
    EXPECT_EQ(clean.size(), std::string("YUV4MPEG2 W640 H360 F25:1 Ip A1:1 C420jpeg\n").size() +
                                6 * (6 + 640 * 360 * 3 / 2));
    EXPECT_EQ(readFile(demo + "/demo-noisy.y4m").size(), clean.size());
    EXPECT_EQ(readFile(demo + "/demo-denoised.y4m").size(), clean.size());
}

TEST_F(ToolTest, HelpAndVersionSucceed) {
    const std::string text = folder.path("help.txt");
    // Standard output is sent to a file so that the text can be read back and later compared with
    // that of the short option.
    ProcessResult result = runProcess(tool, {"--help"}, "", text);
    EXPECT_EQ(result.exitStatus, 0);
    const std::vector<uint8_t> help = readFile(text);
    EXPECT_NE(std::string(help.begin(), help.end()).find("--iterations N"), std::string::npos);
    result = runProcess(tool, {"--version"}, "", text);
    EXPECT_EQ(result.exitStatus, 0);
    // The version macro is a string literal that the compiler joins to the program name, and
    // searching backwards from position 0 tests for a prefix.
    const std::vector<uint8_t> version = readFile(text);
    // The project's version first, whatever git adds after it.
    EXPECT_EQ(std::string(version.begin(), version.end()).rfind("qx_denoise " QUILLIX_PROJECT_VERSION, 0),
              0u);
    // The short spellings print the same.
    result = runProcess(tool, {"-V"}, "", text);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(readFile(text) == version);
    result = runProcess(tool, {"-h"}, "", text);
    EXPECT_EQ(result.exitStatus, 0);
    EXPECT_TRUE(readFile(text) == help);
}

TEST_F(ToolTest, DemoRefusesAFolderPathThroughAFile) {
    writeFile(folder.path("plain"), std::string("not a folder"));
    const ProcessResult result =
        runProcess(tool, {"--demo", folder.path("plain/demo"), "--frames", "1", "--quiet"});
    // A regular file stands where a folder is needed, so nothing can be created beneath it. The
    // message has to name that part of the path, and the status is 1, not the 2 of a refused
    // argument.
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("cannot create the folder " + folder.path("plain")),
              std::string::npos)
        << result.standardError;
}

}  // namespace
}  // namespace Quillix::CliTesting
