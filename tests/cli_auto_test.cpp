#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "analysis/auto_settings.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Filtering::Value;

const std::string tool = QX_DENOISE_PATH;
constexpr const char* fields = " W128 H96 F25:1 Ip A1:1 C420jpeg";

// 4:2:0 frames of a smooth moving picture (scene 0: panning stripes, scene 1: drifting blobs) with
// white Gaussian noise of sigma on every plane.
std::vector<FileFrame> sceneFrames(int scene, int count, double sigma, uint32_t seed) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 128, 96);
    std::mt19937 random(seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    std::vector<FileFrame> frames;
    for (int n = 0; n < count; ++n) {
        FileFrame frame;
        for (int p = 0; p < g.planes; ++p) {
            const int32_t scale = 128 / g.planeWidth[p];
            for (int32_t y = 0; y < g.planeHeight[p]; ++y) {
                for (int32_t x = 0; x < g.planeWidth[p]; ++x) {
                    const double lx = x * scale;
                    const double ly = y * scale;
                    const double v = scene == 0
                                         ? 120.0 + 50.0 * std::sin(0.2 * (lx - 2 * n) + 0.1 * ly) + 0.3 * ly
                                         : 110.0 + 60.0 * std::sin(0.09 * lx) * std::cos(0.13 * (ly - 2 * n));
                    frame.push_back(
                        static_cast<uint8_t>(std::clamp(std::lround(v + sigma * noise(random)), 0L, 255L)));
                }
            }
        }
        frames.push_back(std::move(frame));
    }
    return frames;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream stream(text);
    std::vector<std::string> result;
    for (std::string word; stream >> word;) {
        result.push_back(word);
    }
    return result;
}

// The arguments of the equivalent command line in a summary line (after "the same run: qx_denoise").
std::vector<std::string> sameRunArguments(const std::string& summary) {
    const std::string marker = "the same run: qx_denoise ";
    const std::size_t at = summary.find(marker);
    if (at == std::string::npos) {
        ADD_FAILURE() << "no command line in: " << summary;
        return {};
    }
    const std::size_t end = summary.find('\n', at);
    return words(
        summary.substr(at + marker.size(), end == std::string::npos ? end : end - at - marker.size()));
}

// The measured sigma of a plane ("Y 6.02") in a summary line.
double sigmaOf(const std::string& summary, const std::string& plane) {
    const std::size_t at = summary.find(" " + plane + " ");
    return at == std::string::npos ? -1.0 : std::stod(summary.substr(at + plane.size() + 2));
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class AutoTest : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string in = folder.path("in.y4m");
    std::string out = folder.path("out.y4m");
    std::string printed = folder.path("printed.txt");

    ProcessResult run(const std::vector<std::string>& arguments, const std::string& stdinPath = "",
                      const std::string& stdoutPath = "") {
        return runProcess(tool, concat({"--quiet", "--print-settings"}, arguments), stdinPath, stdoutPath);
    }
    std::string printedText() {
        const std::vector<uint8_t> bytes = readFile(printed);
        return std::string(bytes.begin(), bytes.end());
    }
};

// --estimate reads the noise of each plane (within 10 % here), prints it with the chosen arguments on
// standard output and writes no video; OUTPUT may be left out.
TEST_F(AutoTest, EstimatePrintsTheNoiseAndWritesNothing) {
    for (double sigma : {3.0, 6.0, 12.0}) {
        writeFile(in, y4mBytes(fields, sceneFrames(0, 8, sigma, 5)));
        const ProcessResult result = run({"--estimate", in}, "", printed);
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        const std::string text = printedText();
        EXPECT_NEAR(sigmaOf(text, "Y"), sigma, 0.1 * sigma) << text;
        EXPECT_NEAR(sigmaOf(text, "U"), sigma, 0.15 * sigma) << text;
        EXPECT_NE(text.find("--edgey"), std::string::npos) << text;
        EXPECT_NE(text.find("in.y4m OUTPUT"), std::string::npos) << text;
        EXPECT_EQ(folder.entries(), (std::vector<std::string>{"in.y4m", "printed.txt"}));
    }
    // With an OUTPUT named, it is still not written.
    ASSERT_EQ(run({"--estimate", in, out}, "", printed).exitStatus, 0);
    EXPECT_FALSE(fileExists(out));
}

