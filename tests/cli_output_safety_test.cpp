// What the tool promises about the user's files: links, previews, interrupted and failed runs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

// The tests start this program as a separate process, so exit statuses, signals and inherited
// descriptors are the real ones.
const std::string tool = QX_DENOISE_PATH;

// Starts with a space because it is appended directly to "YUV4MPEG2" in the stream header. The
// size and colour format must agree with the fixture's geometry, or the expected bytes would
// describe another video.
const std::string fields = " W35 H19 C420";

// The first list is taken by value and extended, so the caller's list stays unchanged.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Counts newline characters, so text after the last newline adds nothing. Callers expect 1,
// meaning one finished line of error output.
int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// Returns the link's own text without following it. readlink adds no terminating zero, so the
// string is built from the returned length. A path that is not a link gives an empty string.
std::string linkText(const std::string& path) {
    char text[4096];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

// lstat looks at the link itself, so a link whose target is missing still counts as one.
bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

// Follows links, unlike isLink(). If stat fails, the zeroed structure is returned, and its mode of
// 0 fails the comparisons that callers make.
struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

// Gives each test a folder of its own, holding a four-frame in.y4m and an empty folder sub. Tests
// compare complete folder listings against these names, so another file made here would have to be
// added to those lists.
class OutputSafety : public ::testing::Test {
protected:
    OutputSafety() {
        // The members below are already initialised when this body runs, so the folder exists and
        // the frames are made.
        writeFile(in, y4mBytes(fields, frames));
        ::mkdir(folder.path("sub").c_str(), 0755);
    }

    // Puts the common options before the test's own words. --quiet keeps progress text out of
    // standard error, which several tests compare exactly, and the iteration count must match the
    // one in denoised().
    ProcessResult run(const std::vector<std::string>& arguments, const std::string& stdinPath = "",
                      const std::string& stdoutPath = "") {
        return runProcess(tool, concat({"--no-auto", "--quiet", "--iterations", "2"}, arguments), stdinPath,
                          stdoutPath);
    }
    // Runs with INPUT a named pipe that a thread fills with the input file's bytes, then closes.
    ProcessResult runFromPipe(std::vector<std::string> arguments) {
        const std::string fifo = folder.path("sub/fifo");
        ::unlink(fifo.c_str());
        if (::mkfifo(fifo.c_str(), 0600) != 0) {
            ADD_FAILURE() << "mkfifo failed";
            return {};
        }
        // OUTPUT must be the last word, and the pipe goes in just before it as INPUT:
        // {"--preview", "p.png", "out"} becomes {"--preview", "p.png", fifo, "out"}. An empty list
        // would make end() - 1 invalid.
        arguments.insert(arguments.end() - 1, fifo);
        // Opening a named pipe normally waits for the other end, so the tool has to be running
        // alongside the writer. Calling runProcess(), which returns a finished result, before
        // making the writer would leave the tool waiting.
        ChildProcess child(tool, concat({"--no-auto", "--quiet", "--iterations", "2"}, arguments));
        PipeWriter writer(fifo, readFile(in));
        // EXPECT is used because the ASSERT macros return without a value and do not compile in a
        // function that returns a result.
        EXPECT_TRUE(child.wait(60.0));
        writer.close();
        ::unlink(fifo.c_str());
        return child.result();
    }
    std::vector<uint8_t> denoised() const {
        // The 2 must stay equal to the --iterations value passed by run(), runFromPipe() and the
        // shell scripts below, or correct output would compare as different.
        return expectedOutput(fields, geometry, frames, {{"iterations", Filtering::Value(2)}});
    }

    // The order of these members matters: they are initialised from top to bottom, frames needs
    // geometry, and both paths need folder.
    TemporaryFolder folder;
    FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    std::vector<FileFrame> frames = makeFrames(geometry, 4, 21);
    std::string in = folder.path("in.y4m");
    std::string target = folder.path("target.y4m");
};

// Temporary files are recognised by ".partial-" in their names. The tests use this both to see
// that a run has started writing and to see that nothing was left behind.
bool hasPartialFile(const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& name) { return name.find(".partial-") != std::string::npos; });
}

// A set of symbolic links to build before a run. Targets are written as link text, so a relative
// one is resolved from the folder that holds the link, not from the test's working directory.
struct LinkLayout {
    const char* name;
    // Links to create, in order: where, and what it points to. The last one is OUTPUT.
    std::vector<std::pair<std::string, std::string>> links;
};

// GoogleTest finds this by argument lookup and uses it to print the parameter. Without it a
// failing case would be shown as raw bytes.
void PrintTo(const LinkLayout& layout, std::ostream* stream) {
    *stream << layout.name;
}

class OutputThroughLinks : public OutputSafety, public ::testing::WithParamInterface<LinkLayout> {};

// The new video is meant to reach the file at the end of the links. Renaming it onto the name
// given as OUTPUT would turn the link into a plain file and leave the real target with its old
// content, and the checks below tell these outcomes apart.
TEST_P(OutputThroughLinks, ReplaceTheTargetAndKeepTheLinks) {
    writeFile(target, std::string("precious"));
    // 0640 is unlike the mode a new file gets under the usual umask, so a replacement that did not
    // copy the old mode would show.
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    // Giving a file to another owner needs root. The two numbers differ from each other and from
    // root's own, so a lost or swapped owner and group would be noticed.
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
    }
    for (const auto& [where, pointsTo] : GetParam().links) {
        // The test's folder does not exist yet when the parameters are built, so the word
        // "ABSOLUTE" is exchanged for the target's full path here.
        const std::string text = pointsTo == "ABSOLUTE" ? target : pointsTo;
        ASSERT_EQ(::symlink(text.c_str(), folder.path(where).c_str()), 0) << where;
    }
    // Listed after the links are made and before the run, so any difference afterwards comes from
    // the tool.
    const std::vector<std::string> before = folder.entries();
    const std::vector<std::string> entriesBefore = entriesOf(folder.path("sub"));
    // In the Chain layout this is sub/second.y4m, which leads to first.y4m and from there to
    // target.y4m, so more than one step has to be followed.
    const std::string output = folder.path(GetParam().links.back().first);
    const ProcessResult result = run({in, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    for (const auto& [where, pointsTo] : GetParam().links) {
        EXPECT_TRUE(isLink(folder.path(where))) << where;
        EXPECT_EQ(linkText(folder.path(where)), pointsTo == "ABSOLUTE" ? target : pointsTo);
    }
    // Compared inside EXPECT_TRUE so that a failure does not print two whole videos. Reading
    // through both names also shows that the links still lead to the new content.
    EXPECT_TRUE(readFile(target) == denoised());
    EXPECT_TRUE(readFile(output) == denoised());
    const struct stat info = statOf(target);
    // The mask removes the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4242u);
        EXPECT_EQ(info.st_gid, 4343u);
    }
    EXPECT_EQ(folder.entries(), before);  // no temporary file left, beside the link or the target
    EXPECT_EQ(entriesOf(folder.path("sub")), entriesBefore);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, OutputThroughLinks,
    ::testing::Values(LinkLayout{"Relative", {{"link.y4m", "target.y4m"}}},
                      LinkLayout{"Absolute", {{"link.y4m", "ABSOLUTE"}}},
                      LinkLayout{"FromAnotherFolder", {{"sub/link.y4m", "../target.y4m"}}},
                      LinkLayout{"Chain", {{"first.y4m", "target.y4m"}, {"sub/second.y4m", "../first.y4m"}}}),
    [](const ::testing::TestParamInfo<LinkLayout>& info) { return std::string(info.param.name); });

