/*
 * Runs the denoising tool on small interlaced clips and compares its output byte for byte with a
 * reference built here. The reference splits each frame into its top and bottom rows, denoises the
 * two halves as separate clips through expectedOutput, and weaves the rows back into full frames.
 * A parameterized test chooses between that reference and plain whole-frame denoising, according
 * to the header's scan tag and the options. The remaining tests check how the tag is parsed and
 * what the tool says in warnings, progress lines and estimates.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "pipeline/fields.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Filtering::Value;

const std::string tool = QX_DENOISE_PATH;
// The settings of the references. They must match the "--edge 6 --motion 6" given to the tool in
// the parameterized test, or the bytes compared there would differ.
const std::vector<std::pair<std::string, Value>> strong = {{"edge", Value(6.0f)}, {"motion", Value(6.0f)}};

TEST(InterlaceTag, TheLastOneCountsAsForEveryOtherHeaderField) {
    using Pipeline::Interlace;
    const std::pair<const char*, Interlace> cases[] = {
        {" W8 H8", Interlace::Progressive},    {" W8 H8 It", Interlace::TopFirst},
        {" Ib W8 H8", Interlace::BottomFirst}, {" Im", Interlace::Mixed},
        {" I?", Interlace::Unknown},           {" Ip W8 It", Interlace::TopFirst},
        {" It Ip", Interlace::Progressive},    {" It  Ib ", Interlace::BottomFirst},
        {" I? It", Interlace::TopFirst},       {" Ib XYSCSS=420 It", Interlace::TopFirst},
    };
    for (const auto& [fields, interlace] : cases) {
        EXPECT_EQ(Pipeline::interlaceOf(fields), interlace) << fields;
    }
}

// The rows of one parity of every plane of a frame: a frame of the field's geometry.
FileFrame fieldOf(const FileFrame& frame, const FileGeometry& g, const FileGeometry& field, int parity) {
    // A field row with no source row in the frame keeps the value it is constructed with here.
    FileFrame out(field.frameBytes);
    std::size_t from = 0;
    std::size_t to = 0;
    for (int p = 0; p < g.planes; ++p) {
        for (int32_t y = 0; y < field.planeHeight[p]; ++y) {
            // Row y of a field is row 2y of the frame for the top field and 2y + 1 for the bottom.
            // With 11 chroma rows and a field plane of 6, the bottom field's last row would be row
            // 11, which does not exist.
            const std::size_t row = static_cast<std::size_t>(2 * y + parity);
            if (row >= static_cast<std::size_t>(g.planeHeight[p])) {
                continue;  // a rounded-up field plane can be a row longer than the frame has
            }
            // A field keeps the full width, so the frame's plane width serves as the row length on
            // both sides.
            std::copy_n(frame.begin() + static_cast<std::ptrdiff_t>(from + row * g.planeWidth[p]),
                        g.planeWidth[p],
                        out.begin() +
                            static_cast<std::ptrdiff_t>(to + static_cast<std::size_t>(y) * g.planeWidth[p]));
        }
        // The planes lie one after another, and the two offsets advance by different amounts
        // because a field plane has about half the rows.
        from += static_cast<std::size_t>(g.planeWidth[p]) * g.planeHeight[p];
        to += static_cast<std::size_t>(field.planeWidth[p]) * field.planeHeight[p];
    }
    return out;
}

// What the tool writes when it denoises the top and the bottom fields as two clips: each field clip as
// the denoiser computes it, woven back row by row.
std::vector<uint8_t> expectedFields(const std::string& header, const FileGeometry& g,
                                    const std::vector<FileFrame>& frames) {
    // The output carries the caller's header unchanged; the headers made for the field clips below
    // never reach it.
    std::vector<uint8_t> bytes;
    const std::string line = "YUV4MPEG2" + header + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    std::vector<std::vector<uint8_t>> denoised;
    std::vector<FileGeometry> fields;
    for (int parity = 0; parity < 2; ++parity) {
        // An odd height gives the extra row to the top field: 17 rows become 9 and 8.
        fields.push_back(
            fileGeometry(g.colorspace, g.width, parity == 0 ? (g.height + 1) / 2 : g.height / 2));
        std::vector<FileFrame> fieldFrames;
        for (const FileFrame& frame : frames) {
            fieldFrames.push_back(fieldOf(frame, g, fields.back(), parity));
        }
        // This header only has to describe the field's size, since it is cut off again after
        // denoising.
        const std::string fieldHeader =
            " W" + std::to_string(g.width) + " H" + std::to_string(fields.back().height);
        denoised.push_back(expectedOutput(fieldHeader, fields.back(), fieldFrames, strong));
        // Removes "YUV4MPEG2", the fields and the newline, so that what remains is a plain
        // sequence of equally long frame records that can be indexed by frame number.
        denoised.back().erase(denoised.back().begin(),
                              denoised.back().begin() + 10 + static_cast<std::ptrdiff_t>(fieldHeader.size()));
    }
    for (std::size_t n = 0; n < frames.size(); ++n) {
        // Starts as a copy of the input to get the right size; the two passes below replace its
        // even rows, then its odd ones.
        FileFrame frame = frames[n];
        std::size_t at = 0;
        for (int parity = 0; parity < 2; ++parity) {
            const FileGeometry& f = fields[static_cast<std::size_t>(parity)];
            // Each record is the 6 bytes of "FRAME\n" followed by the samples, so frame n begins n
            // whole records in, plus 6.
            const uint8_t* field =
                denoised[static_cast<std::size_t>(parity)].data() + n * (6 + f.frameBytes) + 6;
            std::size_t from = 0;
            // Both fields are woven into the same frame, so the second pass must start again at
            // its first plane.
            at = 0;
            for (int p = 0; p < g.planes; ++p) {
                // The second condition leaves out the extra row of a rounded-up field plane;
                // copying it would write past the plane's end, into the next plane or beyond the
                // frame.
                for (int32_t y = 0; y < f.planeHeight[p] && 2 * y + parity < g.planeHeight[p]; ++y) {
                    std::copy_n(
                        field + from + static_cast<std::size_t>(y) * f.planeWidth[p], f.planeWidth[p],
                        frame.begin() + static_cast<std::ptrdiff_t>(
                                            at + static_cast<std::size_t>(2 * y + parity) * g.planeWidth[p]));
                }
                from += static_cast<std::size_t>(f.planeWidth[p]) * f.planeHeight[p];
                at += static_cast<std::size_t>(g.planeWidth[p]) * g.planeHeight[p];
            }
        }
        const std::string frameLine = "FRAME\n";
        bytes.insert(bytes.end(), frameLine.begin(), frameLine.end());
        bytes.insert(bytes.end(), frame.begin(), frame.end());
    }
    return bytes;
}

// Counts newlines, so a last line without one is not counted.
int lines(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One clip and the way the tool is expected to treat it. asFields selects the reference to compare
// with, independently of the scan tag, because the options can override the tag.
struct FieldCase {
    const char* name;
    Colorspace colorspace;
    int32_t width;
    int32_t height;
    const char* scan;  // the header's I field
    std::vector<std::string> options;
    bool asFields;
    const char* warning;  // part of the one warning line; empty for none
};

class Interlaced : public ::testing::TestWithParam<FieldCase> {};

// Checks messages as well as samples: a case passes only if the tool is silent, or prints exactly
// the one expected warning, and its output equals the chosen reference.
TEST_P(Interlaced, FieldsAreDenoisedAsTwoClipsOrWarnedAbout) {
    const FieldCase& c = GetParam();
    TemporaryFolder folder;
    const FileGeometry g = fileGeometry(c.colorspace, c.width, c.height);
    const std::vector<FileFrame> frames = makeFrames(g, 5, 17);
    const char* chroma = c.colorspace == Colorspace::YV12   ? " C420"
                         : c.colorspace == Colorspace::YV16 ? " C422"
                                                            : " C444";
    const std::string header =
        " W" + std::to_string(c.width) + " H" + std::to_string(c.height) + " " + c.scan + chroma;
    writeFile(folder.path("in.y4m"), y4mBytes(header, frames));
    std::vector<std::string> arguments = {"--no-auto", "--quiet", "--edge", "6", "--motion", "6"};
    // A case's own options go before the two file names, which come last.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.push_back(folder.path("in.y4m"));
    arguments.push_back(folder.path("out.y4m"));
    const ProcessResult result = runProcess(tool, arguments);
    ASSERT_EQ(result.exitStatus, 0) << result.standardError;
    // The run is quiet, so standard error must be completely empty when no warning is due.
    if (std::string(c.warning).empty()) {
        EXPECT_EQ(result.standardError, "");
    } else {
        EXPECT_EQ(lines(result.standardError), 1) << result.standardError;
        EXPECT_NE(result.standardError.find(c.warning), std::string::npos) << result.standardError;
    }
    const std::vector<uint8_t> expected =
        c.asFields ? expectedFields(header, g, frames) : expectedOutput(header, g, frames, strong);
    EXPECT_TRUE(readFile(folder.path("out.y4m")) == expected);
}

// The tag decides by default: It and Ib are split into fields, Ip is not, and Im is kept whole
// with a warning. --fields and --no-fields override it either way. The odd sizes exercise
// rounding: 22 rows give two fields of 11, whose subsampled chroma does not divide evenly, and 17
// rows give fields of unequal height.
INSTANTIATE_TEST_SUITE_P(
    Scans, Interlaced,
    ::testing::Values(
        FieldCase{"TopFirst", Colorspace::YV12, 36, 20, "It", {}, true, ""},
        FieldCase{"BottomFirstOddSizes", Colorspace::YV12, 35, 22, "Ib", {}, true, ""},
        FieldCase{"TopFirst422OddHeight", Colorspace::YV16, 20, 17, "It", {}, true, ""},
        FieldCase{"NoFields",
                  Colorspace::YV12,
                  36,
                  20,
                  "It",
                  {"--no-fields"},
                  false,
                  "warning: " /* names the file */},
        FieldCase{"MixedAsFrames", Colorspace::YV12, 36, 20, "Im", {}, false, "partly interlaced (Im)"},
        FieldCase{"MixedAsFields", Colorspace::YV24, 18, 12, "Im", {"--fields"}, true, ""},
        FieldCase{"ProgressiveForcedToFields", Colorspace::YV12, 36, 20, "Ip", {"--fields"}, true, ""},
        FieldCase{"Progressive", Colorspace::YV12, 36, 20, "Ip", {}, false, ""}),
    [](const ::testing::TestParamInfo<FieldCase>& info) { return std::string(info.param.name); });

