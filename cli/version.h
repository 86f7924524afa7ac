#pragma once

namespace Quillix::Cli {

// The project's version, with `git describe` appended when the build was configured in a git checkout
// ("0.1.0 (git v0.1.0-12-gabc1234)"); written by CMake at configure time.
extern const char* const versionText;

}  // namespace Quillix::Cli