TEST_F(OutputSafety, ALinkToStandardOutputWritesTheFileBehindIt) {
    // As `qx_denoise in.y4m /dev/stdout > f.y4m` does, without touching the machine's own link.
    const std::string redirected = folder.path("f.y4m");
    const std::string link = folder.path("stdout.y4m");
    // /proc/self means whichever process opens it, so inside the tool this link leads to the
    // tool's own standard output, which is redirected to f.y4m, and not to the test's.
    ASSERT_EQ(::symlink("/proc/self/fd/1", link.c_str()), 0);
    const ProcessResult result = run({in, link}, "", redirected);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(linkText(link), "/proc/self/fd/1");
    EXPECT_TRUE(readFile(redirected) == denoised());
    // A plain f.y4m beside the untouched link, with no other new name, shows that no temporary
    // file stayed behind.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f.y4m", "in.y4m", "stdout.y4m", "sub"}));
}

// A shell command whose redirection opens the log before the tool starts, together with the text
// that must surround the video afterwards.
struct DescriptorOutput {
    const char* name;
    // Run by the shell with $0 the tool (with its options), $1 INPUT, $2 the log file, $3 a link in the
    // test's folder to /dev/fd/1.
    const char* script;
    std::string logBefore;  // the log file's bytes before the run ("": none)
    std::string before;     // what the log holds around the video afterwards
    std::string after;
};

void PrintTo(const DescriptorOutput& c, std::ostream* stream) {
    *stream << c.name;
}

class OutputThroughADescriptor : public OutputSafety,
                                 public ::testing::WithParamInterface<DescriptorOutput> {};

// The shell and the tool share one open file and one write position. Truncating the file would
// lose BEFORE, and renaming a new file onto its name would send AFTER to the old, now nameless
// file. The log must therefore equal before, video and after joined together.
TEST_P(OutputThroughADescriptor, WritesIntoTheFileTheShellOpened) {
    const DescriptorOutput& c = GetParam();
    const std::string log = folder.path("log");
    const std::string link = folder.path("fd1.y4m");
    ASSERT_EQ(::symlink("/dev/fd/1", link.c_str()), 0);
    if (!c.logBefore.empty()) {
        writeFile(log, c.logBefore);
    }
    // With sh -c, the first word after the script becomes $0 and the following ones $1, $2 and $3.
    // Inside the function q, $0 is still the tool, while "$@" holds the function's own arguments,
    // so q "$1" /dev/stdout runs the tool with INPUT and that name.
    const ProcessResult result = runProcess(
        "/bin/sh", {"-c", std::string("q() { \"$0\" --no-auto --quiet --iterations 2 \"$@\"; }; ") + c.script,
                    tool, in, log, link});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    std::vector<uint8_t> expected(c.before.begin(), c.before.end());
    const std::vector<uint8_t> video = denoised();
    expected.insert(expected.end(), video.begin(), video.end());
    expected.insert(expected.end(), c.after.begin(), c.after.end());
    EXPECT_TRUE(readFile(log) == expected)
        << "the log holds " << readFile(log).size() << " bytes, not " << expected.size();
    // The log keeps its name and nothing stands beside it, so the video was not left in a second
    // file.
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"fd1.y4m", "in.y4m", "log", "sub"}));
}

// The first four cases name descriptor 1 in different ways, and AnotherDescriptor uses 5. In the
// appending case OLD has to survive in front of the video. The last case gives the log's ordinary
// path as OUTPUT while standard output is that same file, so the tool has to notice that the two
// are one file.
INSTANTIATE_TEST_SUITE_P(
    Names, OutputThroughADescriptor,
    ::testing::Values(
        DescriptorOutput{"DevStdout", "{ echo BEFORE; q \"$1\" /dev/stdout; echo AFTER; } > \"$2\"", "",
                         "BEFORE\n", "AFTER\n"},
        DescriptorOutput{"DevFd", "{ echo BEFORE; q \"$1\" /dev/fd/1; echo AFTER; } > \"$2\"", "", "BEFORE\n",
                         "AFTER\n"},
        DescriptorOutput{"ProcSelfFd", "{ echo BEFORE; q \"$1\" /proc/self/fd/1; echo AFTER; } > \"$2\"", "",
                         "BEFORE\n", "AFTER\n"},
        DescriptorOutput{"ALinkToDevFd", "{ echo BEFORE; q \"$1\" \"$3\"; echo AFTER; } > \"$2\"", "",
                         "BEFORE\n", "AFTER\n"},
        DescriptorOutput{"AnotherDescriptor",
                         "{ echo BEFORE >&5; q \"$1\" /dev/fd/5; echo AFTER >&5; } 5> \"$2\"", "", "BEFORE\n",
                         "AFTER\n"},
        DescriptorOutput{"AppendingToStandardOutput", "q \"$1\" /dev/stdout >> \"$2\"", "OLD\n", "OLD\n", ""},
        DescriptorOutput{"TheFileThatStandardOutputIs",
                         "{ echo BEFORE; q \"$1\" \"$2\"; echo AFTER; } > \"$2\"", "", "BEFORE\n",
                         "AFTER\n"}),
    [](const ::testing::TestParamInfo<DescriptorOutput>& info) { return std::string(info.param.name); });

