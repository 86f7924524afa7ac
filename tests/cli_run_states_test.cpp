// What the tool says and leaves at each state of a run: before the noise probe reads a frame, when no
// frame is written, once the video is in place, when the noise cannot be measured, and what
// --keep-partial keeps of an interrupted run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

const std::string tool = QX_DENOISE_PATH;
const std::string fields = " W32 H24 F25:1 Ip C420jpeg";

std::string textOf(const std::string& path) {
    const std::vector<uint8_t> bytes = readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

class RunStates : public ::testing::Test {
protected:
    RunStates() {
        const FileGeometry g = fileGeometry(Colorspace::YV12, 32, 24);
        frames = makeFrames(g, 6, 5);
        writeFile(input, y4mBytes(fields, frames));
        std::vector<uint8_t> cut = y4mBytes(fields, {frames[0], frames[1]});
        cut.insert(cut.end(), {'F', 'R', 'A', 'M', 'E', '\n', 1, 2, 3});
        writeFile(cutInput, cut);
        writeFile(output, std::string("the chunk made before"));
    }

    TemporaryFolder folder;
    std::vector<FileFrame> frames;
    std::string input = folder.path("in.y4m");
    std::string cutInput = folder.path("cut.y4m");
    std::string output = folder.path("out.y4m");
};

// A wrong --seek in a chunked run must not wipe a chunk already made.
TEST_F(RunStates, ARunThatWritesNoFrameLeavesAnExistingOutputAsItWas) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        int status;
    };
    const Case cases[] = {
        {"--seek past the end", {"--no-auto", "--quiet", "--seek", "50", input, output}, 0},
        {"--seek past a cut input's complete frames",
         {"--no-auto", "--quiet", "--seek", "5", cutInput, output},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result = runProcess(tool, c.arguments);
        EXPECT_EQ(result.exitStatus, c.status);
        EXPECT_EQ(textOf(output), "the chunk made before");
        EXPECT_NE(result.standardError.find(output + " was left as it was"), std::string::npos)
            << result.standardError;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"cut.y4m", "in.y4m", "out.y4m"}));
    }
    // A new OUTPUT still gets the stream's header, as an empty clip.
    const ProcessResult fresh =
        runProcess(tool, {"--no-auto", "--quiet", "--seek", "50", input, folder.path("new.y4m")});
    EXPECT_EQ(fresh.exitStatus, 0);
    EXPECT_EQ(readFile(folder.path("new.y4m")).size(), 10 + std::string(fields).size());
}

// The probe's frames count towards the memory a run needs, and the check comes before it reads one: an
// input that holds only a header and then stalls is refused at once.
TEST_F(RunStates, TheMemoryIsCheckedBeforeTheNoiseProbeReadsAFrame) {
    const std::string fifo = folder.path("stalled.y4m");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string header = "YUV4MPEG2 W4096 H4096 F25:1 Ip C420p16\n";
    PipeWriter writer(fifo, std::vector<uint8_t>(header.begin(), header.end()), true);
    ChildProcess child(tool, {"--quiet", "--auto", "--max-memory", "64M", fifo, output});
    ASSERT_TRUE(child.wait(20.0)) << "the tool waited for frames before refusing";
    const ProcessResult result = child.result();
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("needs about"), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find("that --max-memory allows"), std::string::npos);
}

// A dark clip whose every luma block touches a clipped sample: luma's noise is not read as 0.
TEST_F(RunStates, APlaneWhoseNoiseCannotBeMeasuredTakesTheOtherPlanes) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 64, 48);
    std::vector<FileFrame> dark = makeFrames(g, 6, 9);
    for (FileFrame& frame : dark) {
        for (std::size_t i = 0; i < static_cast<std::size_t>(64 * 48); ++i) {
            frame[i] = static_cast<uint8_t>(i % 7 == 0 ? 0 : 20 + i % 5);  // a clipped sample in every block
        }
    }
    writeFile(input, y4mBytes(" W64 H48 F25:1 Ip C420jpeg", dark));
    const std::string estimate = folder.path("estimate.txt");
    const ProcessResult result = runProcess(tool, {"--estimate", input}, "", estimate);
    EXPECT_EQ(result.exitStatus, 0) << result.standardError;
    const std::string text = textOf(estimate);
    EXPECT_NE(text.find("Y could not be measured"), std::string::npos) << text;
    EXPECT_EQ(text.find("sigma Y 0,"), std::string::npos) << text;

    // With no plane measurable the run asks for --noise.
    for (FileFrame& frame : dark) {
        for (std::size_t i = 0; i < frame.size(); ++i) {
            frame[i] = static_cast<uint8_t>(i % 7 == 0 ? 255 : 128);
        }
    }
    writeFile(input, y4mBytes(" W64 H48 F25:1 Ip C420jpeg", dark));
    const ProcessResult none = runProcess(tool, {"--quiet", "--auto", input, output});
    EXPECT_EQ(none.exitStatus, 1);
    EXPECT_NE(none.standardError.find("--noise SIGMA"), std::string::npos) << none.standardError;
    EXPECT_EQ(textOf(output), "the chunk made before");
}