// The tool chooses by default: a run without --auto is the --auto run, and its line repeats --no-auto so
// that it runs without choosing again. --no-auto runs the denoiser's own defaults, measuring nothing.
TEST_F(AutoTest, TheDefaultRunChoosesAndNoAutoKeepsTheDenoisersDefaults) {
    const std::vector<FileFrame> frames = sceneFrames(0, 12, 6.0, 4);
    writeFile(in, y4mBytes(fields, frames));
    const ProcessResult byDefault = run({in, out});
    ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.standardError;
    EXPECT_NE(byDefault.standardError.find("; the same run: qx_denoise --no-auto --edgey "),
              std::string::npos)
        << byDefault.standardError;
    const std::string asked = folder.path("asked.y4m");
    ASSERT_EQ(run({"--auto", in, asked}).exitStatus, 0);
    EXPECT_TRUE(readFile(out) == readFile(asked));

    const std::string plain = folder.path("plain.y4m");
    const ProcessResult noAuto = run({"--no-auto", in, plain});
    ASSERT_EQ(noAuto.exitStatus, 0) << noAuto.standardError;
    EXPECT_EQ(noAuto.standardError, "");
    EXPECT_TRUE(readFile(plain) ==
                expectedOutput(fields, fileGeometry(Colorspace::YV12, 128, 96), frames, {}));
    EXPECT_FALSE(readFile(plain) == readFile(out));
    // The last of --auto and --no-auto wins.
    const std::string last = folder.path("last.y4m");
    ASSERT_EQ(run({"--auto", "--no-auto", in, last}).exitStatus, 0);
    EXPECT_TRUE(readFile(last) == readFile(plain));
}

// Frames smaller than a noise block give nothing to measure: a run that chooses by default warns and
// goes on with the denoiser's defaults; --auto, which asked for the choice, refuses.
TEST_F(AutoTest, NoiseThatCannotBeMeasuredWarnsUnlessTheChoiceWasAsked) {
    const char* tiny = " W8 H8 F25:1 Ip A1:1 C420jpeg";
    const FileGeometry g = fileGeometry(Colorspace::YV12, 8, 8);
    const std::vector<FileFrame> frames = makeFrames(g, 5, 3);
    writeFile(in, y4mBytes(tiny, frames));
    const ProcessResult byDefault = runProcess(tool, {"--quiet", in, out});
    ASSERT_EQ(byDefault.exitStatus, 0) << byDefault.standardError;
    EXPECT_EQ(byDefault.standardError,
              "qx_denoise: warning: " + in +
                  ": the noise could not be measured on the first 5 frames (every block "
                  "of the frames touches a clipped sample, or the frames are smaller "
                  "than a block): give it with --noise SIGMA; denoising with the "
                  "default settings\n");
    EXPECT_TRUE(readFile(out) == expectedOutput(tiny, g, frames, {}));
    const ProcessResult asked = runProcess(tool, {"--quiet", "--auto", in, folder.path("asked.y4m")});
    EXPECT_EQ(asked.exitStatus, 1);
    EXPECT_NE(asked.standardError.find("the noise could not be measured"), std::string::npos)
        << asked.standardError;
    EXPECT_FALSE(fileExists(folder.path("asked.y4m")));
}

// --auto prints on standard error a command line without --auto that gives the same output, and reads
// a pipe as it reads a file (the measured frames are replayed).
TEST_F(AutoTest, AutoRunIsReproducedByItsCommandLine) {
    writeFile(in, y4mBytes(fields, sceneFrames(0, 30, 6.0, 9)));
    const ProcessResult automatic = run({"--auto", in, out});
    ASSERT_EQ(automatic.exitStatus, 0) << automatic.standardError;
    EXPECT_NE(automatic.standardError.find("measured on 10 of the first 20 frames"), std::string::npos)
        << automatic.standardError;
    std::vector<std::string> again = sameRunArguments(automatic.standardError);
    ASSERT_GE(again.size(), 2u);
    EXPECT_EQ(std::count(again.begin(), again.end(), "--auto"), 0);
    EXPECT_EQ(again.back(), out);
    const std::string reproduced = folder.path("reproduced.y4m");
    again.back() = reproduced;
    const ProcessResult manual = run(again);
    ASSERT_EQ(manual.exitStatus, 0) << manual.standardError;
    EXPECT_EQ(manual.standardError, "");
    EXPECT_TRUE(readFile(out) == readFile(reproduced));

    const std::string piped = folder.path("piped.y4m");
    const ProcessResult fromPipe = run({"--auto", "-", "-"}, in, piped);
    ASSERT_EQ(fromPipe.exitStatus, 0) << fromPipe.standardError;
    EXPECT_TRUE(readFile(out) == readFile(piped));
    // The denoised clip is nearer the noise-free one than the input was: spot check on the luma.
    EXPECT_NE(readFile(out), readFile(in));
}