// Compares the complete text of both warnings, where the parameterized cases look only for a part
// of it. --quiet does not suppress them.
TEST(Interlaced, TheWarningSaysHowTheFramesWereDenoised) {
    TemporaryFolder folder;
    const FileGeometry g = fileGeometry(Colorspace::YV12, 16, 8);
    writeFile(folder.path("in.y4m"), y4mBytes(" W16 H8 It C420", makeFrames(g, 3, 2)));
    ProcessResult result = runProcess(
        tool, {"--no-auto", "--quiet", "--no-fields", folder.path("in.y4m"), folder.path("o.y4m")});
    EXPECT_EQ(result.standardError,
              "qx_denoise: warning: " + folder.path("in.y4m") +
                  " is interlaced, top field first (It), but is denoised as whole frames "
                  "(--no-fields)\n");
    // Writes a mixed clip over the first input, this time with a parameter on its FRAME lines.
    writeFile(folder.path("in.y4m"), y4mBytes(" W16 H8 Im C420", makeFrames(g, 3, 2), " Ib"));
    result = runProcess(tool, {"--no-auto", "--quiet", folder.path("in.y4m"), folder.path("o.y4m")});
    EXPECT_EQ(result.standardError,
              "qx_denoise: warning: " + folder.path("in.y4m") +
                  " is partly interlaced (Im), but is denoised as whole frames; --fields "
                  "denoises each field\n");
    // The FRAME lines' parameters are written back.
    const std::vector<uint8_t> out = readFile(folder.path("o.y4m"));
    const std::string text(out.begin(), out.end());
    // Finding the text exactly at the header's length, 25 bytes, shows both that the parameter was
    // kept and that the first frame directly follows a header of unchanged length.
    EXPECT_EQ(text.find("FRAME Ib\n"), std::string("YUV4MPEG2 W16 H8 Im C420\n").size());
}

