// The help texts fit the terminal: filled to its width (80 columns when not a terminal), continuation
// lines indented, and the manual page left to roff's filling.
#include "cli/help_layout.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli/formulas.h"
#include "cli/man_page.h"
#include "cli/options.h"
#include "denoiser/denoiser.h"
#include "pipeline/warmup.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Cli::HelpPart;

const std::string tool = QX_DENOISE_PATH;

// A line break at the end adds no empty line, while empty lines in between are kept: "a\n\nb\n"
// gives "a", "" and "b".
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(line);
    }
    return lines;
}

// Counts bytes, which equal columns only as long as each character takes one byte. Empty text
// gives 0.
std::size_t widestLine(const std::string& text) {
    std::size_t widest = 0;
    for (const std::string& line : linesOf(text)) {
        widest = std::max(widest, line.size());
    }
    return widest;
}

TEST(HelpLayout, FillsWordsIntoLinesAndIndentsTheContinuations) {
    // The marker is a single character, so it is made into a string of length one to be joined
    // into the test text.
    const std::string unbreakable(1, Cli::unbreakableSpace);
    struct Case {
        std::string text;
        std::size_t width;
        std::size_t indent;
        std::size_t continuation;
        std::string lines;
    };
    // The width itself may be used up: "one two" has exactly 7 characters and stays together at
    // width 7. In the fifth case "keep these" is 10 wide and the next word would pass 12, while
    // "together now" fills the 12 exactly. Blanks around and between words collapse, and empty
    // text gives a bare line break without the indent.
    const Case cases[] = {
        {"one two three", 80, 0, 0, "one two three\n"},
        {"one two three", 7, 0, 2, "one two\n  three\n"},
        {"  spaced   out  ", 80, 2, 4, "  spaced out\n"},
        // A word longer than the line stands alone; an unbreakable space is printed plain.
        {"a verylongword b", 6, 0, 1, "a\n verylongword\n b\n"},
        {"keep" + unbreakable + "these together now", 12, 0, 0, "keep these\ntogether now\n"},
        {"", 80, 3, 0, "\n"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Cli::filledText(c.text, c.width, c.indent, c.continuation), c.lines) << c.text;
    }
}

TEST(HelpLayout, PutsTheMeaningBesideTheTermOrUnderALongOne) {
    // The width includes the column of the term: 12 and "first frame" make 23, and " to" would
    // make 26, more than 25. The term takes 10 characters with its indent, which leaves two blanks
    // before the meaning.
    EXPECT_EQ(Cli::termLines("--seek N", "first frame to write", 25, 12),
              "  --seek N  first frame\n"
              "            to write\n");
    // With its indent the term is 19 wide and runs past column 12, so the meaning starts on the
    // next line at the same column as for short terms.
    EXPECT_EQ(Cli::termLines("--a-long-option X", "meaning", 30, 12),
              "  --a-long-option X\n"
              "            meaning\n");
    // Without a meaning there are no blanks after the term and no second line.
    EXPECT_EQ(Cli::termLines("--quiet", "", 30, 12), "  --quiet\n");
}

TEST(HelpLayout, BreaksACommandSoThatItCanStillBePasted) {
    EXPECT_EQ(Cli::commandLines("a | b c", 80, 2), "  a | b c\n");
    // Room for the blank and the backslash counts towards the width. The first line with
    // "qx_denoise" would be 29 wide, but 31 with the ending, so the word moves down. The backslash
    // must be the last character of its line for the shell to join the lines, and the last line
    // has none, or the shell would wait for more.
    EXPECT_EQ(Cli::commandLines("ffmpeg -i in - | qx_denoise --auto - - | x264 -o out -", 30, 2),
              "  ffmpeg -i in - | \\\n"
              "      qx_denoise --auto - - \\\n"
              "      | x264 -o out -\n");
}

TEST(HelpLayout, RendersPartsForATerminal) {
    // A last value of 0 places the meaning at the common column passed to terminalText, here 9,
    // while 6 overrides it for that one term.
    const std::vector<HelpPart> parts = {
        {HelpPart::Kind::Paragraph, "", "some words to fill", 0},
        {HelpPart::Kind::Heading, "", "Heading", 0},
        {HelpPart::Kind::Term, "x", "the difference", 0},
        {HelpPart::Kind::Term, "k", "nearer", 6},
    };
    // A blank line comes before the paragraph and the heading but not before a term. At width 14
    // "difference" does not fit behind column 9, yet it is printed whole because words are not
    // split.
    EXPECT_EQ(Cli::terminalText(parts, 14, 9),
              "\nsome words to\nfill\n\nHeading\n  x      the\n         difference\n  k   nearer\n");
}

// Opens a pseudo-terminal so that a test can choose the width and read what is written. The test
// holds the master side, and the slave is opened by its path, either in the test or as the output
// of the tool.
class HelpWidth : public ::testing::Test {
protected:
    // Stays at -1 if opening fails. TearDown runs even after a fatal failure in SetUp and uses
    // this to tell whether there is something to close.
    int master = -1;
    std::string slavePath;