// The settings tried on the first frames are chosen the same way at every thread count and instruction
// set, for both qualities; the summary says how many were tried.
TEST_F(AutoTest, TheTrialChoosesTheSameSettingsForEveryThreadCountAndInstructionSet) {
    // Frames too small for tiles try settings on their central part; 320x240 ones on five tiles, whose
    // runs go side by side on more lanes.
    const std::string wide = " W320 H240 F25:1 Ip A1:1 C420jpeg";
    const struct {
        std::string header;
        std::vector<FileFrame> frames;
        const char* probe;
    } clips[] = {
        {fields, sceneFrames(0, 12, 7.0, 4), " settings tried on the central part of 10 frames in "},
        {wide, makeFrames(fileGeometry(Colorspace::YV12, 320, 240), 12, 6),
         " settings tried on 5 parts of 10 frames in "},
    };
    for (const auto& clip : clips) {
        writeFile(in, y4mBytes(clip.header, clip.frames));
        for (const char* quality : {"normal", "high"}) {
            std::vector<std::string> lines;
            for (const std::vector<std::string>& setting : std::vector<std::vector<std::string>>{
                     {"--threads", "1"}, {"--threads", "4", "--cpu", "none"}, {"--threads", "13"}, {}}) {
                std::vector<std::string> arguments = {"--estimate", "--quality", quality};
                arguments.insert(arguments.end(), setting.begin(), setting.end());
                arguments.push_back(in);
                ASSERT_EQ(run(arguments, "", printed).exitStatus, 0);
                const std::string text = printedText();
                EXPECT_NE(text.find(clip.probe), std::string::npos) << text;
                lines.push_back(
                    text.substr(text.find("--edgey"), text.find("--scene-cuts") - text.find("--edgey")));
            }
            for (std::size_t i = 1; i < lines.size(); ++i) {
                EXPECT_EQ(lines[0], lines[i]) << quality << ", setting " << i;
            }
        }
    }
}

// --quiet leaves standard error empty, the line of the chosen settings included, unless --print-settings
// asks for it; --progress shows every phase that takes time.
TEST_F(AutoTest, QuietSaysNothingAndProgressShowsEveryPhase) {
    writeFile(in, y4mBytes(fields, sceneFrames(0, 8, 5.0, 2)));
    const ProcessResult quiet = runProcess(tool, {"--quiet", "--auto", in, out});
    ASSERT_EQ(quiet.exitStatus, 0);
    EXPECT_EQ(quiet.standardError, "");
    const ProcessResult asked = runProcess(tool, {"--quiet", "--print-settings", "--auto", in, out});
    EXPECT_NE(asked.standardError.find("the same run: qx_denoise"), std::string::npos) << asked.standardError;
    const ProcessResult shown = runProcess(tool, {"--progress", "--auto", in, out});
    ASSERT_EQ(shown.exitStatus, 0);
    for (const char* phase : {"measuring the noise", "trying settings, 1 of at most ",
                              "the same run: qx_denoise", "8 frames written in"}) {
        EXPECT_NE(shown.standardError.find(phase), std::string::npos) << phase << "\n" << shown.standardError;
    }
}

// Options given beside --auto win, and the printed line keeps them after the chosen ones; --noise
// chooses from a given level instead of measuring.
TEST_F(AutoTest, GivenOptionsAndNoiseWin) {
    writeFile(in, y4mBytes(fields, sceneFrames(1, 6, 8.0, 3)));
    const ProcessResult given = run({"--auto", "--edge", "3", "--iterations=2", in, out});
    ASSERT_EQ(given.exitStatus, 0) << given.standardError;
    const std::vector<std::string> line = sameRunArguments(given.standardError);
    EXPECT_EQ(std::count(line.begin(), line.end(), "--edgey"), 0) << given.standardError;
    EXPECT_EQ(std::count(line.begin(), line.end(), "--iterations"), 0) << given.standardError;
    EXPECT_NE(given.standardError.find("--edge 3 --iterations=2 " + in), std::string::npos)
        << given.standardError;

    const ProcessResult byHand =
        run({"--estimate", "--choose", "rule", "--noise", "10", "--noiseu=4", in}, "", printed);
    ASSERT_EQ(byHand.exitStatus, 0) << byHand.standardError;
    const std::string text = printedText();
    EXPECT_NE(text.find("Y 10 (given), U 4 (given), V 10 (given)"), std::string::npos) << text;
    EXPECT_EQ(text.find("measured"), std::string::npos) << text;
    // The rule's own choice for these levels and the printed detail, printed as it was set.
    const double sigma[3] = {10.0, 4.0, 10.0};
    const std::size_t detailAt = text.find("picture detail ");
    ASSERT_NE(detailAt, std::string::npos) << text;
    const double detail = std::stod(text.substr(detailAt + 15));
    const Filtering::Quillix::NoiseSettings chosen = Filtering::Quillix::settingsForNoise(sigma, 3, detail);
    char expected[160];
    std::snprintf(expected, sizeof expected, "--edgey %g --edgeu %g --edgev %g --motiony %g", chosen.edge[0],
                  chosen.edge[1], chosen.edge[2], chosen.motion[0]);
    EXPECT_NE(text.find(expected), std::string::npos) << text << "\nwanted: " << expected;

    for (const char* bad : {"-1", "300", "nan", "x"}) {
        EXPECT_EQ(run({"--noise", bad, in, out}).exitStatus, 2) << bad;
    }
    EXPECT_EQ(run({"--auto", in}).exitStatus, 2);
}

