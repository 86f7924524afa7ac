// The tool's memory estimate and the refusals before a run that cannot fit or would never finish.
#include "cli/memory_budget.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "io/y4m.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Cli::estimateRunMemory;
using Cli::formatByteSize;
using Cli::parseByteSize;
using Cli::parseY4mHeader;
using Cli::RunMemory;
using Cli::Y4mFormat;

const std::string tool = QX_DENOISE_PATH;

TEST(ByteSize, ParsesSizesWithBinaryUnits) {
    // A suffix is a power of 1024 in either case, with or without "B" or "iB". A fraction is
    // allowed: 1.5g is 1.5 * 2^30 = 3 * 2^29 bytes.
    const std::pair<const char*, uint64_t> accepted[] = {
        {"1000", 1000},
        {"512M", uint64_t{512} << 20},
        {"8G", uint64_t{8} << 30},
        {"1.5g", uint64_t{3} << 29},
        {"2KiB", 2048},
        {"3kb", 3072},
        {"1T", uint64_t{1} << 40},
        {"7b", 7},
    };
    for (const auto& [text, bytes] : accepted) {
        EXPECT_EQ(parseByteSize(text), std::optional<uint64_t>(bytes)) << text;
    }
    // The rejected texts include sizes below one byte (0 and 0.4), a sign, an exponent, an inner
    // space and an unknown unit. 99999999T is well formed but is about 1.1 * 10^20 bytes, beyond
    // what 64 bits hold.
    for (const char* text : {"", "0", "0.4", "G", ".", "1.2.3", "-5", "5X", "1e3", "99999999T", "8 G"}) {
        EXPECT_EQ(parseByteSize(text), std::nullopt) << text;
    }
    EXPECT_EQ(formatByteSize(77), "77 bytes");
    EXPECT_EQ(formatByteSize(1), "1 byte");  // "more than the 1 byte that --max-memory allows"
    EXPECT_EQ(formatByteSize(uint64_t{3} << 29), "1.5 GiB");
    EXPECT_EQ(formatByteSize(uint64_t{512} << 20), "512 MiB");
    EXPECT_EQ(formatByteSize(UINT64_MAX), "16.0 EiB");
}

TEST(RunMemoryEstimate, AddsTheToolsWindowToTheDenoiser) {
    const Y4mFormat format = parseY4mHeader("YUV4MPEG2 W1920 H1080 C420");
    // The arguments are the iterations, the bytes per source sample, the look-ahead frames and
    // whether there is a preview. Five iterations give a window of 7 frames, and a 4:2:0 frame of
    // this size is 3110400 bytes, so the window takes 21772800.
    const RunMemory eight = estimateRunMemory(format, 5, 1, 0, false);
    EXPECT_EQ(eight.windowFrames, 7);
    EXPECT_EQ(eight.sourceFrames, 7u * 1920 * 1080 * 3 / 2);
    // Wider source samples widen the window and the output frame, not the denoiser's working frames.
    const RunMemory sixteen = estimateRunMemory(format, 5, 2, 0, false);
    EXPECT_EQ(sixteen.sourceFrames, 2 * eight.sourceFrames);
    EXPECT_EQ(sixteen.denoiser.used(), eight.denoiser.used());
    // Look-ahead frames and the preview picture count too.
    const RunMemory more = estimateRunMemory(format, 5, 1, 3, true);
    // Three look-ahead frames extend the window from 7 to 10. The preview adds two pictures of
    // three bytes per pixel, 12441600 bytes in all, to the other frames.
    EXPECT_EQ(more.windowFrames, 10);
    EXPECT_EQ(more.otherFrames - eight.otherFrames, 2u * 1920 * 1080 * 3);
    // A deep stream's frames take two bytes per sample; its denoiser keeps 8-bit luma for the search.
    const Y4mFormat deepFormat = parseY4mHeader("YUV4MPEG2 W1920 H1080 C420p10 XYSCSS=420P10");
    const RunMemory deep = estimateRunMemory(deepFormat, 5, deepFormat.bytesPerSample(), 0, true);
    EXPECT_EQ(deep.sourceFrames, sixteen.sourceFrames);
    // A lower bound, not an equality: the added luma is one byte per pixel for each of the 7
    // window frames, 14515200 bytes, and the denoiser may need more than that.
    EXPECT_GE(deep.denoiser.used(), eight.denoiser.used() + 7u * 1920 * 1080);
    // Here the deep run has a preview and the 16-bit one has not. The difference is therefore the
    // two preview pictures plus one 8-bit 4:2:0 frame, 12441600 + 3110400 bytes.
    EXPECT_EQ(deep.otherFrames - sixteen.otherFrames, 2u * 1920 * 1080 * 3 + 1920u * 1080 * 3 / 2);
    // Extra bytes (the temporal average's) count with the other frames.
    EXPECT_EQ(estimateRunMemory(format, 5, 1, 0, false, 12345).otherFrames - eight.otherFrames, 12345u);
    // The subsampled store is reserved whole but only partly used.
    EXPECT_GT(eight.reserved(), eight.used());
    EXPECT_EQ(eight.used(), eight.denoiser.used() + eight.sourceFrames + eight.otherFrames);
}

