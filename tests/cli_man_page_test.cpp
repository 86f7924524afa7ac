// The manual page is generated from the tables behind --help; these tests catch an option, status or
// example that reaches one and not the other, and text that roff would misread.
#include "cli/man_page.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>

#include "cli/options.h"
#include "denoiser/denoiser.h"

namespace Quillix::Cli {
namespace {

class ManPage : public ::testing::Test {
protected:
    const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    const std::string page = manPage(signature, "1.2.3");
    const std::string help = helpText(signature);
};

TEST_F(ManPage, ListsEveryOptionOfTheHelpWithItsMeaning) {
    int count = 0;
    for (const OptionGroup& group : optionReference(signature)) {
        for (const OptionHelp& option : group.options) {
            SCOPED_TRACE(option.usage);
            EXPECT_NE(page.find(".B " + roffText(option.usage) + "\n" + roffText(option.meaning) + "\n"),
                      std::string::npos);
            // A usage too long for its column stands on a line of its own.
            EXPECT_TRUE(help.find("  " + option.usage + " ") != std::string::npos ||
                        help.find("  " + option.usage + "\n") != std::string::npos);
            ++count;
        }
    }
    // Every named argument of the denoiser is an option.
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const std::string name = signature.parameters.at(i).name;
        if (!name.empty()) {
            EXPECT_NE(page.find(".B " + roffText("--" + name + " ")), std::string::npos) << name;
        }
    }
    EXPECT_GT(count, 30);
}

TEST_F(ManPage, HasTheExitStatusesExamplesAndVersion) {
    for (const ExitStatusHelp& status : exitStatusReference()) {
        EXPECT_NE(page.find(".B " + std::to_string(status.status) + "\n" + roffText(status.meaning)),
                  std::string::npos)
            << status.status;
        EXPECT_NE(help.find("\n  " + std::to_string(status.status) + " "), std::string::npos)
            << status.status;
    }
    // A long command is broken into lines that end in " \" (escaped for roff); joined, it is whole.
    const std::string joined = std::regex_replace(page, std::regex(" \\\\e\n +"), " ");
    for (const ExampleHelp& example : exampleReference()) {
        EXPECT_NE(joined.find(roffText(example.command)), std::string::npos) << example.command;
    }
    for (const char* section : {".SH NAME\n", ".SH SYNOPSIS\n", ".SH DESCRIPTION\n", ".SH OPTIONS\n",
                                ".SH EXIT STATUS\n", ".SH EXAMPLES\n"}) {
        EXPECT_NE(page.find(section), std::string::npos) << section;
    }
    EXPECT_EQ(page.rfind(".TH QX_DENOISE 1 \"\" \"qx_denoise 1.2.3\"", 0), 0u);
}

TEST_F(ManPage, EveryControlLineIsAKnownRequest) {
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || (line[0] != '.' && line[0] != '\'')) {
            continue;
        }
        const std::string request = line.substr(0, line.find(' '));
        EXPECT_TRUE(request == ".TH" || request == ".SH" || request == ".SS" || request == ".TP" ||
                    request == ".B" || request == ".PP" || request == ".RS" || request == ".RE" ||
                    request == ".nf" || request == ".fi" || request == ".br" || request == ".nh")
            << line;
    }
}

TEST(RoffText, EscapesWhatRoffWouldReadAsMarkup) {
    struct Case {
        const char* text;
        const char* roff;
    };
    const Case cases[] = {
        {"plain words", "plain words"},
        {"--edge 6", "\\-\\-edge 6"},
        {"a\\b", "a\\eb"},
        {".starts with a dot", "\\&.starts with a dot"},
        {"'quoted", "\\&'quoted"},
        {"one\n.two\n'three", "one\n\\&.two\n\\&'three"},
        {"mid.line and it's", "mid.line and it's"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(roffText(c.text), c.roff) << c.text;
    }
}

}  // namespace
}  // namespace Quillix::Cli