TEST_F(OutputSafety, ADescriptorThatCannotBeWrittenIsRefused) {
    const std::string log = folder.path("log");
    writeFile(log, std::string("precious"));
    const std::pair<const char*, const char*> cases[] = {
        {"/dev/stdin", "cannot write /dev/stdin: it names standard input, which is open for reading only"},
        {"/dev/fd/7", "cannot write /dev/fd/7: it names descriptor 7, which is not open"},
    };
    for (const auto& [output, message] : cases) {
        // The log is passed as standard input, which makes /dev/stdin name a file with content to
        // lose. Its bytes are checked after both cases.
        const ProcessResult result = run({in, output}, log);
        EXPECT_EQ(result.exitStatus, 1) << output;
        EXPECT_EQ(result.standardError, std::string("qx_denoise: ") + message + "\n");
        EXPECT_EQ(readFile(log), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    }
}

TEST_F(OutputSafety, ADanglingLinkIsRefusedAndStaysAsItWas) {
    struct Case {
        const char* output;
        std::vector<std::string> extra;
    };
    // The link is OUTPUT in the first case and the preview in the second. In the second, out.y4m
    // must not appear either, so the refusal has to come before the video is put in place.
    for (const Case& c : {Case{"dangling.y4m", {}}, Case{"out.y4m", {"--preview", "dangling.y4m"}}}) {
        SCOPED_TRACE(c.output);
        const std::string link = folder.path("dangling.y4m");
        ::unlink(link.c_str());
        // The link text points into sub, where no such file exists. The tool must not create it by
        // writing through the link.
        ASSERT_EQ(::symlink("sub/missing.y4m", link.c_str()), 0);
        std::vector<std::string> arguments;
        for (const std::string& word : c.extra) {
            // The bare name is exchanged for a full path, because the tool does not run inside the
            // test's folder.
            arguments.push_back(word == "dangling.y4m" ? link : word);
        }
        const ProcessResult result = run(concat(arguments, {in, folder.path(c.output)}));
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find("dangling.y4m: it is a symbolic link to sub/missing.y4m"),
                  std::string::npos)
            << result.standardError;
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        EXPECT_TRUE(isLink(link));
        EXPECT_FALSE(fileExists(folder.path("sub/missing.y4m")));
        // One listing fits both cases, since neither leaves an out.y4m or a temporary file.
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"dangling.y4m", "in.y4m", "sub"}));
    }
}

// The tool run by a user without root's right to write any file: this user when it is not root, else
// the unprivileged user "nobody" (empty when that cannot be done here).
std::vector<std::string> asOrdinaryUser(const std::vector<std::string>& command) {
    // Root may write files whatever their mode, so a refusal based on permissions cannot be seen
    // when the tool runs as root.
    if (::geteuid() != 0) {
        return command;
    }
    if (::access("/usr/bin/setpriv", X_OK) != 0) {
        // An empty list tells the caller to skip the test, so it has to be checked before its
        // first element is used.
        return {};
    }
    // The supplementary groups are dropped as well, because a group kept from root could still
    // grant access. The "--" ends setpriv's own options, so those of the command are not read as
    // its own.
    std::vector<std::string> wrapped = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                        "--clear-groups", "--"};
    wrapped.insert(wrapped.end(), command.begin(), command.end());
    return wrapped;
}

// One combination of file mode and folder mode, with the complete reason the tool has to print for
// it.
struct ProtectedOutput {
    const char* name;
    mode_t fileMode;
    mode_t folderMode;
    const char* message;  // "OUT" and "SUB" stand for the paths
};

void PrintTo(const ProtectedOutput& c, std::ostream* stream) {
    *stream << c.name;
}

class ProtectedOutputs : public OutputSafety, public ::testing::WithParamInterface<ProtectedOutput> {};

// The order of the steps matters: the file is written and handed over, access is probed, and then
// the restrictive modes are set. Probing after the modes were set would fail for the read-only
// folder and skip the very case under test.
TEST_P(ProtectedOutputs, AreRefusedWithTheReasonAndKept) {
    const ProtectedOutput& c = GetParam();
    const std::string sub = folder.path("sub");
    const std::string out = folder.path("sub/out.y4m");
    writeFile(out, std::string("precious"));
    std::vector<std::string> command =
        asOrdinaryUser({tool, "--no-auto", "--quiet", "--iterations", "2", in, out});
    if (command.empty()) {
        GTEST_SKIP() << "running as root without setpriv to run as an ordinary user";
    }
    if (::geteuid() == 0) {
        // The ordinary user owns the folder and the file, as the user who made them would.
        ASSERT_EQ(::chmod(folder.root().c_str(), 0755), 0);
        ASSERT_EQ(::chown(sub.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(out.c_str(), 65534, 65534), 0);
    }
    // Checks that the ordinary user can read the input, write in sub and execute the tool. If one
    // of these fails because of where the tests run, the tool would report a different reason.
    // Within the script $0 is the input, $1 the folder and $2 the tool.
    const std::vector<std::string> probe = asOrdinaryUser(
        {"/bin/sh", "-c", "test -r \"$0\" && test -w \"$1\" && test -x \"$2\"", in, sub, tool});
    // runProcess takes the program apart from its arguments, so the list is split after its first
    // word.
    if (runProcess(probe[0], std::vector<std::string>(probe.begin() + 1, probe.end())).exitStatus != 0) {
        GTEST_SKIP() << "the ordinary user cannot reach the test's folder or the tool";
    }
    ASSERT_EQ(::chmod(out.c_str(), c.fileMode), 0);
    // Write permission is given back right after the run, because entries cannot be removed from a
    // folder without it and the test's folder still has to be cleaned up.
    ASSERT_EQ(::chmod(sub.c_str(), c.folderMode), 0);
    const ProcessResult result =
        runProcess(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
    ::chmod(sub.c_str(), 0755);
    EXPECT_EQ(result.exitStatus, 1) << result.standardError;
    std::string message = c.message;
    // Each word occurs at most once in a message, so one replacement is enough. The first message
    // has no SUB, and the search then finds nothing and leaves the text alone.
    for (const auto& [word, replacement] : {std::pair<std::string, std::string>{"OUT", out}, {"SUB", sub}}) {
        const std::size_t at = message.find(word);
        if (at != std::string::npos) {
            message.replace(at, word.size(), replacement);
        }
    }
    EXPECT_EQ(result.standardError, "qx_denoise: " + message + "\n");
    EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    // The mode is compared as well, so a tool that made the file writable and then gave up would
    // be caught.
    EXPECT_EQ(statOf(out).st_mode & 07777, c.fileMode);
    EXPECT_EQ(entriesOf(sub), std::vector<std::string>{"out.y4m"});
}

// In the first case the folder would allow a rename over the file, so the refusal rests on the
// file's own mode. In the second the file could be written in place, but the temporary file beside
// it cannot be created.
INSTANTIATE_TEST_SUITE_P(
    Cases, ProtectedOutputs,
    ::testing::Values(
        ProtectedOutput{"AWriteProtectedFile", 0444, 0755,
                        "cannot write OUT: it is write-protected (mode 0444): refusing to replace it"},
        ProtectedOutput{
            "AWritableFileInAProtectedFolder", 0644, 0555,
            "cannot replace OUT: the file is writable but its folder SUB is not (Permission denied); "
            "the new video is written beside the file and renamed onto it, so that a failed run "
            "leaves the old file as it was"}),
    [](const ::testing::TestParamInfo<ProtectedOutput>& info) { return std::string(info.param.name); });

// Root is allowed to write the file, so no refusal is expected, and the replacement must still
// carry the old mode of 0444.
TEST_F(OutputSafety, RootReplacesAWriteProtectedFileAsTheShellDoes) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root may write a file whose mode has no write bit";
    }
    const std::string out = folder.path("out.y4m");
    writeFile(out, std::string("precious"));
    ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
    const ProcessResult result = run({in, out});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(readFile(out) == denoised());
    EXPECT_EQ(statOf(out).st_mode & 07777, 0444u);
}

