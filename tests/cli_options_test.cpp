/*
 * Checks how command-line words become an Options value, using the denoiser's own signature as the
 * list of its options. The fixture passes that signature to the parser, which returns
 * denoiserValues in signature order, so a value is found by its index in the signature. Refused
 * command lines surface as UsageError, and the fixture turns them into text that tests compare
 * with the expected message. One test carries the parsed values on into denoiserParameters and the
 * filter itself, and the last tests cover the help text and the edit distance. Tests share no
 * state, because GoogleTest builds a new fixture for each.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/options.h"
#include "denoiser/spatial_filter.h"
#include "framework/memory_clip.h"

namespace Quillix::Cli {
namespace {

using Filtering::Value;
using Filtering::ValueType;
using Filtering::Quillix::Filters::Spatial::Filter;

class CommandLine : public ::testing::Test {
protected:
    Filtering::Signature signature = Filter::signature();

    // Lets UsageError pass through. A test that expects success therefore fails with the
    // exception, and refusal() can catch it.
    Options parse(std::vector<std::string> arguments) { return parseCommandLine(arguments, signature); }

    // The value parsed for a signature entry, looked up by its declared name.
    Value valueOf(const Options& options, const std::string& name) {
        // The signature index doubles as the index into denoiserValues, so the parser has to
        // return one value per signature entry, in the same order.
        for (int32_t i = 0; i < signature.parameters.count(); ++i) {
            if (signature.parameters.at(i).name == name) {
                return options.denoiserValues[static_cast<std::size_t>(i)];
            }
        }
        // ADD_FAILURE marks the test failed but does not leave the function, so a default Value is
        // still returned and the caller's comparisons run on.
        ADD_FAILURE() << "no entry " << name;
        return Value();
    }

    // Turns the outcome into text. A command line that parses gives "accepted", which contains
    // none of the expected messages, so an unexpected success fails the caller's search.
    // Exceptions other than UsageError are not caught here.
    std::string refusal(std::vector<std::string> arguments) {
        try {
            parse(arguments);
        } catch (const UsageError& error) {
            return error.what();
        }
        return "accepted";
    }
};

TEST_F(CommandLine, ReadsBothSpellingsAnyCaseAndKeepsTheLastRepetition) {
    // edge is given twice, as "--EDGE 6" and then "--edge=2", so 2 must win across both spelling
    // and case. The formula is a single word despite its spaces, as a shell would pass it after
    // quoting.
    const Options options = parse({"--EDGE", "6", "--Motion=7", "--iterations", "3", "--edge=2", "--fedge",
                                   "0 x edge / abs - exp", "in.y4m", "-"});
    EXPECT_EQ(options.input, "in.y4m");
    EXPECT_EQ(options.output, "-");
    const Value edge = valueOf(options, "edge");
    EXPECT_TRUE(edge.defined);
    // The text "2" has no decimal point, yet the value is a Float: the type comes from the
    // signature, not from how the number is written.
    EXPECT_EQ(edge.type, ValueType::Float);
    EXPECT_EQ(edge.floatValue, 2.0);
    EXPECT_EQ(valueOf(options, "motion").floatValue, 7.0);
    EXPECT_EQ(valueOf(options, "iterations").intValue, 3);
    EXPECT_EQ(valueOf(options, "fedge").stringValue, "0 x edge / abs - exp");
    EXPECT_TRUE(options.denoiserArgumentsGiven);
}

TEST_F(CommandLine, DefinesOnlyTheGivenArgumentsAndKeepsDefaultsOfTheOthers) {
    const Options options = parse({"--edgeu", "3", "a", "b"});
    ASSERT_EQ(options.denoiserValues.size(), static_cast<std::size_t>(signature.parameters.count()));
    // Starts at 1 because entry 0 is the clip, which comes from INPUT and not from an option.
    for (int32_t i = 1; i < signature.parameters.count(); ++i) {
        const Value declared = signature.parameters.valueAt(i);
        const Value& value = options.denoiserValues[static_cast<std::size_t>(i)];
        const bool given = signature.parameters.at(i).name == "edgeu";
        // defined tells a given value from a default. Both carry a usable number, so the number
        // alone would not show whether the user set it.
        EXPECT_EQ(value.defined, given) << signature.parameters.at(i).name;
        EXPECT_EQ(value.type, declared.type);
        if (!given) {
            // The three fields are compared whatever the type is, which avoids a switch on it.
            EXPECT_EQ(value.floatValue, declared.floatValue);
            EXPECT_EQ(value.intValue, declared.intValue);
            EXPECT_EQ(value.stringValue, declared.stringValue);
        }
    }
    EXPECT_EQ(valueOf(options, "edgeu").floatValue, 3.0);
}

TEST_F(CommandLine, ReadsFloatsToTheNearestSinglePrecisionNumber) {
    // The result is stored as a double but must hold the rounded float. 16777217 is 2^24 + 1,
    // halfway between two floats, and goes to the even one, 16777216. A parser that kept double
    // precision would return 16777217 and fail, and would also return a different number for 0.1.
    const std::pair<const char*, float> cases[] = {
        {"0.1", 0.1f},
        {"5", 5.0f},
        {"-0.8", -0.8f},
        {".5", 0.5f},
        {"1e-3", 1e-3f},
        {"16777217", 16777216.0f},
        {"0.800000011920928955078125", 0.8f},
        {"3.4028234e38", 3.4028234e38f},
    };
    for (const auto& [text, expected] : cases) {
        const Options options = parse({"--tstep", text, "a", "b"});
        EXPECT_EQ(valueOf(options, "tstep").floatValue, static_cast<double>(expected)) << text;
    }
}

TEST_F(CommandLine, RefusesValuesOfTheWrongTypeNamingTheOption) {
    // The expected texts are fragments, so one case per kind spells out the whole sentence and the
    // rest can be shorter. The option appears as the user typed it, as in --Motion. 1e39 is above
    // the largest float and 1e-50 below the smallest positive one, while 3000000000 does not fit a
    // signed 32-bit integer.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        {{"--edge", "nan"}, "option --edge needs a finite decimal number, got \"nan\""},
        {{"--edge", "inf"}, "--edge needs a finite decimal number"},
        {{"--edge", "-infinity"}, "--edge needs a finite decimal number"},
        {{"--edge", "0x10"}, "--edge needs a finite decimal number"},
        {{"--edge", "1e39"}, "--edge got \"1e39\", which is too large for a float"},
        {{"--edge", "1e-50"}, "--edge got \"1e-50\", which is too small for a float"},
        {{"--edge", "1,5"}, "--edge needs a finite decimal number"},
        {{"--edge", ""}, "--edge needs a finite decimal number"},
        {{"--Motion=2.5.1"}, "--Motion needs a finite decimal number"},
        {{"--iterations", "2.5"}, "option --iterations needs a whole number, got \"2.5\""},
        {{"--center", "99999999999"}, "--center needs a whole number"},
        {{"--iterations", "five"}, "--iterations needs a whole number"},
        {{"--seek", "-1"}, "--seek needs a whole number from 0"},
        {{"--frames", "x"}, "--frames needs a whole number"},
        {{"--preview-frame", "3000000000"}, "--preview-frame needs a whole number"},
        {{"--demo-noise", "500"}, "--demo-noise needs a number from 0 to 100"},
        // Not a number and out of range are worded alike, with the one range.
        {{"--threads", "0"}, "option --threads needs a whole number from 1 to 256, got \"0\""},
        {{"--threads", "257"}, "option --threads needs a whole number from 1 to 256, got \"257\""},
        {{"--threads", "many"}, "option --threads needs a whole number from 1 to 256, got \"many\""},
        {{"--threads", "-2"}, "option --threads needs a whole number from 1 to 256, got \"-2\""},
    };
    for (const auto& [arguments, message] : cases) {
        // The two operands are added so that the option's value is the one thing wrong. Without
        // them a missing INPUT or OUTPUT could be reported instead.
        std::vector<std::string> all = arguments;
        all.push_back("a");
        all.push_back("b");
        EXPECT_NE(refusal(all).find(message), std::string::npos) << refusal(all);
    }
}

TEST_F(CommandLine, RefusesUnknownOptionsSuggestingTheNearestName) {
    // Names are compared without case, so --Quite is two edits from quiet. The text for --fmotionz
    // stops after "fmotion", so a longer name with that beginning is accepted as the suggestion
    // too.
    const std::pair<const char*, const char*> cases[] = {
        {"--edeg", "unknown option --edeg (did you mean --edge?)"},
        {"--iteration", "(did you mean --iterations?)"},
        {"--seak", "(did you mean --seek?)"},
        {"--fmotionz", "(did you mean --fmotion"},
        {"--previewframe", "(did you mean --preview-frame?)"},
        {"--Quite", "(did you mean --quiet?)"},
        {"-e", "unknown option -e"},
    };
    for (const auto& [option, message] : cases) {
        // With the extra "1" there would be three operands if the unknown option were skipped, so
        // the unknown name has to be reported ahead of the operand count.
        EXPECT_NE(refusal({option, "1", "a", "b"}).find(message), std::string::npos)
            << refusal({option, "1", "a", "b"});
    }
}

TEST_F(CommandLine, RefusesMissingValuesAndWrongOperandCounts) {
    // The option stands last, after both operands, so there is no word left for it to take as its
    // value.
    EXPECT_NE(refusal({"a", "b", "--edge"}).find("--edge needs a value"), std::string::npos);
    EXPECT_NE(refusal({"a", "b", "--seek"}).find("--seek needs a value"), std::string::npos);
    EXPECT_NE(refusal({"--quiet=1", "a", "b"}).find("--quiet takes no value"), std::string::npos);
    EXPECT_NE(refusal({"a"}).find("missing OUTPUT"), std::string::npos);
    EXPECT_NE(refusal({}).find("missing INPUT and OUTPUT"), std::string::npos);
    EXPECT_NE(refusal({"a", "b", "c"}).find("too many arguments: \"c\""), std::string::npos);
    EXPECT_NE(refusal({"--demo", "dir", "extra"}).find("--demo reads no INPUT"), std::string::npos);
    // Preview frames are numbered from the start of the input, not from --seek, so frame 2 lies
    // before a run that starts at 5.
    EXPECT_NE(refusal({"--seek", "5", "--preview-frame", "2", "a", "b"}).find("comes before --seek"),
              std::string::npos);
    // Two frames from 0 are frames 0 and 1, which makes 2 the first number outside the range.
    EXPECT_NE(
        refusal({"--frames", "2", "--preview-frame", "2", "a", "b"}).find("not among the frames written"),
        std::string::npos);
    EXPECT_EQ(refusal({"--strict-formulas", "--lenient-formulas", "--demo"}),
              "--strict-formulas and --lenient-formulas contradict each other; give one");
}

TEST_F(CommandLine, ReadsToolOptions) {
    // --seek 4 with two frames covers 4 and 5, so preview frame 5 is the last one allowed. After
    // "--" words are operands even with a leading dash, which lets "-in" be the input.
    Options options = parse({"--seek", "4", "--frames=2", "--preview", "p.png", "--preview-frame", "5",
                             "--quiet", "--", "-in", "-"});
    EXPECT_EQ(options.seek, 4);
    EXPECT_EQ(options.frames, 2);
    EXPECT_EQ(options.preview, "p.png");
    EXPECT_EQ(options.previewFrame, 5);
    EXPECT_EQ(options.progress, ProgressMode::Off);
    EXPECT_EQ(options.input, "-in");
    EXPECT_FALSE(options.denoiserArgumentsGiven);

    // --demo needs neither INPUT nor OUTPUT, and without a folder it uses the current one.
    options = parse({"--demo"});
    EXPECT_TRUE(options.demo);
    EXPECT_EQ(options.demoDirectory, ".");
    // The word after --demo is its folder unless it is an option, and "-3" after --edge is read as
    // a value, not as an option.
    options = parse({"--demo", "out", "--progress", "--edge", "-3"});
    EXPECT_EQ(options.demoDirectory, "out");
    EXPECT_EQ(options.progress, ProgressMode::On);
    EXPECT_EQ(valueOf(options, "edge").floatValue, -3.0);
    EXPECT_TRUE(parse({"-h"}).help);
    EXPECT_TRUE(parse({"-V"}).version);
    EXPECT_TRUE(parse({"--help-formulas"}).helpFormulas);
    EXPECT_FALSE(parse({"a", "b"}).strictFormulas);
    EXPECT_TRUE(parse({"--strict-formulas", "a", "b"}).strictFormulas);
    EXPECT_FALSE(parse({"a", "b"}).lenientFormulas);
    EXPECT_TRUE(parse({"--lenient-formulas", "a", "b"}).lenientFormulas);
    options = parse({"--demo=elsewhere", "--demo-noise", "4.5"});
    EXPECT_EQ(options.demoDirectory, "elsewhere");
    EXPECT_EQ(options.demoNoise, 4.5);
}

TEST_F(CommandLine, BuildsTheDenoiserParametersInSignatureOrderWithTheClipFirst) {
    // The parser accepts -1 because it is a whole number. The range belongs to the filter, which
    // reports it at the end of this test.
    const Options options = parse({"--iterations", "-1", "a", "b"});
    // The raw pointer is kept to check that entry 0 holds this very clip.
    auto* clip = new Filtering::MemoryClip(Filtering::Colorspace::Gray, 16, 16);
    const Filtering::Ref<Filtering::Clip> reference(clip);
    const Filtering::Parameters parameters =
        Pipeline::denoiserParameters(signature, options.denoiserValues, reference);
    ASSERT_EQ(parameters.count(), signature.parameters.count());
    EXPECT_EQ(parameters.valueAt(0).clipValue.get(), clip);
    for (int32_t i = 0; i < parameters.count(); ++i) {
        EXPECT_EQ(parameters.at(i).name, signature.parameters.at(i).name);
    }
    // The denoiser sees the refused value as a script would give it.
    Filter filter(parameters);
    // The constructor records the problem in error instead of throwing, so the filter can still be
    // inspected.
    EXPECT_EQ(filter.error, "iteration must be superior or equal to 0");
}

TEST_F(CommandLine, HelpListsEveryOptionWithItsDefault) {
    const std::string help = helpText(signature);
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const std::string name = signature.parameters.at(i).name;
        if (!name.empty()) {
            // The trailing space keeps a longer name from matching: "--edgey X" does not count as
            // an entry for edge.
            EXPECT_NE(help.find("--" + name + " "), std::string::npos) << name;
        }
    }
    for (const char* option : {"--seek N", "--frames N", "--preview FILE.png", "--preview-frame N",
                               "--progress", "--quiet", "--demo [DIR]", "--help", "--version"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
    // The default must be printed in its short form. Widened to double, the float nearest 0.8
    // would read 0.800000011920929.
    EXPECT_NE(help.find("(default: 0.8)"), std::string::npos);
    EXPECT_NE(help.find("(default: \"0 x edge / abs - exp\")"), std::string::npos);
    EXPECT_NE(help.find("--edgey X"), std::string::npos);
}

// Swapping two neighbours counts as two edits, so "edeg" to "edge" gives 2, and an empty string
// costs one insertion per letter of the other.
TEST(EditDistance, CountsEditsIgnoringCase) {
    EXPECT_EQ(editDistance("edge", "EDGE"), 0);
    EXPECT_EQ(editDistance("edeg", "edge"), 2);
    EXPECT_EQ(editDistance("", "abc"), 3);
    EXPECT_EQ(editDistance("motion", "motiony"), 1);
}

}  // namespace
}  // namespace Quillix::Cli