    void SetUp() override {
        // Access must be granted and the slave unlocked before it can be opened. O_NOCTTY keeps
        // the terminal from becoming the controlling terminal of the test process.
        master = ::posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(::grantpt(master), 0);
        ASSERT_EQ(::unlockpt(master), 0);
        // ptsname may return a buffer that its next call overwrites, so the path is copied into a
        // string at once.
        slavePath = ::ptsname(master);
    }
    void TearDown() override {
        if (master >= 0) {
            ::close(master);
        }
    }

    // The window size belongs to the terminal pair, so a size set on the master is what a program
    // sees on the slave.
    void setColumns(unsigned short columns) {
        winsize size{};
        size.ws_row = 24;
        size.ws_col = columns;
        ASSERT_EQ(::ioctl(master, TIOCSWINSZ, &size), 0);
    }

    // Everything the terminal received until the last writer closed it, without the '\r' that the
    // terminal adds before each '\n'.
    std::string readTerminal() {
        std::string text;
        char buffer[4096];
        for (;;) {
            pollfd ready{master, POLLIN, 0};
            // The limit of 10 seconds applies to each wait for data, not to the whole reading, so
            // a silent program ends the loop and cannot hang the test.
            if (::poll(&ready, 1, 10000) <= 0) {
                break;
            }
            const ssize_t got = ::read(master, buffer, sizeof buffer);
            // On Linux, reading the master fails once the last slave is closed, so an error is the
            // normal end here and is treated like end of file.
            if (got <= 0) {
                break;
            }
            text.append(buffer, static_cast<std::size_t>(got));
        }
        std::erase(text, '\r');
        return text;
    }
};

