// What the tool promises about the user's files: links, previews, interrupted and failed runs.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

const std::string tool = QX_DENOISE_PATH;

const std::string fields = " W35 H19 C420";

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

int lineCount(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

std::string linkText(const std::string& path) {
    char text[4096];
    const ssize_t length = ::readlink(path.c_str(), text, sizeof text);
    return length < 0 ? std::string() : std::string(text, static_cast<std::size_t>(length));
}

bool isLink(const std::string& path) {
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 && S_ISLNK(info.st_mode);
}

std::vector<std::string> entriesIn(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(path.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") {
                names.push_back(name);
            }
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

struct stat statOf(const std::string& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info;
}

class OutputSafety : public ::testing::Test {
protected:
    OutputSafety() {
        writeFile(in, y4mBytes(fields, frames));
        ::mkdir(folder.path("sub").c_str(), 0755);
    }

    ProcessResult run(const std::vector<std::string>& arguments, const std::string& stdinPath = "",
                      const std::string& stdoutPath = "") {
        return runProcess(tool, concat({"--quiet", "--iterations", "2"}, arguments), stdinPath, stdoutPath);
    }
    std::vector<uint8_t> denoised() const {
        return expectedOutput(fields, geometry, frames, {{"iterations", Filtering::Value(2)}});
    }

    TemporaryFolder folder;
    FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
    std::vector<FileFrame> frames = makeFrames(geometry, 4, 21);
    std::string in = folder.path("in.y4m");
    std::string target = folder.path("target.y4m");
};

struct LinkLayout {
    const char* name;
    // Links to create, in order: where, and what it points to. The last one is OUTPUT.
    std::vector<std::pair<std::string, std::string>> links;
};

void PrintTo(const LinkLayout& layout, std::ostream* stream) {
    *stream << layout.name;
}

class OutputThroughLinks : public OutputSafety, public ::testing::WithParamInterface<LinkLayout> {};

TEST_P(OutputThroughLinks, ReplaceTheTargetAndKeepTheLinks) {
    writeFile(target, std::string("precious"));
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 4242, 4343), 0);
    }
    for (const auto& [where, pointsTo] : GetParam().links) {
        const std::string text = pointsTo == "ABSOLUTE" ? target : pointsTo;
        ASSERT_EQ(::symlink(text.c_str(), folder.path(where).c_str()), 0) << where;
    }
    const std::vector<std::string> before = folder.entries();
    const std::vector<std::string> entriesBefore = entriesIn(folder.path("sub"));
    const std::string output = folder.path(GetParam().links.back().first);
    const ProcessResult result = run({in, output});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_EQ(result.standardError, "");
    for (const auto& [where, pointsTo] : GetParam().links) {
        EXPECT_TRUE(isLink(folder.path(where))) << where;
        EXPECT_EQ(linkText(folder.path(where)), pointsTo == "ABSOLUTE" ? target : pointsTo);
    }
    EXPECT_TRUE(readFile(target) == denoised());
    EXPECT_TRUE(readFile(output) == denoised());
    const struct stat info = statOf(target);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    if (root) {
        EXPECT_EQ(info.st_uid, 4242u);
        EXPECT_EQ(info.st_gid, 4343u);
    }
    EXPECT_EQ(folder.entries(), before);  // no temporary file left, beside the link or the target
    EXPECT_EQ(entriesIn(folder.path("sub")), entriesBefore);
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
    ASSERT_EQ(::symlink("/proc/self/fd/1", link.c_str()), 0);
    const ProcessResult result = run({in, link}, "", redirected);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(isLink(link));
    EXPECT_EQ(linkText(link), "/proc/self/fd/1");
    EXPECT_TRUE(readFile(redirected) == denoised());
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"f.y4m", "in.y4m", "stdout.y4m", "sub"}));
}

TEST_F(OutputSafety, ADanglingLinkIsRefusedAndStaysAsItWas) {
    struct Case {
        const char* output;
        std::vector<std::string> extra;
    };
    for (const Case& c : {Case{"dangling.y4m", {}}}) {
        SCOPED_TRACE(c.output);
        const std::string link = folder.path("dangling.y4m");
        ::unlink(link.c_str());
        ASSERT_EQ(::symlink("sub/missing.y4m", link.c_str()), 0);
        std::vector<std::string> arguments;
        for (const std::string& word : c.extra) {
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
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"dangling.y4m", "in.y4m", "sub"}));
    }
}

TEST_F(OutputSafety, APreviewThroughALinkReplacesItsTarget) {
    const std::string png = folder.path("sub/p.png");
    writeFile(png, std::string("\x89PNG old"));
    const std::string link = folder.path("p.png");
    ASSERT_EQ(::symlink("sub/p.png", link.c_str()), 0);
    const ProcessResult result = run({"--preview", link, in, folder.path("out.y4m")});
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    EXPECT_TRUE(isLink(link));
    const std::vector<uint8_t> picture = readFile(png);
    ASSERT_GT(picture.size(), 100u);
    EXPECT_EQ(std::string(picture.begin() + 1, picture.begin() + 4), "PNG");
    EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "out.y4m", "p.png", "sub"}));
}

}  // namespace
}  // namespace Quillix::CliTesting