TEST_F(OutputSafety, APreviewThroughALinkReplacesItsTarget) {
    const std::string png = folder.path("sub/p.png");
    // The old content begins with the PNG signature because an existing file that is not a PNG is
    // refused as a preview, which the AVideo case below covers.
    writeFile(png, std::string("\x89PNG\r\n\x1a\n old picture"));
    const std::string link = folder.path("p.png");
    ASSERT_EQ(::symlink("sub/p.png", link.c_str()), 0);
    const ProcessResult result = run({"--preview", link, in, folder.path("out.y4m")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(isLink(link));
    const std::vector<uint8_t> picture = readFile(png);
    // The old content is 20 bytes long, so a size above 100 shows that a new picture was written.
    ASSERT_GT(picture.size(), 100u);
    // The first byte of a PNG is not a letter, so the comparison starts at the second.
    EXPECT_EQ(std::string(picture.begin() + 1, picture.begin() + 4), "PNG");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "out.y4m", "p.png", "sub"}));
}

TEST_F(OutputSafety, APreviewNamingTheOutputIsRefusedWhateverItsSpelling) {
    const std::string out = folder.path("out.y4m");
    struct Case {
        std::string preview;
        bool outputExists;
    };
    ASSERT_EQ(::symlink("out.y4m", folder.path("sub/link.y4m").c_str()), 0);
    // Each path leads to out.y4m but differs from OUTPUT as text, so comparing strings would miss
    // it. The cases where the file does not exist yet matter because there is then no file whose
    // identity could be compared.
    for (const Case& c :
         {Case{folder.root() + "/./out.y4m", false}, Case{folder.path("sub/../out.y4m"), false},
          Case{folder.root() + "//out.y4m", true}, Case{folder.path("sub/../out.y4m"), true}}) {
        SCOPED_TRACE(c.preview);
        ::unlink(out.c_str());
        if (c.outputExists) {
            writeFile(out, std::string("precious"));
        }
        const ProcessResult result = run({"--preview", c.preview, in, out});
        // Status 2 marks a mistake in the arguments. Problems met while opening, reading or
        // writing files give 1.
        EXPECT_EQ(result.exitStatus, 2);
        EXPECT_EQ(result.standardError, "qx_denoise: --preview " + c.preview +
                                            " and OUTPUT are the same file: refusing to overwrite it\n");
        // A new OUTPUT must not have been created, and an existing one must still be there.
        EXPECT_EQ(fileExists(out), c.outputExists);
        if (c.outputExists) {
            EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        }
    }
}

// Each of these would have cost the whole run at its end: now nothing is read and OUTPUT stays as it was.
struct EarlyPreviewRefusal {
    const char* name;
    std::vector<std::string> arguments;  // "@" stands for the test's folder
    const char* message;
    int exitStatus;
};

void PrintTo(const EarlyPreviewRefusal& c, std::ostream* stream) {
    *stream << c.name;
}

class EarlyPreviewRefusals : public OutputSafety,
                             public ::testing::WithParamInterface<EarlyPreviewRefusal> {};

// A second file, other.y4m, lies beside OUTPUT so that the case naming it as the preview has
// something to lose. The final listing shows that neither a picture nor a temporary file was made.
TEST_P(EarlyPreviewRefusals, LeaveOutputAsItWas) {
    const EarlyPreviewRefusal& c = GetParam();
    const std::string out = folder.path("out.y4m");
    writeFile(out, std::string("precious"));
    writeFile(folder.path("other.y4m"), std::string("YUV4MPEG2 keep me"));
    std::vector<std::string> arguments;
    std::string message = c.message;
    // Taken by value because the word is changed. The "@" is expanded here since the folder's path
    // is unknown when the parameters are built.
    for (std::string word : c.arguments) {
        if (word.rfind("@", 0) == 0) {
            word = folder.root() + word.substr(1);
        }
        arguments.push_back(word);
    }
    // Only the first "@" is replaced, so a message may contain one at most.
    if (message.find('@') != std::string::npos) {
        message.replace(message.find('@'), 1, folder.root());
    }
    const ProcessResult result = run(concat(arguments, {in, out}));
    EXPECT_EQ(result.exitStatus, c.exitStatus);
    EXPECT_NE(result.standardError.find(message), std::string::npos) << result.standardError;
    EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
    EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    // "YUV4MPEG2 keep me" is 17 bytes long, so another size means the file was touched.
    EXPECT_EQ(readFile(folder.path("other.y4m")).size(), 17u);
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "other.y4m", "out.y4m", "sub"}));
}

// The input has frames 0 to 3, so 4 is the first number past its end. SeekPastTheEnd gives no
// --preview-frame, yet the message names frame 9, because the preview then defaults to the first
// frame after --seek.
INSTANTIATE_TEST_SUITE_P(
    Cases, EarlyPreviewRefusals,
    ::testing::Values(
        EarlyPreviewRefusal{"FramePastTheEnd",
                            {"--preview", "@/p.png", "--preview-frame", "4"},
                            "--preview-frame 4 is past the end of the input: @/in.y4m has 4 frames",
                            2},
        EarlyPreviewRefusal{"SeekPastTheEnd",
                            {"--preview", "@/p.png", "--seek", "9"},
                            "--preview-frame 9 is past the end of the input: @/in.y4m has 4 frames",
                            2},
        EarlyPreviewRefusal{"MissingFolder",
                            {"--preview", "@/missing/p.png"},
                            "cannot create a file beside @/missing/p.png: No such file or directory",
                            1},
        EarlyPreviewRefusal{"AVideo",
                            {"--preview", "@/other.y4m"},
                            "--preview @/other.y4m is an existing file that is not a PNG image: refusing to "
                            "overwrite it",
                            2},
        EarlyPreviewRefusal{"AFolder", {"--preview", "@/sub"}, "cannot write @/sub: it is a folder", 1}),
    [](const ::testing::TestParamInfo<EarlyPreviewRefusal>& info) { return std::string(info.param.name); });

