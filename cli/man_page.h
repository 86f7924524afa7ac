#pragma once

#include <string>
#include <string_view>

#include "framework/parameters.h"

namespace Quillix::Cli {

// The manual page qx_denoise.1 in roff (man macros), built from the same option, exit-status and
// example tables as --help.
std::string manPage(const Filtering::Signature& signature, std::string_view version);

// Text made safe for roff: backslashes and hyphens escaped, and a line that would start with a control
// character ('.' or '\'') guarded.
std::string roffText(std::string_view text);

}  // namespace Quillix::Cli
