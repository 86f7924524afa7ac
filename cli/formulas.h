#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "cli/help_layout.h"
#include "framework/parameters.h"

namespace Quillix::Cli {

// One line per conduction formula option whose formula probably does not do what its author meant
// ("--fedge \"1 x sqrt /\": 'sqrt' is not an operator or a number; it reads as 0"), in the order of the
// signature. values holds one Value per signature entry, as the command line gave them. A formula that
// the denoiser refuses as incomplete gets no line here (judgeFormulas describes it).
std::vector<std::string> formulaWarnings(const Filtering::Signature& signature,
                                         const std::vector<Filtering::Value>& values);

// How the tool takes formulas that draw a line: by default a mistake in the tokens (a word that is not
// an operator, a variable or a number; operands left over) refuses the run and a note about the table
// only warns; lenient warns about both, as the plug-in runs such formulas; strict refuses both.
enum class FormulaStrictness { Lenient, Default, Strict };

struct FormulaVerdict {
    // Lines for standard error after the program's name; warnings start with "warning: ".
    std::vector<std::string> lines;
    // Why the run is refused (exit status 2), or empty. An incomplete formula is refused in every mode,
    // naming the token, its place and what the stack held; it comes alone, without lines.
    std::string refusal;
};
FormulaVerdict judgeFormulas(const Filtering::Signature& signature,
                             const std::vector<Filtering::Value>& values, FormulaStrictness strictness);

// The formula language: operators, variables, units and worked examples, for --help-formulas and the
// manual page.
std::vector<HelpPart> formulaHelp();

// The same, titled and filled to width columns, for --help-formulas.
std::string formulaHelpText(std::size_t width = defaultHelpWidth);

}  // namespace Quillix::Cli