TEST_F(OutputSafety, APreviewIsCheckedBeforeTheInputIsOpened) {
    // INPUT is a named pipe that nobody writes: opening it would wait for ever.
    const std::string fifo = folder.path("fifo.y4m");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The preview's folder is missing, so the run must end with that error. If the input were
    // opened first, the tool would hang and the wait below would run out.
    ChildProcess child(tool, {"--no-auto", "--quiet", "--preview", folder.path("missing/p.png"), fifo,
                              folder.path("out.y4m")});
    ASSERT_TRUE(child.wait(20.0)) << "the tool waited for its input";
    EXPECT_EQ(child.result().exitStatus, 1);
}

TEST_F(OutputSafety, APreviewThatFailsAtTheEndKeepsTheVideo) {
    const std::string out = folder.path("out.y4m");
    writeFile(out, std::string("precious"));
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        bool piped;
        const char* message;
    };
    // The pipe case asks for frame 6 of 4, which cannot be refused early as it is for a regular
    // file. /dev/full can be opened, but writing to it fails for lack of space, so that error too
    // comes late.
    const Case cases[] = {
        // The length of a pipe is only known at its end.
        {"frame past the end of a pipe",
         {"--preview", folder.path("p.png"), "--preview-frame", "6"},
         true,
         "qx_denoise: --preview-frame 6 was not written: the input has 4 frames; the video was written "
         "without the preview\n"},
        {"full device", {"--preview", "/dev/full"}, false, "/dev/full"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // runFromPipe() adds INPUT itself, so its list ends with OUTPUT alone, while run() needs
        // both.
        const ProcessResult result =
            c.piped ? runFromPipe(concat(c.arguments, {out})) : run(concat(c.arguments, {in, out}));
        EXPECT_EQ(result.exitStatus, 1);
        EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
        EXPECT_NE(result.standardError.find("the video was written without the preview"), std::string::npos)
            << result.standardError;
        EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
        // The status is 1, yet OUTPUT holds the complete new video: a lost preview must not cost
        // the finished work.
        EXPECT_TRUE(readFile(out) == denoised());
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "out.y4m", "sub"}));
    }
}

TEST_F(OutputSafety, AnInputWithNoCompleteFrameLeavesOutputAsItWas) {
    // The header and one frame less its last 100 bytes, so the input starts correctly but never
    // completes a frame. It replaces the fixture's usual input.
    std::vector<uint8_t> bytes = y4mBytes(fields, {frames[0]});
    bytes.resize(bytes.size() - 100);
    writeFile(in, bytes);
    const std::string out = folder.path("out.y4m");
    for (const bool exists : {true, false}) {
        SCOPED_TRACE(exists ? "existing OUTPUT" : "new OUTPUT");
        ::unlink(out.c_str());
        if (exists) {
            writeFile(out, std::string("precious"));
        }
        const ProcessResult result = run({in, out});
        EXPECT_EQ(result.exitStatus, 1);
        // The 6 is the length of "FRAME" and its newline. The message counts that line as part of
        // the frame, in both the bytes found and the bytes needed.
        EXPECT_EQ(result.standardError, "qx_denoise: " + in + ": frame 0 is cut short (" +
                                            std::to_string(6 + geometry.frameBytes - 100) + " of " +
                                            std::to_string(6 + geometry.frameBytes) +
                                            " bytes): there is no complete frame, so " + out +
                                            " was left as it was\n");
        EXPECT_EQ(fileExists(out), exists);
        if (exists) {
            EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        }
    }
}

// The tool reads a named pipe that holds the header and one frame and then stays open, so the run is
// in the middle of its work, both temporary files made, when the signal comes.
class SignalsDuringARun : public OutputSafety {
protected:
    // Resource limits are inherited by child processes, so setting this one in the test process
    // covers the tools it starts.
    SignalsDuringARun() {
        // SIGQUIT and SIGXCPU dump core by default: keep such a dump from being written.
        struct rlimit noCore {};
        ::setrlimit(RLIMIT_CORE, &noCore);
        ::mkfifo(fifo.c_str(), 0600);
        writeFile(out, std::string("precious"));
    }
    std::vector<std::string> arguments() const {
        return {"--no-auto", "--quiet", "--iterations", "2", "--preview", folder.path("p.png"), fifo, out};
    }
    // Waits until the run has made its temporary files.
    bool running() const {
        // Two names are expected, one temporary file for the video and one for the preview. A
        // signal sent after the first alone could leave the removal of the second untested.
        return waitUntil(
            [&] {
                const std::vector<std::string> names = folder.entries();
                return std::count_if(names.begin(), names.end(), [](const std::string& name) {
                           return name.find(".partial-") != std::string::npos;
                       }) == 2;
            },
            20.0);
    }

    std::string fifo = folder.path("fifo.y4m");
    std::string out = folder.path("out.y4m");
};

TEST_F(SignalsDuringARun, EverySignalThatEndsTheRunRemovesItsTemporaryFiles) {
    const std::vector<uint8_t> start = y4mBytes(fields, {frames[0]});
    // Signals that normally end a process and can be caught. SIGKILL cannot be, so no cleanup
    // could be expected from it.
    for (const int signalNumber : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGXCPU,
                                   SIGXFSZ, SIGVTALRM, SIGPROF, SIGRTMIN + 3}) {
        SCOPED_TRACE(strsignal(signalNumber));
        ChildProcess child(tool, arguments());
        // The pipe stays open after its single frame, so the tool waits for more input and cannot
        // finish before the signal arrives.
        PipeWriter writer(fifo, start, true);
        ASSERT_TRUE(running()) << "the run did not start";
        ASSERT_EQ(::kill(child.pid(), signalNumber), 0);
        ASSERT_TRUE(child.wait(20.0)) << "the tool did not end";
        // Follows the shell's convention for a program ended by a signal: SIGINT is 2 and gives
        // 130, SIGTERM is 15 and gives 143.
        EXPECT_EQ(child.result().exitStatus, 128 + signalNumber) << child.result().standardError;
        // Each is an interruption and says so.
        EXPECT_EQ(child.result().standardError.rfind("qx_denoise: interrupted", 0), 0u)
            << child.result().standardError;
        // The pipe belongs to the fixture and stays. A missing p.png shows that the unfinished
        // preview was not put in place.
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"fifo.y4m", "in.y4m", "out.y4m", "sub"}));
        EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    }
}

