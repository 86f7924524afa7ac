#pragma once

#include <string>
#include <vector>

#include "framework/parameters.h"

namespace Quillix::Cli {

// One line per conduction formula option whose formula probably does not do what its author meant
// ("--fedge \"1 x sqrt /\": 'sqrt' is not an operator or a number; it reads as 0"), in the order of the
// signature. values holds one Value per signature entry, as the command line gave them. A formula that
// the denoiser refuses as incomplete gets no line: the denoiser's own message says so.
std::vector<std::string> formulaWarnings(const Filtering::Signature& signature,
                                         const std::vector<Filtering::Value>& values);

// The formula language: operators, variables, units and worked examples, for --help-formulas.
std::string formulaHelpText();

}  // namespace Quillix::Cli
