#pragma once

#include <string>
#include <vector>

#include "cli/exit_status.h"

namespace Quillix::Cli {

// Runs the tool on the arguments after the program name; messages go to standard error, video only
// to standard output. Returns the exit status.
int runTool(const std::vector<std::string>& arguments);

}  // namespace Quillix::Cli
