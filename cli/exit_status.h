#pragma once

namespace Quillix::Cli {

// Exit statuses of qx_denoise.
inline constexpr int exitSuccess = 0;
inline constexpr int exitFailure = 1;       // bad input, I/O error, truncated input
inline constexpr int exitUsage = 2;         // bad arguments, refused denoiser arguments
inline constexpr int exitPipeClosed = 141;  // the reader of standard output went away (as SIGPIPE would)

}  // namespace Quillix::Cli