TEST_F(SignalsDuringARun, AnInterruptionSaysWhatWasKept) {
    // A named OUTPUT keeps nothing.
    {
        // The enclosing block ends this child and its writer before the same named pipe serves the
        // next run.
        ChildProcess child(tool, arguments());
        PipeWriter writer(fifo, y4mBytes(fields, {frames[0]}), true);
        ASSERT_TRUE(running()) << "the run did not start";
        ASSERT_EQ(::kill(child.pid(), SIGINT), 0);
        ASSERT_TRUE(child.wait(20.0)) << "the tool did not end";
        EXPECT_EQ(child.result().exitStatus, 128 + SIGINT);
        EXPECT_EQ(child.result().standardError, "qx_denoise: interrupted; nothing was kept: " + out +
                                                    " was not written, nor " + folder.path("p.png") +
                                                    "; --keep-partial keeps the frames written so far\n");
    }
    // Standard output has the frames written so far: with one iteration, all but the last one read.
    const std::string piped = folder.path("piped.y4m");
    ChildProcess child(tool, {"--no-auto", "--quiet", "--iterations", "1", fifo, "-"}, "", piped);
    PipeWriter writer(fifo, y4mBytes(fields, {frames[0], frames[1], frames[2]}), true);
    // The size of a stream of two frames: the header line, then for each frame the 6 bytes of its
    // FRAME line and its picture data.
    const std::size_t twoFrames =
        std::string("YUV4MPEG2" + fields + "\n").size() + 2 * (6 + geometry.frameBytes);
    // Waiting for the exact size fixes how many frames are out when the signal comes. Three were
    // sent and one is held back, so the message must say 2, and frames 0 and 1 being written makes
    // 2 the next one.
    ASSERT_TRUE(waitUntil([&] { return fileExists(piped) && readFile(piped).size() == twoFrames; }, 20.0));
    ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
    ASSERT_TRUE(child.wait(20.0)) << "the tool did not end";
    EXPECT_EQ(child.result().exitStatus, 128 + SIGTERM);
    EXPECT_EQ(child.result().standardError,
              "qx_denoise: interrupted after 2 frames; they went to standard output; --seek 2 goes on from "
              "there\n");

    // From --seek 1, the frame to go on from counts from there.
    const std::string later = folder.path("later.y4m");
    // Starting at frame 1 with four frames sent, frames 1 and 2 are written and frame 3 is held
    // back. The next one is therefore 1 + 2 = 3, where counting the written frames alone would
    // give 2. The file has the same size as before, so twoFrames serves again.
    ChildProcess seeking(
        tool, {"--no-auto", "--quiet", "--iterations", "1", "--seek", "1", "--warmup", "0", fifo, "-"}, "",
        later);
    PipeWriter more(fifo, y4mBytes(fields, {frames[0], frames[1], frames[2], frames[3]}), true);
    ASSERT_TRUE(waitUntil([&] { return fileExists(later) && readFile(later).size() == twoFrames; }, 20.0));
    ASSERT_EQ(::kill(seeking.pid(), SIGTERM), 0);
    ASSERT_TRUE(seeking.wait(20.0)) << "the tool did not end";
    EXPECT_EQ(seeking.result().standardError,
              "qx_denoise: interrupted after 2 frames; they went to standard output; --seek 3 goes on from "
              "there\n");
}