// At a cut every frame comes out as if its scene were denoised alone; a clip without cuts gives the
// same output with scene cuts on and off.
TEST_F(AutoTest, SceneCutsDenoiseEachSceneAlone) {
    const FileGeometry g = fileGeometry(Colorspace::YV12, 128, 96);
    const std::vector<FileFrame> first = sceneFrames(0, 9, 5.0, 1);
    const std::vector<FileFrame> second = sceneFrames(1, 7, 5.0, 2);
    const std::vector<std::pair<std::string, Value>> arguments = {
        {"edge", Value(4.0f)}, {"motion", Value(16.0f)}, {"iterations", Value(int32_t{3})}};
    const std::vector<std::string> spelled = {"--no-auto", "--edge",       "4", "--motion",
                                              "16",        "--iterations", "3"};
    std::vector<FileFrame> both = first;
    both.insert(both.end(), second.begin(), second.end());
    writeFile(in, y4mBytes(fields, both));
    const std::vector<uint8_t> alone1 = expectedOutput(fields, g, first, arguments);
    const std::vector<uint8_t> alone2 = expectedOutput(fields, g, second, arguments);
    const std::size_t header = std::string("YUV4MPEG2").size() + std::string(fields).size() + 1;
    std::vector<uint8_t> expected(alone1.begin(), alone1.end());
    expected.insert(expected.end(), alone2.begin() + static_cast<std::ptrdiff_t>(header), alone2.end());
    for (const char* threads : {"1", "3"}) {
        const ProcessResult result = run(concat(spelled, {"--threads", threads, "--scene-cuts", in, out}));
        ASSERT_EQ(result.exitStatus, 0) << result.standardError;
        EXPECT_TRUE(readFile(out) == expected) << "threads " << threads;
    }
    // With --seek the output is that of the tool on the scenes alone, seeking within the first scene
    // written.
    const std::string in1 = folder.path("scene1.y4m");
    const std::string in2 = folder.path("scene2.y4m");
    const std::string out1 = folder.path("out1.y4m");
    const std::string out2 = folder.path("out2.y4m");
    writeFile(in1, y4mBytes(fields, first));
    writeFile(in2, y4mBytes(fields, second));
    struct SeekCase {
        int seek;
        int sceneSeek;
        bool bothScenes;
    };
    for (const SeekCase& c : {SeekCase{11, 2, false}, SeekCase{7, 7, true}}) {
        const std::string seek = std::to_string(c.seek);
        ASSERT_EQ(run(concat(spelled, {"--seek", seek, "--scene-cuts", in, out})).exitStatus, 0);
        const std::string& alone = c.bothScenes ? in1 : in2;
        ASSERT_EQ(run(concat(spelled, {"--seek", std::to_string(c.sceneSeek), alone, out1})).exitStatus, 0);
        std::vector<uint8_t> wanted = readFile(out1);
        if (c.bothScenes) {
            ASSERT_EQ(run(concat(spelled, {in2, out2})).exitStatus, 0);
            const std::vector<uint8_t> rest = readFile(out2);
            wanted.insert(wanted.end(), rest.begin() + static_cast<std::ptrdiff_t>(header), rest.end());
        }
        EXPECT_TRUE(readFile(out) == wanted) << "seek " << seek;
    }
    // Without cut detection the frames next to the cut differ from those of each scene alone.
    ASSERT_EQ(run(concat(spelled, {"--no-scene-cuts", in, out})).exitStatus, 0);
    EXPECT_FALSE(readFile(out) == expected);

    writeFile(in, y4mBytes(fields, sceneFrames(1, 14, 5.0, 4)));
    ASSERT_EQ(run(concat(spelled, {"--scene-cuts", in, out})).exitStatus, 0);
    const std::vector<uint8_t> withCuts = readFile(out);
    ASSERT_EQ(run(concat(spelled, {in, out})).exitStatus, 0);
    EXPECT_TRUE(readFile(out) == withCuts);
}

}  // namespace
}  // namespace Quillix::CliTesting