// Once the video is in place, an interruption says so: here while the preview is still being written
// (into a named pipe that nobody reads).
TEST_F(RunStates, AnInterruptionAfterTheVideoIsInPlaceSaysItWasWritten) {
    const std::string fifo = folder.path("preview.png");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    // Noisy frames large enough that their picture does not fit in the pipe's buffer.
    const FileGeometry g = fileGeometry(Colorspace::YV12, 320, 240);
    frames = makeFrames(g, 3, 11);
    const std::string large = " W320 H240 F25:1 Ip C420jpeg";
    writeFile(input, y4mBytes(large, frames));
    const std::string video = folder.path("video.y4m");
    ChildProcess child(tool, {"--no-auto", "--quiet", "--iterations", "1", "--preview", fifo, input, video});
    ASSERT_TRUE(waitUntil([&] { return fileExists(video); }, 20.0));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.wait(20.0));
    ::close(reader);
    const ProcessResult result = child.result();
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_NE(result.standardError.find(video + " was written, but not " + fifo), std::string::npos)
        << result.standardError;
    EXPECT_EQ(result.standardError.find("nothing was kept"), std::string::npos);
    EXPECT_EQ(readFile(video).size(), 10 + large.size() + 3 * (6 + frames[0].size()));
}

// A signal while the noise probe waits for frames says that nothing was kept.
TEST_F(RunStates, AnInterruptionDuringTheNoiseProbeIsReported) {
    const std::string fifo = folder.path("slow.y4m");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::vector<uint8_t> start = y4mBytes(fields, {frames[0]});
    PipeWriter writer(fifo, start, true);
    ChildProcess child(tool, {"--quiet", "--auto", fifo, output});
    ASSERT_TRUE(waitUntil([&] { return writer.written(); }, 20.0));
    ::usleep(100000);
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.wait(20.0));
    const ProcessResult result = child.result();
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    EXPECT_NE(result.standardError.find("interrupted; nothing was kept: " + output + " was not written"),
              std::string::npos)
        << result.standardError;
    EXPECT_EQ(textOf(output), "the chunk made before");
}

// Failures that used to end with status 0.
TEST_F(RunStates, WhatCannotBeDoneEndsWithAFailure) {
    const ProcessResult help = runProcess(tool, {"--help"}, "", "/dev/full");
    EXPECT_EQ(help.exitStatus, 1);
    std::vector<uint8_t> cut = y4mBytes(fields, {});
    cut.insert(cut.end(), {'F', 'R', 'A', 'M', 'E', '\n', 9, 9});
    writeFile(cutInput, cut);
    const ProcessResult estimate = runProcess(tool, {"--estimate", cutInput});
    EXPECT_EQ(estimate.exitStatus, 1);
    EXPECT_NE(estimate.standardError.find("frame 0 is cut short"), std::string::npos)
        << estimate.standardError;
}

// Steps given by hand past the stable limit draw one warning; the default steps with their guide do not.
TEST_F(RunStates, UnstableStepsGivenByHandAreWarnedAbout) {
    const ProcessResult unstable = runProcess(
        tool, {"--no-auto", "--quiet", "--sstep", "0.9", "--tstep", "0.5", "--center", "1", input, output});
    EXPECT_EQ(unstable.exitStatus, 0);
    EXPECT_NE(unstable.standardError.find(
                  "warning: --sstep 0.9 and --tstep 0.5 with --center 1 are past the stable"),
              std::string::npos)
        << unstable.standardError;
    const ProcessResult defaults = runProcess(tool, {"--no-auto", "--quiet", input, output});
    EXPECT_EQ(defaults.standardError, "");
}