// One refused run: the stream header without its newline, the options to add, the texts that must
// all occur in the single error line, and the exit status. In the cases below that is 1 when the
// run does not fit and 2 when an option's value is refused. The name also becomes the test's name,
// so it may hold only letters, digits and underscores.
struct Refusal {
    const char* name;
    std::string header;
    std::vector<std::string> arguments;
    std::vector<std::string> messageParts;
    int exitStatus;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the name instead of the
// raw bytes of the structure.
void PrintTo(const Refusal& refusal, std::ostream* stream) {
    *stream << refusal.name;
}

class RefusedBeforeAllocating : public ::testing::TestWithParam<Refusal> {};

// Runs the tool over an output file that already has content. A refusal must leave that content
// untouched and add no file to the folder, so it has to come before the output is opened for
// writing.
TEST_P(RefusedBeforeAllocating, WithOneLineAndOutputAsItWas) {
    const Refusal& c = GetParam();
    TemporaryFolder folder;
    const std::string in = folder.path("in.y4m");
    const std::string out = folder.path("out.y4m");
    std::string bytes = c.header + "\n";
    // Only the small streams get real frames. The large ones consist of the header line alone, so
    // their refusal has to follow from the header.
    if (c.header.find(" W35 ") != std::string::npos) {
        const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
        // The first 9 characters are the "YUV4MPEG2" magic, which is cut off because y4mBytes
        // takes only the fields after it.
        const std::vector<uint8_t> video = y4mBytes(c.header.substr(9), makeFrames(geometry, 3, 1));
        bytes.assign(video.begin(), video.end());
    }
    writeFile(in, bytes);
    writeFile(out, std::string("precious"));
    std::vector<std::string> arguments = {"--no-auto", "--quiet"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    arguments.insert(arguments.end(), {in, out});
    const ProcessResult result = runProcess(tool, arguments);
    EXPECT_EQ(result.exitStatus, c.exitStatus) << result.standardError;
    for (const std::string& part : c.messageParts) {
        EXPECT_NE(result.standardError.find(part), std::string::npos) << result.standardError;
    }
    EXPECT_EQ(std::count(result.standardError.begin(), result.standardError.end(), '\n'), 1)
        << result.standardError;
    EXPECT_EQ(readFile(out), std::vector<uint8_t>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "out.y4m"}));
}

