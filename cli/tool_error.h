#pragma once

#include <stdexcept>
#include <string>
#include <utility>

#include "cli/tool.h"
#include "io/byte_io.h"
#include "io/y4m.h"

namespace Quillix::Cli {

inline constexpr const char* programName = "qx_denoise";

// An error that ends the run: the message (one line) and the exit status.
class ToolError : public std::runtime_error {
public:
    ToolError(int exitStatus, const std::string& message) : std::runtime_error(message), status(exitStatus) {}
    int status;
};

// Runs work; a stream error (bad input, a failed read or write, an input too long to count) ends the run
// with the message prefixed by the file's name.
template <typename Work>
decltype(auto) namingErrors(const std::string& name, Work&& work) {
    try {
        return std::forward<Work>(work)();
    } catch (const Y4mError& error) {
        throw ToolError(exitFailure, name + ": " + error.what());
    } catch (const IoError& error) {
        throw ToolError(exitFailure, name + ": " + error.what());
    } catch (const std::length_error& error) {
        throw ToolError(exitFailure, name + ": " + error.what());
    }
}

// A line on standard error.
void printLine(const std::string& text);

}  // namespace Quillix::Cli