// Messages that say what to do next.
TEST_F(RunStates, MessagesSayWhatToDoNext) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::string said;
    };
    writeFile(folder.path("clip.mp4"), std::string("\0\0\0 ftypisom and the rest of an mp4 file", 40));
    const Case cases[] = {
        {"another container",
         {"--no-auto", "--quiet", folder.path("clip.mp4"), output},
         "ffmpeg -i VIDEO -f yuv4mpegpipe -"},
        {"a missing folder, before the noise is measured",
         {"--quiet", "--auto", input, folder.path("missing/out.y4m")},
         "cannot write " + folder.path("missing/out.y4m") + ": the folder " + folder.path("missing") +
             " does not exist"},
        {"too little memory",
         {"--no-auto", "--quiet", "--max-memory", "1M", input, output},
         "each iteration fewer saves about "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result = runProcess(tool, c.arguments);
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find(c.said), std::string::npos) << result.standardError;
        EXPECT_EQ(textOf(output), "the chunk made before");
    }
}

// A run reads a named pipe that holds the first frames and then stays open: with one iteration it writes
// all but the last frame read, then waits, its temporary file holding those frames, when it is signalled.
class KeptPartial : public RunStates {
protected:
    KeptPartial() { ::mkfifo(fifo.c_str(), 0600); }

    std::size_t headerBytes() const { return 10 + fields.size(); }
    std::size_t framesBytes(std::size_t count) const {
        return headerBytes() + count * (6 + frames[0].size());
    }

    // The hidden file the run writes, once it holds bytes (empty while there is none).
    std::string temporaryFile() const {
        for (const std::string& name : folder.entries()) {
            if (name.find(".partial-") != std::string::npos) {
                return folder.path(name);
            }
        }
        return "";
    }

    // Starts the run on the first `given` frames, waits until `written` of them are in its file, then
    // sends SIGTERM and waits for the end. The run counts a frame just after it reached the file, so a
    // signal at once may find the last one not yet counted: see framesReported.
    ProcessResult interruptedRun(const std::vector<std::string>& arguments, std::size_t given,
                                 std::size_t written, const std::string& standardOutput = "") {
        ChildProcess child(tool, arguments, "", standardOutput);
        const std::vector<FileFrame> first(frames.begin(),
                                           frames.begin() + static_cast<std::ptrdiff_t>(given));
        PipeWriter writer(fifo, y4mBytes(fields, first), true);
        const std::size_t size = framesBytes(written);
        const bool reached = waitUntil(
            [&] {
                const std::string file = standardOutput.empty() ? temporaryFile() : standardOutput;
                return !file.empty() && fileExists(file) && readFile(file).size() == size;
            },
            20.0);
        EXPECT_TRUE(reached) << "the run did not write " << written << " frames";
        ::kill(child.pid(), SIGTERM);
        EXPECT_TRUE(child.wait(20.0)) << "the tool did not end";
        return child.result();
    }

    // The line of standard error that starts with prefix, less the prefix (empty when there is none).
    static std::string lineAfter(const std::string& text, const std::string& prefix) {
        const std::size_t start = text.find(prefix);
        if (start == std::string::npos) {
            return "";
        }
        const std::size_t end = text.find('\n', start);
        return text.substr(start + prefix.size(), end - start - prefix.size());
    }

    // The frames that the report says were kept or sent, when the file held `written`: that count, or
    // one less (-1 when it is neither).
    static int64_t framesReported(const ProcessResult& result, int64_t written) {
        const std::string number = lineAfter(result.standardError, "interrupted after ");
        const int64_t count = std::atoll(number.c_str());
        return count == written || count == written - 1 ? count : -1;
    }

    std::string fifo = folder.path("fifo.y4m");
};