// The figures follow from the frame size. A 16384x16384 4:4:4 frame at 8 bits is 0.75 GiB, so 7
// frames are 5.25 GiB, printed as 5.2, and 10 are 7.5; at 16 bits 10 frames take 15. The pass
// count for 100000 iterations is the sum 1 + 2 + ... + 100000 = 100000 * 100001 / 2 = 5000050000.
// A change to the estimate's formula has to be carried into these texts.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedBeforeAllocating,
    ::testing::Values(
        Refusal{"Huge444",
                "YUV4MPEG2 W16384 H16384 C444",
                {"--max-memory", "8G"},
                {"in.y4m: denoising 16384x16384 4:4:4 with 5 iterations needs about 19.8 GiB of memory",
                 "7 source frames 5.2 GiB", "more than the 8.0 GiB that --max-memory allows",
                 "--max-memory SIZE sets the limit"},
                1},
        // The average keeps three source frames longer and seven frames of its own, at the stream's depth,
        // and its local thresholds (80 bytes a block).
        Refusal{"HighQuality",
                "YUV4MPEG2 W16384 H16384 C444",
                {"--max-memory", "8G", "--quality", "high"},
                {"needs about 27.6 GiB of memory", "10 source frames 7.5 GiB", "the rest 6.6 GiB"},
                1},
        Refusal{"HighQualityDeep",
                "YUV4MPEG2 W16384 H16384 C444p16",
                {"--max-memory", "8G", "--quality", "high"},
                {"needs about 44.6 GiB of memory", "10 source frames 15.0 GiB", "the rest 14.3 GiB"},
                1},
        // Within the pixel limit, then a bare "not enough memory" once it tried to allocate.
        Refusal{"OneRowOfTheMostPixels",
                "YUV4MPEG2 W268435456 H1",
                {"--max-memory", "16G"},
                {"denoising 268435456x1 4:2:0 with 5 iterations needs about 26.5 GiB of memory"},
                1},
        Refusal{"SmallLimit",
                "YUV4MPEG2 W35 H19 C420",
                {"--max-memory", "1M"},
                {"needs about 2.5 MiB of memory", "more than the 1.0 MiB that --max-memory allows"},
                1},
        Refusal{"AbsurdIterations",
                "YUV4MPEG2 W35 H19 C420",
                {"--iterations", "100000"},
                {"--iterations 100000 is too many for 35x19 frames: the first frame alone takes 5000050000 "
                 "diffusion passes",
                 "needs about 348 MiB of memory; at most --iterations 82888 here"},
                2},
        Refusal{"BadSize",
                "YUV4MPEG2 W35 H19 C420",
                {"--max-memory", "lots"},
                {"option --max-memory needs a size such as 512M or 8G, got \"lots\""},
                2}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

struct GroupTree {
    const char* name;
    // Files under a fake file-system root: /proc/self/cgroup and the control group files.
    std::vector<std::pair<std::string, std::string>> files;
    // The bytes that may still be used, or no value when no limit applies. That is different from
    // 0, which means that a limit is already used up.
    std::optional<uint64_t> room;
};

void PrintTo(const GroupTree& tree, std::ostream* stream) {
    *stream << tree.name;
}

class ControlGroupRoom : public ::testing::TestWithParam<GroupTree> {};

// Builds the fake tree in a temporary folder and passes that folder as the file-system root, so
// the result does not depend on the groups that the test itself runs in.
TEST_P(ControlGroupRoom, IsTheLeastLeftAlongTheGroupsAncestry) {
    TemporaryFolder root;
    for (const auto& [path, text] : GetParam().files) {
        // Creates the parents one level at a time: for /proc/self/cgroup first proc, then
        // proc/self. The search starts at 1 to pass over the leading slash. The result of mkdir is
        // ignored because files of one tree share directories that then exist already.
        for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
             slash = path.find('/', slash + 1)) {
            ::mkdir(root.path(path.substr(1, slash - 1)).c_str(), 0755);
        }
        writeFile(root.path(path.substr(1)), text);
    }
    EXPECT_EQ(Cli::controlGroupMemoryRoom(root.root()), GetParam().room);
}

// These strings must stay above v2Mount, which is built from one of them: objects at namespace
// scope in one source file are initialised in order of definition.
const std::string v2 = "/sys/fs/cgroup";
const std::string v1 = "/sys/fs/cgroup/memory";
const std::pair<std::string, std::string> v2Mount = {v2 + "/cgroup.controllers", "cpu memory pids\n"};