TEST_F(HelpWidth, IsTheTerminalsWidthWithinLimitsAnd80OtherwiseForEveryDescriptor) {
    const int slave = ::open(slavePath.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    struct Case {
        unsigned short columns;
        std::size_t width;
    };
    // Widths between the limits are used as they are, 132 and 20 are brought to the nearer limit,
    // and 0, a terminal that does not know its size, counts as no width at all.
    for (const Case& c : {Case{60, 60}, Case{132, Cli::widestHelp}, Case{20, Cli::narrowestHelp},
                          Case{0, Cli::defaultHelpWidth}}) {
        setColumns(c.columns);
        EXPECT_EQ(Cli::helpWidth(slave), c.width) << c.columns;
    }
    ::close(slave);
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    // A pipe has no window size, so the default applies, as it does when the help is piped into
    // another program.
    EXPECT_EQ(Cli::helpWidth(pipeEnds[1]), Cli::defaultHelpWidth);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(HelpWidth, TheToolFillsItsHelpToTheTerminal) {
    setColumns(60);
    std::string text;
    {
        ChildProcess child(tool, {"--help"}, "", slavePath);
        // Reading comes before waiting because a terminal holds only a limited amount of unread
        // output: a tool with more to print would block and never exit.
        text = readTerminal();
        ASSERT_TRUE(child.wait(30.0));
        EXPECT_EQ(child.result().exitStatus, 0);
    }
    EXPECT_LE(widestLine(text), 60u);
    // The lower bound shows that the lines really are filled towards 60, not merely shorter than
    // it.
    EXPECT_GT(widestLine(text), 50u);
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    EXPECT_EQ(text, Cli::helpText(signature, 60));
}

TEST(Help, NoLineIsWiderThan80WhenNotATerminal) {
    TemporaryFolder folder;
    for (const char* option : {"--help", "--help-formulas"}) {
        const std::string out = folder.path("help.txt");
        const ProcessResult result = runProcess(tool, {option}, "", out);
        ASSERT_EQ(result.exitStatus, 0) << option;
        const std::vector<uint8_t> bytes = readFile(out);
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_LE(widestLine(text), 80u) << option;
        // Guards against an empty or cut-off help, which would pass the width check with ease.
        EXPECT_GT(linesOf(text).size(), 40u) << option;
    }
    // Wider terminals get longer lines, up to the widest help.
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    EXPECT_LE(widestLine(Cli::helpText(signature, Cli::widestHelp)), Cli::widestHelp);
    // A line above 90 proves that the extra width is used, since the default of 80 could not
    // produce it.
    EXPECT_GT(widestLine(Cli::helpText(signature, Cli::widestHelp)), 90u);
}

TEST(Help, StartsWithWhatTheDefaultsSuitAndTheRecommendedRun) {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    const std::string help = Cli::helpText(signature);
    const std::string first = Cli::exampleReference().front().command;
    // The recommended run reads from and writes to pipes, and it must be the first entry because
    // the checks below expect it at the head of the examples.
    EXPECT_NE(first.find("| qx_denoise - - |"), std::string::npos);
    // Both before the first option.
    const std::size_t options = help.find("\nTool options:");
    const std::size_t advice = help.find("By default the noise is measured on the first frames");
    // A missing text gives npos, the largest value, so the comparison fails for absent advice as
    // well as for advice in the wrong place.
    EXPECT_LT(advice, options);
    EXPECT_LT(help.find("  ffmpeg -i in.mkv -f yuv4mpegpipe - | qx_denoise - - |"), options);
    // The manual says the same in its description, shows the same run first and points further.
    const std::string page = Cli::manPage(signature, "1.2.3");
    const std::size_t description = page.find(".SH DESCRIPTION\n");
    // The advice is escaped in the way the page escapes it, since its plain form would not be
    // found if it holds characters that roff treats specially.
    EXPECT_LT(description, page.find(Cli::roffText(Cli::defaultSettingsAdvice())));
    EXPECT_LT(page.find(Cli::roffText(Cli::defaultSettingsAdvice())), page.find(".SH OPTIONS\n"));
    const std::size_t examples = page.find(".SH EXAMPLES\n");
    EXPECT_LT(examples, page.find("qx_denoise \\- \\- |"));
    // Both searches start at the examples. If they end at the same place, no other run of the tool
    // with a dash argument comes before the recommended one.
    EXPECT_EQ(page.find("qx_denoise \\- \\- |", examples), page.find("qx_denoise \\-", examples));
    EXPECT_NE(
        page.find(".SH SEE ALSO\n\\fBffmpeg\\fR(1), \\fBx264\\fR(1), and /usr/share/doc/quillix/README.md"),
        std::string::npos);
}

// The README's table says the option table's own words for the figures it shares with --help and the
// manual, so that a new measurement is written once.
TEST(Help, TheReadmeStatesTheDefaultsAndFiguresInTheOptionTablesWords) {
    const std::vector<uint8_t> bytes = readFile(std::string(QUILLIX_SOURCE_DIR) + "/README.md");
    const std::string readme(bytes.begin(), bytes.end());
    // Finds a table row by the start of its first cell and returns it up to the line break. The
    // second search starts one further on, or it would find the break that begins the match. A
    // missing row gives an empty string, in which the texts below are not found.
    const auto row = [&](const std::string& option) {
        const std::size_t start = readme.find("\n| `" + option);
        return start == std::string::npos ? std::string()
                                          : readme.substr(start, readme.find('\n', start + 1) - start);
    };
    EXPECT_NE(row("--warmup K").find("| " + Pipeline::warmupRuleText() + " |"), std::string::npos);
    EXPECT_EQ(Pipeline::warmupFrames(0), 0);
    EXPECT_EQ(Pipeline::warmupFrames(5), 600);
    EXPECT_EQ(Pipeline::warmupFrames(40), Pipeline::warmupFrames(10));
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    const std::vector<Cli::OptionGroup> groups = Cli::optionReference(signature);
    // Compares the whole usage text and looks in the first group only. Unbreakable spaces become
    // plain ones, because the README and the search texts use plain blanks.
    const auto meaningOf = [&](const std::string& usage) {
        for (const Cli::OptionHelp& option : groups.front().options) {
            if (option.usage == usage) {
                std::string meaning = option.meaning;
                std::replace(meaning.begin(), meaning.end(), Cli::unbreakableSpace, ' ');
                return meaning;
            }
        }
        return std::string();
    };
    const std::string quality = meaningOf("--quality normal|high");
    const std::string warmup = meaningOf("--warmup K");
    // "high also averages ... in about 1.2 to 1.5 times the time (default: normal)": all but the first word
    // and the default.
    const std::string cost =
        quality.substr(quality.find(' ') + 1, quality.find(" (default:") - quality.find(' ') - 1);
    // The cut begins after the first blank and ends before " (default:". In "high also averages
    // (default: normal)" it would leave "also averages".
    EXPECT_NE(cost.find("times the time"), std::string::npos) << quality;
    // A bar inside a Markdown table cell has to be escaped, so the row is searched with a
    // backslash that the usage text does not have.
    EXPECT_NE(row("--quality normal\\|high").find(cost), std::string::npos) << cost;
    EXPECT_NE(warmup.find("(default: " + Pipeline::warmupRuleText() + ")"), std::string::npos) << warmup;
}

TEST(ManPage, LeavesTheFormulaSectionToRoffsFilling) {
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    const std::string page = Cli::manPage(signature, "1.2.3");
    const std::size_t section = page.find(".SH CONDUCTION FORMULAS\n");
    const std::size_t next = page.find(".SH EXIT STATUS\n");
    // Stops the test when the order is wrong, because the unsigned length computed next would wrap
    // around.
    ASSERT_LT(section, next);
    const std::string formulas = page.substr(section, next - section);
    EXPECT_EQ(formulas.find(".nf"), std::string::npos);
    EXPECT_NE(formulas.find(".SS Operators"), std::string::npos);
    // In roff, .TP takes the next line as the term and the one after as its indented meaning, so
    // the three lines have to follow each other directly.
    EXPECT_NE(formulas.find(".TP\n.B c a b ?\na if c > 0, else b\n"), std::string::npos);
    // A formula is never broken across lines.
    EXPECT_NE(formulas.find("\\-\\-fedge\\ \"1\\ 1\\ x\\ edge\\ /\\ 2\\ ^\\ +\\ /\""), std::string::npos);
}

}  // namespace
}  // namespace Quillix::CliTesting