TEST_F(SignalsDuringARun, TheReportWaitsForRoomOnAFullNonBlockingStandardError) {
    // Standard error a non-blocking pipe, full when the signal comes: the report waits until it is read.
    int ends[2];
    // Close-on-exec keeps stray copies of the pipe out of the tool. If it inherited an extra write
    // end, its standard error would not be the last one open.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    // Non-blocking mode belongs to the open pipe end and not to the descriptor number, so the
    // tool's standard error gets it too.
    ASSERT_EQ(::fcntl(ends[1], F_SETFL, O_NONBLOCK), 0);
    const std::string filler(4096, '.');
    std::size_t filled = 0;
    // Fills the pipe until a write would have to wait, which EAGAIN reports. With the usual Linux
    // capacity of 65536 bytes that takes 16 writes. Linux does not split writes of up to 4096
    // bytes to a pipe, so counting whole blocks is exact.
    while (::write(ends[1], filler.data(), filler.size()) > 0 || errno != EAGAIN) {
        filled += filler.size();
        ASSERT_LT(filled, std::size_t{1} << 24) << "the pipe never fills";
    }
    const int nothing = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    PipeWriter writer(fifo, y4mBytes(fields, {frames[0]}), true);
    // The test then closes its own copy of the write end. Otherwise the reading loop below would
    // not meet the end of the pipe when the tool exits.
    ChildProcess child(tool, arguments(), ChildProcess::StandardDescriptors{nothing, nothing, ends[1]});
    ::close(ends[1]);
    ::close(nothing);
    // The result is stored and checked after the pipe has been drained, because leaving the test
    // here would skip both the reading and the closing of the pipe.
    const bool started = running();
    ::kill(child.pid(), SIGTERM);
    // The handler removes the temporary files, then reports: let it meet the full pipe before it is
    // drained, until the tool has ended and closed it (or a minute passed).
    waitUntil([&] { return !hasPartialFile(folder.entries()); }, 20.0);
    // Once the temporary files are gone the report comes next, and this pause gives it time to run
    // into the full pipe.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::string text;
    char buffer[4096];
    pollfd readable{ends[0], POLLIN, 0};
    // The timeout applies to each wait, not to the whole loop. A read of 0 bytes means that the
    // last write end was closed, so the tool has finished reporting.
    while (::poll(&readable, 1, 60000) > 0) {
        const ssize_t got = ::read(ends[0], buffer, sizeof buffer);
        if (got <= 0) {
            break;
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(ends[0]);
    ASSERT_TRUE(started) << "the run did not start";
    ASSERT_TRUE(child.wait(20.0)) << "the tool did not end";
    EXPECT_EQ(child.result().exitStatus, 128 + SIGTERM);
    // The total must be the filler plus the complete message, so a report cut short or dropped on
    // the full pipe would be noticed.
    EXPECT_EQ(text.size(), filled + std::string("qx_denoise: interrupted; nothing was kept: " + out +
                                                " was not written, nor " + folder.path("p.png") +
                                                "; --keep-partial keeps the frames written so far\n")
                                        .size());
    EXPECT_NE(text.find("qx_denoise: interrupted"), std::string::npos);
}

TEST_F(SignalsDuringARun, SignalsIgnoredOnEntryStayIgnored) {
    // As `nohup qx_denoise ... &` starts it: hangup (and, for a background job, interrupt) ignored.
    PipeWriter writer(fifo, readFile(in), true);
    // An ignored signal stays ignored when a new program is started, so the tool begins with these
    // three already set that way and must not install its own handlers over them.
    ChildProcess child(tool, arguments(), "", "", OutputMode::File, {SIGHUP, SIGINT, SIGQUIT});
    ASSERT_TRUE(running()) << "the run did not start";
    for (const int signalNumber : {SIGHUP, SIGINT, SIGQUIT}) {
        ASSERT_EQ(::kill(child.pid(), signalNumber), 0);
    }
    // The input is closed after the tool has been sent the signals and the writer has finished, so
    // the tool still had to read to the end with them behind it.
    ASSERT_TRUE(waitUntil([&] { return writer.written(); }, 20.0));
    writer.close();
    ASSERT_TRUE(child.wait(60.0)) << "the tool did not end";
    EXPECT_EQ(child.result().exitStatus, 0) << child.result().standardError;
    EXPECT_TRUE(readFile(out) == denoised());
    EXPECT_FALSE(hasPartialFile(folder.entries()));
    EXPECT_TRUE(fileExists(folder.path("p.png")));
}

TEST_F(OutputSafety, AFolderMovedDuringTheRunGetsTheFinishedFileOrNothing) {
    // The run reads a named pipe that stays open, so the folder is moved while the output is unfinished.
    for (const bool interrupted : {false, true}) {
        // The finished case runs first, then the interrupted one. Both leave sub back under its
        // old name at the end, so the second starts from the same state.
        SCOPED_TRACE(interrupted ? "interrupted" : "finished");
        const std::string fifo = folder.path("fifo.y4m");
        const std::string sub = folder.path("sub");
        const std::string moved = folder.path("moved");
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        ChildProcess child(tool,
                           {"--no-auto", "--quiet", "--iterations", "2", fifo, folder.path("sub/out.y4m")});
        PipeWriter writer(fifo, readFile(in), true);
        // The temporary file must already be in sub before the move. Moved earlier, the folder
        // would simply be missing when the tool looked for it.
        ASSERT_TRUE(waitUntil([&] { return hasPartialFile(entriesOf(sub)); }, 20.0))
            << "the run did not start";
        // After this the path sub/out.y4m leads nowhere. The tool can complete or clean up only if
        // it still reaches the folder itself rather than its old name.
        ASSERT_EQ(::rename(sub.c_str(), moved.c_str()), 0);
        if (interrupted) {
            ASSERT_EQ(::kill(child.pid(), SIGTERM), 0);
        } else {
            ASSERT_TRUE(waitUntil([&] { return writer.written(); }, 20.0));
            writer.close();
        }
        ASSERT_TRUE(child.wait(60.0)) << "the tool did not end";
        EXPECT_EQ(child.result().exitStatus, interrupted ? 128 + SIGTERM : 0) << child.result().standardError;
        if (interrupted) {
            // An empty folder means that the temporary file was removed even though its original
            // path no longer exists.
            EXPECT_EQ(entriesOf(moved), std::vector<std::string>{});
        } else {
            EXPECT_EQ(entriesOf(moved), std::vector<std::string>{"out.y4m"});
            EXPECT_TRUE(readFile(folder.path("moved/out.y4m")) == denoised());
        }
        ::unlink(fifo.c_str());
        ::unlink(folder.path("moved/out.y4m").c_str());
        // The pipe and the output are removed and the folder renamed back, since the next round
        // creates the same names again.
        ASSERT_EQ(::rename(moved.c_str(), sub.c_str()), 0);
    }
}

TEST_F(OutputSafety, AnInputThatShrinksDuringTheRunIsReported) {
    // Frames large enough that the run is still near its start when it is stopped, and the cut, made
    // while it is stopped, lies far beyond what it has read.
    const FileGeometry large = fileGeometry(Colorspace::YV12, 640, 480);
    const std::vector<FileFrame> video(24, FileFrame(large.frameBytes, 100));
    const std::vector<uint8_t> bytes = y4mBytes(" W640 H480 C420", video);
    writeFile(in, bytes);
    const std::string out = folder.path("out.y4m");
    ChildProcess child(tool, {"--no-auto", "--quiet", "--threads", "1", in, out});
    // The temporary file shows that the tool has started, and it is taken to have noted the
    // input's length by then.
    ASSERT_TRUE(waitUntil([&] { return hasPartialFile(folder.entries()); }, 20.0));
    // SIGSTOP cannot be caught, so the tool stands still while the file is cut and cannot read
    // past the new end in the meantime.
    ASSERT_EQ(::kill(child.pid(), SIGSTOP), 0);
    // Removes 12 frames together with their FRAME lines, so the file ends exactly on a frame
    // boundary. A cut inside a frame would be reported as a broken frame instead of a shorter
    // input.
    ASSERT_EQ(::truncate(in.c_str(), static_cast<off_t>(bytes.size() - 12 * (6 + large.frameBytes))), 0);
    ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
    ASSERT_TRUE(child.wait(120.0));
    EXPECT_EQ(child.result().exitStatus, 1);
    EXPECT_EQ(child.result().standardError,
              "qx_denoise: " + in +
                  ": the input shrank while it was read: at the start it held 24 frames, but it ended after "
                  "12; the 12 complete frames were written\n");
    // The 12 complete frames are kept in OUTPUT although the status is 1, so the size is one
    // header and 12 whole frames.
    EXPECT_EQ(readFile(out).size(),
              std::string("YUV4MPEG2 W640 H480 C420\n").size() + 12 * (6 + large.frameBytes));
}

// Searches the bytes directly, because a PNG contains zero bytes at which a C string search would
// stop.
bool contains(const std::vector<uint8_t>& bytes, const std::string& text) {
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

struct ClosedDescriptors {
    const char* name;
    const char* redirections;            // applied by the shell as it starts the tool
    std::vector<std::string> arguments;  // "IN", "OUT" and "PNG" stand for the fixture's paths
};

void PrintTo(const ClosedDescriptors& c, std::ostream* stream) {
    *stream << c.name;
}

class StartedWithClosedDescriptors : public OutputSafety,
                                     public ::testing::WithParamInterface<ClosedDescriptors> {};

// A newly opened file gets the lowest free descriptor number. With standard error closed, a file
// opened by the tool could become descriptor 2, and its progress text would then land in the video
// or the picture. The output is compared byte for byte to rule that out.
TEST_P(StartedWithClosedDescriptors, KeepTheirTextOutOfTheFiles) {
    const std::string out = folder.path("out.y4m");
    const std::string png = folder.path("p.png");
    // exec replaces the shell, so the tool itself starts with the closed descriptors. $0 is the
    // tool and "$@" the words after it. --progress takes the place of --quiet here, since without
    // any text there would be nothing to leak.
    std::vector<std::string> arguments = {
        "-c",         std::string("exec \"$0\" \"$@\" ") + GetParam().redirections,
        tool,         "--no-auto",
        "--progress", "--iterations",
        "2"};
    for (const std::string& word : GetParam().arguments) {
        arguments.push_back(word == "IN" ? in : word == "OUT" ? out : word == "PNG" ? png : word);
    }
    // The input is always given as standard input. It serves the cases that read "-", and
    // AllThreeClosed closes it again in its redirections.
    const ProcessResult result = runProcess("/bin/sh", arguments, in);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(readFile(out) == denoised());
    // The picture exists only in the cases that ask for a preview, so the check depends on the
    // file being there.
    if (fileExists(png)) {
        EXPECT_FALSE(contains(readFile(png), "qx_denoise")) << "progress text in the preview";
    }
    EXPECT_FALSE(hasPartialFile(folder.entries()));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartedWithClosedDescriptors,
    ::testing::Values(ClosedDescriptors{"ErrorClosedReadingStandardInput", "2>&-", {"-", "OUT"}},
                      ClosedDescriptors{"ErrorClosedWithAPreview", "2>&-", {"--preview", "PNG", "IN", "OUT"}},
                      ClosedDescriptors{"AllThreeClosed", "<&- >&- 2>&-", {"--preview", "PNG", "IN", "OUT"}},
                      ClosedDescriptors{"OutputAndErrorClosed", ">&- 2>&-", {"-", "OUT"}}),
    [](const ::testing::TestParamInfo<ClosedDescriptors>& info) { return std::string(info.param.name); });

// One failing run and the part of its message that must appear. Input bytes, both redirections and
// the arguments can be varied separately.
struct MessageCase {
    const char* name;
    std::string input;                   // INPUT's bytes; empty: the fixture's video
    std::vector<std::string> arguments;  // "IN" and "OUT" stand for the fixture's paths
    std::string stdinPath;               // "FOLDER" for the test's folder
    std::string stdoutPath;
    const char* message;
    int exitStatus;
};

void PrintTo(const MessageCase& c, std::ostream* stream) {
    *stream << c.name;
}

class Messages : public OutputSafety, public ::testing::WithParamInterface<MessageCase> {};

TEST_P(Messages, SayWhatHappenedInOnePrintableLine) {
    const MessageCase& c = GetParam();
    // Replaces the fixture's video, so the cases with damaged headers need no file of their own.
    if (!c.input.empty()) {
        writeFile(in, c.input);
    }
    std::vector<std::string> arguments;
    for (const std::string& word : c.arguments) {
        arguments.push_back(word == "IN" ? in : word == "OUT" ? folder.path("out.y4m") : word);
    }
    // "FOLDER" is exchanged here because the test's folder is not known when the parameters are
    // built. Opening a folder for reading succeeds, so the error appears at the first read.
    const ProcessResult result =
        run(arguments, c.stdinPath == "FOLDER" ? folder.root() : c.stdinPath, c.stdoutPath);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.standardError;
    EXPECT_NE(result.standardError.find(c.message), std::string::npos) << result.standardError;
    EXPECT_EQ(lineCount(result.standardError), 1) << result.standardError;
    // A message may quote bytes from the input, and raw control bytes could change the state of a
    // terminal. The cast is needed because char may be signed: a byte such as 0xc3 would otherwise
    // be negative and count as below 0x20.
    for (const char byte : result.standardError) {
        EXPECT_TRUE(byte == '\n' || (static_cast<unsigned char>(byte) >= 0x20 && byte != 0x7f))
            << "raw byte " << static_cast<int>(static_cast<unsigned char>(byte));
    }
    // OUT must not exist after a failure, whether the error came from the arguments, the header or
    // the first frame.
    EXPECT_FALSE(fileExists(folder.path("out.y4m")));
}

// The two header cases expect the control bytes written out as \x and two digits, so the bell and
// carriage return in the width read \x07\x0d. The FRAME line carries 5000 extra characters against
// a limit of 4096. Bad option values end with status 2 and the other failures with 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, Messages,
    ::testing::Values(
        MessageCase{"ControlBytesInTheColourFormat",
                    "YUV4MPEG2 W16 H16 C\x1b[2J\n",
                    {"IN", "OUT"},
                    "",
                    "",
                    "unsupported colour format \"C\\x1b[2J\"",
                    1},
        MessageCase{"ControlBytesInTheWidth",
                    "YUV4MPEG2 W1\a\r H16\n",
                    {"IN", "OUT"},
                    "",
                    "",
                    "bad width \"W1\\x07\\x0d\" in the YUV4MPEG2 header",
                    1},
        MessageCase{"ALongFrameLine",
                    "YUV4MPEG2 W16 H16\nFRAME " + std::string(5000, 'X') + "\n",
                    {"IN", "OUT"},
                    "",
                    "",
                    "the FRAME line of frame 0 is longer than 4096 bytes",
                    1},
        MessageCase{"AFullDevice",
                    "",
                    {"IN", "/dev/full"},
                    "",
                    "",
                    "qx_denoise: /dev/full: write failed: No space left on device",
                    1},
        MessageCase{"AFullStandardOutput",
                    "",
                    {"IN", "-"},
                    "",
                    "/dev/full",
                    "qx_denoise: standard output: write failed: No space left on device",
                    1},
        MessageCase{"StandardInputIsAFolder",
                    "",
                    {"-", "OUT"},
                    "FOLDER",
                    "",
                    "qx_denoise: standard input: read failed: Is a directory",
                    1},
        MessageCase{"ATooSmallFloat",
                    "",
                    {"--edge", "1e-50", "IN", "OUT"},
                    "",
                    "",
                    "option --edge got \"1e-50\", which is too small for a float (the smallest is 1.4e-45)",
                    2},
        MessageCase{"ATooLargeFloat",
                    "",
                    {"--tstep=-2e39", "IN", "OUT"},
                    "",
                    "",
                    "option --tstep got \"-2e39\", which is too large for a float",
                    2}),
    [](const ::testing::TestParamInfo<MessageCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace Quillix::CliTesting