// The room is the limit minus the use, and the smallest along the path wins. With two limits,
// 1610612736 - 1073741824 = 536870912 at the parent and 300000000 - 100000000 = 200000000 in the
// group give 200000000. Use above the limit gives 0, not an unsigned wrap-around. "max" sets no
// limit. In the hybrid tree, version 1 leaves 800000 and version 2 leaves 400000, so 400000 is
// expected.
INSTANTIATE_TEST_SUITE_P(
    Trees, ControlGroupRoom,
    ::testing::Values(
        GroupTree{"V2LimitOnAnAncestorOnly",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/slice/app.scope\n"},
                   {v2 + "/slice/memory.max", "1610612736\n"},
                   {v2 + "/slice/memory.current", "1073741824\n"},
                   {v2 + "/slice/app.scope/memory.max", "max\n"},
                   {v2 + "/slice/app.scope/memory.current", "1000\n"}},
                  uint64_t{536870912}},
        GroupTree{"V2TheTighterOfTwoLimits",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/slice/app.scope/\n"},
                   {v2 + "/slice/memory.max", "1610612736\n"},
                   {v2 + "/slice/memory.current", "1073741824\n"},
                   {v2 + "/slice/app.scope/memory.max", "300000000\n"},
                   {v2 + "/slice/app.scope/memory.current", "100000000\n"}},
                  uint64_t{200000000}},
        GroupTree{"V2NoLimit",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/slice/app.scope\n"},
                   {v2 + "/slice/memory.max", "max\n"},
                   {v2 + "/slice/app.scope/memory.max", "max\n"}},
                  std::nullopt},
        // A container sees its own group as the root of the mount, whatever path the host gives it.
        GroupTree{"V2ContainerSeesItsGroupAsTheRoot",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/docker/abc123\n"},
                   {v2 + "/memory.max", "2000\n"},
                   {v2 + "/memory.current", "500\n"}},
                  uint64_t{1500}},
        GroupTree{"V2OutsideTheNamespace",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/../../other\n"},
                   {v2 + "/memory.max", "4000\n"},
                   {v2 + "/memory.current", "1000\n"}},
                  uint64_t{3000}},
        GroupTree{"V2UseBeyondTheLimit",
                  {v2Mount,
                   {"/proc/self/cgroup", "0::/a\n"},
                   {v2 + "/a/memory.max", "1000\n"},
                   {v2 + "/a/memory.current", "1200\n"}},
                  uint64_t{0}},
        GroupTree{"V1LimitOnAnAncestor",
                  {{"/proc/self/cgroup", "7:pids:/a/b\n4:cpu,memory:/a/b\n0::/\n"},
                   {v1 + "/a/memory.limit_in_bytes", "1000000\n"},
                   {v1 + "/a/memory.usage_in_bytes", "400000\n"},
                   {v1 + "/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
                   {v1 + "/a/b/memory.usage_in_bytes", "100000\n"}},
                  uint64_t{600000}},
        // The ancestors are not visible, but the group's own statistics give their limit.
        GroupTree{"V1HierarchicalLimit",
                  {{"/proc/self/cgroup", "4:memory:/a/b\n"},
                   {v1 + "/a/b/memory.limit_in_bytes", "9223372036854771712\n"},
                   {v1 + "/a/b/memory.usage_in_bytes", "100000\n"},
                   {v1 + "/a/b/memory.stat", "cache 4096\nhierarchical_memory_limit 700000\nrss 1\n"}},
                  uint64_t{600000}},
        GroupTree{"HybridTakesTheLeastOfBoth",
                  {{"/proc/self/cgroup", "4:memory:/a\n0::/a\n"},
                   {v1 + "/a/memory.limit_in_bytes", "900000\n"},
                   {v1 + "/a/memory.usage_in_bytes", "100000\n"},
                   {v2 + "/unified/a/memory.max", "500000\n"},
                   {v2 + "/unified/a/memory.current", "100000\n"}},
                  uint64_t{400000}},
        GroupTree{"NoGroupsAtAll", {}, std::nullopt}),
    [](const ::testing::TestParamInfo<GroupTree>& info) { return std::string(info.param.name); });