// The kept file holds the first frames of the full run byte for byte; the printed command writes the
// rest, and the printed join of the two is the full run.
TEST_F(KeptPartial, AnInterruptedRunKeepsItsWholeFramesAndTheRestJoinsToTheFullRun) {
    const std::string full = folder.path("full.y4m");
    ASSERT_EQ(runProcess(tool, {"--no-auto", "--quiet", "--iterations", "1", input, full}).exitStatus, 0);
    const std::vector<uint8_t> fullRun = readFile(full);

    const ProcessResult result =
        interruptedRun({"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", fifo, output}, 4, 3);
    EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
    const int64_t count = framesReported(result, 3);
    ASSERT_GE(count, 2) << result.standardError;
    const std::string n = std::to_string(count);
    const std::string kept = folder.path("out.kept-1.y4m");
    const std::string rest = folder.path("out.rest-1.y4m");
    EXPECT_EQ(result.standardError,
              "qx_denoise: interrupted after " + n + " frames; they were kept in " + kept + " (" + output +
                  " was not written)\n"
                  "qx_denoise: the rest: qx_denoise --seek " +
                  n + " --no-auto --quiet --iterations 1 --keep-partial " + fifo + " " + rest +
                  "\n"
                  "qx_denoise: then join the two, the second one's header dropped: { cat " +
                  kept + "; tail -n +2 " + rest + "; } >" + output + "\n");
    // The existing OUTPUT is not replaced by the part, and nothing hidden is left.
    EXPECT_EQ(textOf(output), "the chunk made before");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"cut.y4m", "fifo.y4m", "full.y4m", "in.y4m",
                                                          "out.kept-1.y4m", "out.y4m"}));
    const std::vector<uint8_t> part = readFile(kept);
    ASSERT_EQ(part.size(), framesBytes(static_cast<std::size_t>(count)));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), fullRun.begin()));

    // The printed command, on the whole input through the same pipe, and the printed join.
    std::istringstream words(lineAfter(result.standardError, "qx_denoise: the rest: qx_denoise "));
    std::vector<std::string> arguments;
    for (std::string word; words >> word;) {
        arguments.push_back(word);
    }
    {
        PipeWriter writer(fifo, readFile(input));
        const ProcessResult resumed = runProcess(tool, arguments);
        ASSERT_EQ(resumed.exitStatus, 0) << resumed.standardError;
    }
    const std::string join = lineAfter(result.standardError, "the second one's header dropped: ");
    ASSERT_EQ(runProcess("/bin/sh", {"-c", join}).exitStatus, 0) << join;
    EXPECT_TRUE(readFile(output) == fullRun);
}

// A frame cut in the middle is left out: here the file may grow no further, so that its writing thread
// is stopped inside the third frame by SIGXFSZ, which the handler then meets on that thread itself.
TEST_F(KeptPartial, AFrameCutInTheMiddleIsLeftOut) {
    const std::string full = folder.path("full.y4m");
    ASSERT_EQ(runProcess(tool, {"--no-auto", "--quiet", "--iterations", "1", input, full}).exitStatus, 0);
    const std::vector<uint8_t> fullRun = readFile(full);
    ChildProcess child(tool, {"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", fifo, output});
    // Set before the run can write (it waits for its input); no core dump for SIGXFSZ.
    const struct rlimit size { framesBytes(2) + frames[0].size() / 2, RLIM_INFINITY };
    const struct rlimit noCore {};
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_FSIZE, &size, nullptr), 0);
    ASSERT_EQ(::prlimit(child.pid(), RLIMIT_CORE, &noCore, nullptr), 0);
    PipeWriter writer(fifo, readFile(input), true);
    ASSERT_TRUE(child.wait(20.0)) << "the tool did not end";
    EXPECT_EQ(child.result().exitStatus, 128 + SIGXFSZ);
    EXPECT_EQ(
        child.result().standardError.rfind("qx_denoise: interrupted after 2 frames; they were kept in " +
                                               folder.path("out.kept-1.y4m") + " (",
                                           0),
        0u)
        << child.result().standardError;
    const std::vector<uint8_t> part = readFile(folder.path("out.kept-1.y4m"));
    ASSERT_EQ(part.size(), framesBytes(2));
    EXPECT_TRUE(std::equal(part.begin(), part.end(), fullRun.begin()));
    EXPECT_EQ(textOf(output), "the chunk made before");
}

