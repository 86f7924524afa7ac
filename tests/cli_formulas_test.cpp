/*
 * Checks how mistakes in conduction formulas are reported, first through library calls and then
 * through the built command line tool. The library tests turn argument lists into parsed denoiser
 * values and compare the returned lines, and the refusal where one is judged, with full expected
 * texts. Formulas quoted in the README and the help text go through the same path and must draw no
 * warning. The fixture tests run the tool on a small clip in a temporary folder and look at exit
 * status, standard error and output files. Rewording a message therefore means changing its
 * expected text here too.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "cli/formulas.h"
#include "cli/options.h"
#include "denoiser/spatial_filter.h"
#include "support/cli_testing.h"

namespace Quillix::CliTesting {
namespace {

using Cli::formulaWarnings;
using Filtering::Quillix::Filters::Spatial::Filter;

// A macro supplies the path, so the tests that start the tool run that one executable and do not
// depend on the search path of the shell.
const std::string tool = QX_DENOISE_PATH;

// Takes the options by value because it appends the input and output names that complete the
// command line. The same signature serves for parsing and for judging, so the option values and
// the formulas they belong to come from one description of the filter.
std::vector<std::string> warningsFor(std::vector<std::string> arguments) {
    const Filtering::Signature signature = Filter::signature();
    arguments.push_back("in.y4m");
    arguments.push_back("out.y4m");
    return formulaWarnings(signature, Cli::parseCommandLine(arguments, signature).denoiserValues);
}

TEST(FormulaWarnings, OneLinePerFormulaOptionNamingTheOptionAndTheTokens) {
    // Holds the options without the file names, which warningsFor adds, and the warnings in the
    // order they must be returned. An empty second list means that the options draw no warning.
    struct Case {
        std::vector<std::string> arguments;
        std::vector<std::string> lines;
    };
    // In the third case sqrt puts a 0 on the stack, so the final division is (1 + (x / edge) ^ 2)
    // / 0: not finite for any x, hence 65536 of 65536, and the first 1 stays behind as the operand
    // left over. With "x x" the value is the upper x, and 65534 entries outside the range leave
    // just two within 0 to 1.
    const Case cases[] = {
        {{}, {}},
        {{"--edge", "6", "--motion", "8"}, {}},
        {{"--fedge", "1 1 x edge / 2 ^ + sqrt /"},
         {"--fedge \"1 1 x edge / 2 ^ + sqrt /\": 'sqrt' is not an operator or a number; it reads as 0 (for "
          "a "
          "square root write 0.5 ^); '1' is an operand left over: the value is that of the tokens after it "
          "alone; "
          "65536 of 65536 table entries are not finite and read as 0"}},
        // The variable of the other formula, in either direction; the per-plane option is named.
        {{"--fedgeu", "0 x motion / abs - exp", "--fmotion", "0 x edge / abs - exp"},
         {"--fedgeu \"0 x motion / abs - exp\": 'motion' is the variable of --fmotion; here it reads as 0; 1 "
          "of "
          "65536 table entries is not finite and read as 0",
          "--fmotion \"0 x edge / abs - exp\": 'edge' is the variable of --fedge; here it reads as 0; 1 of "
          "65536 "
          "table entries is not finite and read as 0"}},
        // A threshold of 0 for one plane only: the plane is named, and the default formula too.
        {{"--motionv", "0"},
         {"--fmotion \"0 x motion / abs - exp\" (the default): for the V plane (--motionv 0), 1 of 65536 "
          "table entries is not finite and read as 0"}},
        {{"--edge", "0"},
         {"--fedge \"0 x edge / abs - exp\" (the default): 1 of 65536 table entries is not finite and read "
          "as 0"}},
        {{"--fmotion", "x x"},
         {"--fmotion \"x x\": 'x' is an operand left over: the value is that of the tokens after it alone; "
          "65534 "
          "of 65536 table entries lie outside 0 to 1, the range of a conduction"}},
        // Incomplete formulas are the denoiser's to refuse.
        {{"--fedge", "x +"}, {}},
    };
    for (const Case& c : cases) {
        // Lines are compared as whole lists, so a missing, extra or reordered warning fails as
        // well as a changed word. The check does not stop the loop, and the printed arguments tell
        // which case failed.
        EXPECT_EQ(warningsFor(c.arguments), c.lines) << ::testing::PrintToString(c.arguments);
    }
}

// Pins the three ways of judging. By default a mistake in the tokens refuses the run while a note
// about the table only warns; lenient turns both into warnings; strict refuses for either. A line
// that causes a refusal stands without the "warning: " prefix, so the prefix itself shows how the
// line was judged.
TEST(FormulaVerdict, MistakesInTheTokensRefuseUnlessLenientAndTableNotesOnlyWarnUnlessStrict) {
    using Cli::FormulaStrictness;
    // An empty refusal means that the run may go on, whatever lines are given. The lines and the
    // refusal are separate because one verdict can hold warnings and a refusal together.
    struct Case {
        std::vector<std::string> arguments;
        FormulaStrictness strictness;
        std::vector<std::string> lines;
        std::string refusal;
    };
    // One line can carry both kinds of finding. The unknown word reads as 0 and becomes the
    // divisor, which adds the table note to the token mistake; by default the mistake decides and
    // the formula is refused.
    const std::string epx =
        "--fedge \"0 x epx / abs - exp\": 'epx' is not an operator or a number; it reads as 0 "
        "(did you mean 'exp'?); 1 of 65536 table entries is not finite and read as 0";
    // With a threshold of 0 the formula divides by 0. At x = 0 that is 0 / 0, which is not finite,
    // while for any other x it is exp of minus infinity, which is simply 0. That is why exactly
    // one entry is counted.
    const std::string zeroEdge =
        "--fedge \"0 x edge / abs - exp\" (the default): 1 of 65536 table entries is not finite and read as "
        "0";
    // Fits refusals of a single formula only. The cases with two refused formulas spell out their
    // own ending, because "it" and "reads" turn into "them" and "read".
    const std::string lenientHint = " (--lenient-formulas runs it as the plug-in reads it)";
    // The same options are repeated under different modes so that only the mode can explain the
    // change in prefix and refusal. In "x edge / abs rond" the unknown last word leaves 0 as the
    // value, which is finite and within 0 to 1, so no table note follows. In the last case "x
    // motion /" leaves one value and '+' needs two, which even lenient cannot run; the mistake in
    // the other formula is then not listed.
    const Case cases[] = {
        {{}, FormulaStrictness::Default, {}, ""},
        {{"--fedge", "0 x epx / abs - exp"},
         FormulaStrictness::Default,
         {epx},
         "refusing 1 formula" + lenientHint},
        {{"--fedge", "0 x epx / abs - exp"}, FormulaStrictness::Lenient, {"warning: " + epx}, ""},
        {{"--fedge", "0 x epx / abs - exp"},
         FormulaStrictness::Strict,
         {epx},
         "refusing 1 formula with --strict-formulas"},
        // A note about the table alone is a warning unless strict.
        {{"--edge", "0"}, FormulaStrictness::Default, {"warning: " + zeroEdge}, ""},
        {{"--edge", "0"}, FormulaStrictness::Lenient, {"warning: " + zeroEdge}, ""},
        {{"--edge", "0"}, FormulaStrictness::Strict, {zeroEdge}, "refusing 1 formula with --strict-formulas"},
        // Each formula is judged on its own: a mistake refuses, a note beside it still warns.
        {{"--edge", "0", "--fmotion", "x x"},
         FormulaStrictness::Default,
         {"warning: " + zeroEdge,
          "--fmotion \"x x\": 'x' is an operand left over: the value is that of the tokens after it alone; "
          "65534 of 65536 table entries lie outside 0 to 1, the range of a conduction"},
         "refusing 1 formula" + lenientHint},
        {{"--fedge", "x edge / abs rond", "--fmotion", "0 x mtoion / abs - exp"},
         FormulaStrictness::Default,
         {"--fedge \"x edge / abs rond\": 'rond' is not an operator or a number; it reads as 0 (did you mean "
          "'round'?); 'x edge / abs' are operands left over: the value is that of the tokens after them "
          "alone",
          "--fmotion \"0 x mtoion / abs - exp\": 'mtoion' is not an operator or a number; it reads as 0 (did "
          "you mean 'motion'?); 1 of 65536 table entries is not finite and read as 0"},
         "refusing 2 formulas (--lenient-formulas runs them as the plug-in reads them)"},
        // A word far from every name gets no suggestion; one-letter names are never suggested.
        {{"--fedge", "dup", "--fmotion", "y"},
         FormulaStrictness::Default,
         {"--fedge \"dup\": 'dup' is not an operator or a number; it reads as 0",
          "--fmotion \"y\": 'y' is not an operator or a number; it reads as 0"},
         "refusing 2 formulas (--lenient-formulas runs them as the plug-in reads them)"},
        // An infix formula is one word, or several; it is explained once.
        {{"--fedge", "exp(-abs(x/edge))"},
         FormulaStrictness::Default,
         {"--fedge \"exp(-abs(x/edge))\": 'exp(-abs(x/edge))' is not an operator or a number; it reads as 0 "
          "(an infix formula: formulas are written in reverse Polish notation with blanks between the "
          "tokens, so exp(-abs(x/edge)) is \"0 x edge / abs - exp\"; --help-formulas explains)"},
         "refusing 1 formula" + lenientHint},
        {{"--fmotion", "1 / ( x + 2 )"},
         FormulaStrictness::Lenient,
         {"warning: --fmotion \"1 / ( x + 2 )\": '(' is not an operator or a number; it reads as 0 (an infix "
          "formula: formulas are written in reverse Polish notation with blanks between the tokens, so "
          "exp(-abs(x/motion)) is \"0 x motion / abs - exp\"; --help-formulas explains); ')' is not an "
          "operator or a number; it reads as 0; '1 / ( x + 2' are operands left over: the value is "
          "that of the tokens after them alone"},
         ""},
        // An incomplete formula is refused in every mode, alone, before any other line.
        {{"--fedge", "epx", "--fmotionu", "x motion / +"},
         FormulaStrictness::Lenient,
         {},
         "--fmotionu \"x motion / +\" is not a complete formula: '+' (token 4 of 4) takes 2 operands but the "
         "stack held 1: 'x motion /'"},
    };
    // One signature serves the whole table, since the cases differ only in options and mode.
    const Filtering::Signature signature = Filter::signature();
    for (const Case& c : cases) {
        std::vector<std::string> arguments = c.arguments;
        // The file names go into a copy, so the failure messages below print the options exactly
        // as the table gives them.
        arguments.insert(arguments.end(), {"in.y4m", "out.y4m"});
        const Cli::FormulaVerdict verdict = Cli::judgeFormulas(
            signature, Cli::parseCommandLine(arguments, signature).denoiserValues, c.strictness);
        // Lines and refusal are both checked even when the first differs, which shows whether the
        // wording or the judgement has changed.
        EXPECT_EQ(verdict.lines, c.lines) << ::testing::PrintToString(c.arguments);
        EXPECT_EQ(verdict.refusal, c.refusal) << ::testing::PrintToString(c.arguments);
    }
}

// Every formula shown as --fedge "..." or --fmotion "..." in the README and in --help-formulas.
std::vector<std::pair<std::string, std::string>> documentedFormulas(const std::string& text) {
    // Keeps the order of the text and any repeats, so the size counts appearances and not distinct
    // formulas.
    std::vector<std::pair<std::string, std::string>> formulas;
    // The first group is the option, the second an optional plane letter and the third the formula
    // up to the next quote. For --fedgeu "0 x" the result is the pair "fedgeu" and "0 x"; the
    // dashes are outside the groups, so the caller has to put them back.
    const std::regex pattern("--(fedge|fmotion)([yuv]?) \"([^\"]*)\"");
    // The iterator refers to the text and the pattern without copying them, so both must outlive
    // the loop; this is why the pattern is a named variable. A default-constructed iterator marks
    // the end.
    for (auto it = std::sregex_iterator(text.begin(), text.end(), pattern); it != std::sregex_iterator();
         ++it) {
        formulas.emplace_back((*it)[1].str() + (*it)[2].str(), (*it)[3].str());
    }
    return formulas;
}

TEST(FormulaWarnings, TheDocumentedFormulasDrawNone) {
    const std::vector<uint8_t> readme = readFile(std::string(QUILLIX_SOURCE_DIR) + "/README.md");
    for (const std::string& text : {std::string(readme.begin(), readme.end()), Cli::formulaHelpText()}) {
        const auto formulas = documentedFormulas(text);
        // Without a lower bound, a text in which the pattern found nothing would pass, because the
        // loop below would have nothing to check.
        EXPECT_GE(formulas.size(), 4u);
        for (const auto& [option, formula] : formulas) {
            // Both thresholds are set above 0, since a threshold of 0 makes the default formula of
            // the other option draw a table note of its own.
            EXPECT_EQ(warningsFor({"--edge", "6", "--motion", "6", "--" + option, formula}),
                      std::vector<std::string>())
                << formula;
        }
    }
}

// Gives each test its own folder and input clip. The folder must stay declared before the input
// path, because members are initialised in order of declaration and the path is made from the
// folder.
class FormulaRun : public ::testing::Test {
protected:
    TemporaryFolder folder;
    std::string in = folder.path("in.y4m");

    void SetUp() override {
        // The size and the 4:2:0 layout are stated twice, here and in the stream header below, and
        // must agree: a Y4M reader works out the length of each frame from the header. Width and
        // height are both odd, so the halved chroma planes do not divide evenly.
        const FileGeometry geometry = fileGeometry(Colorspace::YV12, 35, 19);
        writeFile(in, y4mBytes(" W35 H19 C420jpeg", makeFrames(geometry, 4, 9)));
    }
};

TEST_F(FormulaRun, WarningsNeverChangeTheOutput) {
    // sqrt reads as 0, so the conduction is 1 / 0 everywhere, which the table holds as 0: as --fedge 0.
    const ProcessResult warned =
        runProcess(tool, {"--no-auto", "--quiet", "--lenient-formulas", "--fedge",
                          "1 1 x edge / 2 ^ + sqrt /", "--fmotion", "x x", in, folder.path("a.y4m")});
    // The lenient option is needed to get this far, since both formulas leave operands over and
    // would otherwise end the run with status 2. The check is fatal because the later ones need
    // the output file.
    ASSERT_EQ(warned.exitStatus, 0) << warned.standardError;
    // One line break for each formula: --quiet does not silence the warnings, and nothing else may
    // be printed beside them.
    EXPECT_EQ(std::count(warned.standardError.begin(), warned.standardError.end(), '\n'), 2);
    EXPECT_NE(
        warned.standardError.find("qx_denoise: warning: --fedge \"1 1 x edge / 2 ^ + sqrt /\": 'sqrt' is"),
        std::string::npos)
        << warned.standardError;
    EXPECT_NE(
        warned.standardError.find("qx_denoise: warning: --fmotion \"x x\": 'x' is an operand left over"),
        std::string::npos)
        << warned.standardError;
    // The plain "0" is finite and within 0 to 1, so it must run without a word even though the
    // misread formula it stands for was warned about.
    const ProcessResult clean =
        runProcess(tool, {"--no-auto", "--quiet", "--fedge", "0", in, folder.path("b.y4m")});
    ASSERT_EQ(clean.exitStatus, 0);
    EXPECT_EQ(clean.standardError, "");
    const std::vector<uint8_t> output = readFile(folder.path("a.y4m"));
    // Both formulas misread: the same as the two plain formulas given together.
    const ProcessResult both = runProcess(
        tool, {"--no-auto", "--quiet", "--fedge", "0", "--fmotion", "x", in, folder.path("d.y4m")});
    // The formula "x" still leaves the range 0 to 1, but that is only a table note, so this run
    // succeeds without the lenient option.
    ASSERT_EQ(both.exitStatus, 0);
    // The upper operand of "x x" is x and the misread edge formula counts as 0, so both runs use
    // the same conductions and their files must agree byte for byte.
    EXPECT_TRUE(output == readFile(folder.path("d.y4m")));
}

TEST_F(FormulaRun, StrictFormulasRefuseTheRunAndWriteNothing) {
    const std::string out = folder.path("out.y4m");
    // The misspelt threshold reads as 0, which gives a token mistake and a table note in one line.
    // The whole of standard error is compared, so the reason must come first and the refusal last.
    const ProcessResult result = runProcess(
        tool, {"--no-auto", "--quiet", "--strict-formulas", "--fedge", "0 x egde / abs - exp", in, out});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(
        result.standardError,
        "qx_denoise: --fedge \"0 x egde / abs - exp\": 'egde' is not an operator or a number; it reads as 0 "
        "(did you mean 'edge'?); 1 of 65536 table entries is not finite and read as 0\n"
        "qx_denoise: refusing 1 formula with --strict-formulas\n");
    // The output must not exist at all after a refusal, not even as an empty file.
    EXPECT_FALSE(fileExists(out));
    // The value 1 / (1 + (x / edge) ^ 2) is finite and stays within 0 to 1 for a nonzero
    // threshold, so strict mode finds nothing. The run writes to the path that the refused run
    // left unused.
    const ProcessResult clean = runProcess(
        tool, {"--no-auto", "--quiet", "--strict-formulas", "--fedge", "1 1 x edge / 2 ^ + /", in, out});
    EXPECT_EQ(clean.exitStatus, 0) << clean.standardError;
    EXPECT_EQ(clean.standardError, "");
}

TEST_F(FormulaRun, AMistakenFormulaIsRefusedBeforeTheInputIsOpened) {
    const std::string out = folder.path("out.y4m");
    // This file is never created. If the tool opened its input first, standard error would speak
    // of the file and the exact comparisons below would fail.
    const std::string missing = folder.path("missing.y4m");
    const ProcessResult result =
        runProcess(tool, {"--no-auto", "--quiet", "--fedge", "0 x edge / abs - epx", missing, out});
    EXPECT_EQ(result.exitStatus, 2);
    EXPECT_EQ(
        result.standardError,
        "qx_denoise: --fedge \"0 x edge / abs - epx\": 'epx' is not an operator or a number; it reads as 0 "
        "(did you mean 'exp'?); '0 x edge / abs -' are operands left over: the value is that of the tokens "
        "after them alone\n"
        "qx_denoise: refusing 1 formula (--lenient-formulas runs it as the plug-in reads it)\n");
    EXPECT_FALSE(fileExists(out));
    const ProcessResult incomplete =
        runProcess(tool, {"--no-auto", "--quiet", "--fedgeu", "x edge /  /", missing, out});
    // The first '/' takes two values and leaves one, so the second, token 4, finds only one. The
    // two blanks between them are repeated as typed in the message but do not count as a token.
    EXPECT_EQ(incomplete.exitStatus, 2);
    EXPECT_EQ(incomplete.standardError,
              "qx_denoise: --fedgeu \"x edge /  /\" is not a complete formula: '/' (token 4 of 4) takes 2 "
              "operands but the stack held 1: 'x edge /'\n");
    // The demo checks its formulas too.
    const ProcessResult demo =
        runProcess(tool, {"--quiet", "--demo", folder.path("demo"), "--frames", "2", "--fmotion", "x mtion"});
    // Only a part of the message is searched for here, because the x before the unknown word is
    // also left over and adds to the line.
    EXPECT_EQ(demo.exitStatus, 2);
    EXPECT_NE(demo.standardError.find("'mtion' is not an operator or a number; it reads as 0 (did you mean "
                                      "'motion'?)"),
              std::string::npos)
        << demo.standardError;
    // A note about the table alone warns and the run goes on.
    const ProcessResult noted = runProcess(tool, {"--no-auto", "--quiet", "--edge", "0", in, out});
    EXPECT_EQ(noted.exitStatus, 0) << noted.standardError;
    // Searching backwards from position 0 can match only at the very start, so this requires the
    // warning to be the first thing printed.
    EXPECT_EQ(
        noted.standardError.rfind("qx_denoise: warning: --fedge \"0 x edge / abs - exp\" (the default)", 0),
        0u)
        << noted.standardError;
}

TEST_F(FormulaRun, HelpFormulasDescribesTheLanguage) {
    const std::string out = folder.path("help.txt");
    // The last argument names the file that receives the help, which is then read back from there.
    const ProcessResult result = runProcess(tool, {"--help-formulas"}, "", out);
    ASSERT_EQ(result.exitStatus, 0);
    const std::vector<uint8_t> bytes = readFile(out);
    const std::string text(bytes.begin(), bytes.end());
    for (const char* needle : {"c a b ?", "+1 for true and -1 for false", "1/128 of an 8-bit level",
                               "Perona-Malik", "Gaussian", "Tukey", "v lo hi clip"}) {
        // A phrase with blanks is found only if it stands on one line of the filled text. A change
        // in wording or width that moves a line break into one of these phrases fails here.
        EXPECT_NE(text.find(needle), std::string::npos) << needle;
    }
}

}  // namespace
}  // namespace Quillix::CliTesting