// Fields denoised apart are said on the progress lines and in the estimate, whose noise they measure.
TEST(Interlaced, FieldsDenoisedApartAreSaid) {
    TemporaryFolder folder;
    const FileGeometry g = fileGeometry(Colorspace::YV12, 64, 48);
    writeFile(folder.path("in.y4m"), y4mBytes(" W64 H48 It C420", makeFrames(g, 6, 3)));
    // Uses --progress instead of --quiet, since the message looked for is a progress line and not
    // a warning.
    const ProcessResult run = runProcess(
        tool, {"--no-auto", "--progress", "--iterations", "1", folder.path("in.y4m"), folder.path("o.y4m")});
    EXPECT_NE(run.standardError.find("top field first (It): denoising the two fields apart"),
              std::string::npos)
        << run.standardError;
    // The estimate is read from standard output, which is sent to a file; the progress text above
    // came from standard error.
    const ProcessResult estimate =
        runProcess(tool, {"--estimate", folder.path("in.y4m")}, "", folder.path("e.txt"));
    ASSERT_EQ(estimate.exitStatus, 0) << estimate.standardError;
    const std::vector<uint8_t> bytes = readFile(folder.path("e.txt"));
    const std::string text(bytes.begin(), bytes.end());
    EXPECT_NE(text.find("measured on the fields of"), std::string::npos) << text;
    EXPECT_NE(text.find("the two fields are denoised apart"), std::string::npos) << text;
    // --no-fields measures and denoises whole frames.
    ASSERT_EQ(runProcess(tool, {"--estimate", "--no-fields", folder.path("in.y4m")}, "", folder.path("e.txt"))
                  .exitStatus,
              0);
    const std::vector<uint8_t> whole = readFile(folder.path("e.txt"));
    // The shorter phrase is enough here: it is part of the sentence required above, so its absence
    // rules that sentence out too.
    EXPECT_EQ(std::string(whole.begin(), whole.end()).find("denoised apart"), std::string::npos);
}

}  // namespace
}  // namespace Quillix::CliTesting
