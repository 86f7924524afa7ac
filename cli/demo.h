#pragma once

#include "cli/options.h"
#include "framework/parameters.h"

namespace Quillix::Cli {

// --demo: writes a built-in clip clean and with Gaussian noise, denoises the noisy one, writes a preview
// and prints the PSNR of both against the clean clip. Returns the exit status; throws ToolError.
int runDemo(Options options, const Filtering::Signature& signature);

// Whether the progress line is shown for this mode: on a terminal unless asked otherwise.
bool progressWanted(ProgressMode mode);

// One line per formula that probably does not mean what it says, a warning or a refusal (see
// judgeFormulas), before anything is read or written.
void checkFormulas(const Options& options, const Filtering::Signature& signature);

}  // namespace Quillix::Cli