TEST(MemoryLimit, TheMachinesOwnLimitRefusesARunTooLargeForAnyMachineHere) {
    // About 250 GiB: more than any machine that runs these tests has free.
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // The product is formed in floating point, so it cannot overflow a long. Above 200 GiB the run
    // might fit, and the refusal tested here would not be certain.
    if (static_cast<double>(pages) * static_cast<double>(pageSize) > 200.0 * (1 << 30)) {
        GTEST_SKIP() << "this machine has more than 200 GiB of memory";
    }
    TemporaryFolder folder;
    // The file has no frames, only a header, so the refusal is decided from the picture size and
    // the iteration count before any frame is read.
    writeFile(folder.path("in.y4m"), std::string("YUV4MPEG2 W16384 H16384 C444\n"));
    const ProcessResult result = runProcess(
        tool, {"--no-auto", "--quiet", "--iterations", "100", folder.path("in.y4m"), folder.path("out.y4m")});
    EXPECT_EQ(result.exitStatus, 1);
    EXPECT_NE(result.standardError.find("with 100 iterations needs about"), std::string::npos)
        << result.standardError;
    EXPECT_NE(result.standardError.find("--max-memory SIZE sets the limit"), std::string::npos);
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.y4m"});
}

TEST(MemoryLimit, TheProcesssAddressSpaceLimitCounts) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reserves a very large shadow region at start-up, so under a 2 GiB limit the
    // tool would fail before reaching its own check.
    GTEST_SKIP() << "AddressSanitizer needs more address space than any small limit allows";
#else
    // A subsampled stream reserves more than it uses: under `ulimit -v` what counts is what it reserves.
    TemporaryFolder folder;
    writeFile(folder.path("in.y4m"), std::string("YUV4MPEG2 W8192 H8192 C420\n"));
    // The shell sets the limit and then replaces itself with the tool through exec, so the limit
    // carries over and the exit status is the tool's. The argument after the script becomes $0,
    // here the tool's path, and the rest become "$@". ulimit -v counts in KiB: 2097152 KiB are the
    // 2.0 GiB named in the message.
    const ProcessResult result =
        runProcess("/bin/sh", {"-c", "ulimit -v 2097152 && exec \"$0\" \"$@\"", tool, "--quiet",
                               folder.path("in.y4m"), folder.path("out.y4m")});
    EXPECT_EQ(result.exitStatus, 1) << result.standardError;
    EXPECT_NE(result.standardError.find("of address space"), std::string::npos) << result.standardError;
    EXPECT_NE(result.standardError.find("more than the 2.0 GiB of address space that ulimit -v allows"),
              std::string::npos)
        << result.standardError;
    EXPECT_EQ(folder.entries(), std::vector<std::string>{"in.y4m"});
#endif
}

// A limit that is not exceeded must not alter the result. 64M is ample, as the SmallLimit case
// above puts frames of this size at about 2.5 MiB. The reference gets no arguments and the command
// line names no filter option, so both use the defaults.
TEST(MemoryLimit, ARunWithinTheLimitIsTheSame) {
    TemporaryFolder folder;
    const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    const std::vector<FileFrame> frames = makeFrames(geometry, 4, 2);
    writeFile(folder.path("in.y4m"), y4mBytes(" W35 H19 C420", frames));
    const ProcessResult result = runProcess(
        tool, {"--no-auto", "--quiet", "--max-memory", "64M", folder.path("in.y4m"), folder.path("out.y4m")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(readFile(folder.path("out.y4m")) == expectedOutput(" W35 H19 C420", geometry, frames, {}));
}

}  // namespace
}  // namespace Quillix::CliTesting