// Nothing is kept without the option, before a whole frame reached the file, or on standard output
// (which has the frames already); the report says which (@ stands for the frames reported).
TEST_F(KeptPartial, NothingIsKeptWithoutTheOptionBeforeTheFirstFrameOrOnStandardOutput) {
    struct Case {
        const char* what;
        std::vector<std::string> arguments;
        std::size_t given;
        std::size_t written;
        bool piped;
        std::string said;
    };
    const std::string piped = folder.path("piped.y4m");
    const Case cases[] = {
        {"without --keep-partial",
         {"--no-auto", "--quiet", "--iterations", "1", fifo, output},
         4,
         3,
         false,
         "qx_denoise: interrupted; nothing was kept: " + output +
             " was not written; --keep-partial keeps the frames written so far\n"},
        {"before a whole frame",
         {"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", fifo, output},
         1,
         0,
         false,
         "qx_denoise: interrupted before a whole frame was written; nothing was kept: " + output +
             " was not written\n"},
        {"on standard output",
         {"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", fifo, "-"},
         4,
         3,
         true,
         "qx_denoise: interrupted after @ frames; they went to standard output; --seek @ goes on from "
         "there\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ProcessResult result = interruptedRun(c.arguments, c.given, c.written, c.piped ? piped : "");
        EXPECT_EQ(result.exitStatus, 128 + SIGTERM);
        std::string said = c.said;
        for (std::size_t at = said.find('@'); at != std::string::npos; at = said.find('@')) {
            said.replace(at, 1, std::to_string(framesReported(result, static_cast<int64_t>(c.written))));
        }
        EXPECT_EQ(result.standardError, said);
        EXPECT_EQ(textOf(output), "the chunk made before");
        std::vector<std::string> expected{"cut.y4m", "fifo.y4m", "in.y4m", "out.y4m"};
        if (c.piped) {
            expected.push_back("piped.y4m");
        }
        EXPECT_EQ(folder.entries(), expected);
        ::unlink(piped.c_str());
    }
}

// A kept file never replaces another: names taken before the run are passed over, and one that appears
// during it leaves the part under its hidden name. The command for the rest counts the frames left and
// keeps the preview while its frame is still to come.
TEST_F(KeptPartial, AKeptFileReplacesNoOtherFile) {
    writeFile(folder.path("out.kept-1.y4m"), std::string("an earlier part"));
    const std::string preview = folder.path("p.png");
    const ProcessResult passed =
        interruptedRun({"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", "--frames", "5",
                        "--preview", preview, "--preview-frame", "4", fifo, output},
                       4, 3);
    EXPECT_EQ(passed.exitStatus, 128 + SIGTERM);
    const int64_t count = framesReported(passed, 3);
    ASSERT_GE(count, 2) << passed.standardError;
    EXPECT_EQ(textOf(folder.path("out.kept-1.y4m")), "an earlier part");
    EXPECT_EQ(readFile(folder.path("out.kept-2.y4m")).size(), framesBytes(static_cast<std::size_t>(count)));
    EXPECT_EQ(lineAfter(passed.standardError, "qx_denoise: the rest: "),
              "qx_denoise --seek " + std::to_string(count) + " --frames " + std::to_string(5 - count) +
                  " --preview " + preview +
                  " --preview-frame 4 --no-auto --quiet --iterations 1 "
                  "--keep-partial " +
                  fifo + " " + folder.path("out.rest-2.y4m"));
    EXPECT_NE(passed.standardError.find("(" + output + " was not written, nor " + preview + ")"),
              std::string::npos)
        << passed.standardError;
    ::unlink(folder.path("out.kept-2.y4m").c_str());

    // A name taken while the run writes.
    ::unlink(folder.path("out.kept-1.y4m").c_str());
    ChildProcess child(tool, {"--no-auto", "--quiet", "--iterations", "1", "--keep-partial", fifo, output});
    PipeWriter writer(fifo, y4mBytes(fields, {frames[0], frames[1], frames[2]}), true);
    ASSERT_TRUE(waitUntil(
        [&] { return !temporaryFile().empty() && readFile(temporaryFile()).size() == framesBytes(2); },
        20.0));
    const std::string hidden = temporaryFile();
    writeFile(folder.path("out.kept-1.y4m"), std::string("made meanwhile"));
    ::kill(child.pid(), SIGTERM);
    ASSERT_TRUE(child.wait(20.0));
    const int64_t hiddenCount = framesReported(child.result(), 2);
    ASSERT_GE(hiddenCount, 1) << child.result().standardError;
    EXPECT_EQ(textOf(folder.path("out.kept-1.y4m")), "made meanwhile");
    EXPECT_EQ(readFile(hidden).size(), framesBytes(static_cast<std::size_t>(hiddenCount)));
    EXPECT_NE(child.result().standardError.find("they were kept in " + hidden + ", as " +
                                                folder.path("out.kept-1.y4m") + " could not be made"),
              std::string::npos)
        << child.result().standardError;
}

}  // namespace
}  // namespace Quillix::CliTesting
