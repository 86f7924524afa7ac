/*
 * Turns a command line into an exit status. runTool() sets up signal cleanup and calls run(),
 * which parses the options and picks one mode. Errors that end a run travel up as exceptions and
 * become a status in runTool(), while troubles that leave a finished result come back as texts
 * that runDenoise() reports.
 */
#include "cli/tool.h"

#include <unistd.h>

#include <cstdio>
#include <new>
#include <stdexcept>

#include "cli/chunk_plan.h"
#include "cli/demo.h"
#include "cli/denoise_run.h"
#include "cli/formulas.h"
#include "cli/help_layout.h"
#include "cli/options.h"
#include "cli/tool_error.h"
#include "cli/version.h"
#include "denoiser/denoiser.h"
#include "io/byte_io.h"
#include "io/signals.h"

namespace Quillix::Cli {
namespace {

using Filtering::Signature;

// Text for standard output; a failed write (a full disk, a closed pipe) is a failure.
int printText(const std::string& text) {
    // The returned count is not needed: a failed write sets the stream's error flag, which stays
    // set until it is read below.
    std::fwrite(text.data(), 1, text.size(), stdout);
    // A large write can fail inside fwrite while the flush of what is left succeeds.
    return std::fflush(stdout) == 0 && std::ferror(stdout) == 0 ? exitSuccess : exitFailure;
}

int runDenoise(const Options& options, const Signature& signature) {
    // Comes before the job is built, so an exception from here ends the run before any denoising
    // starts.
    checkFormulas(options, signature);
    DenoiseJob job = jobFromOptions(options);
    job.progress = progressWanted(options.progress);
    const DenoiseResult result = runDenoiseJob(job);
    int status = exitSuccess;
    // The job has returned normally here, yet a cut input or a failed preview still makes the
    // status a failure. Both can be reported in one run.
    if (!result.truncation.empty()) {
        printLine(std::string(programName) + ": " + result.truncation);
        status = exitFailure;
    }
    if (!result.previewError.empty()) {
        printLine(std::string(programName) + ": " + result.previewError);
        status = exitFailure;
    }
    return status;
}

int run(const std::vector<std::string>& arguments) {
    const Signature signature = Filtering::Quillix::Denoiser::signature();
    const Options options = parseCommandLine(arguments, signature);
    // The order decides when several modes are set: help wins over formula help, then version,
    // then the chunk plan, then the demo.
    if (options.help) {
        return printText(helpText(signature, helpWidth(STDOUT_FILENO)));
    }
    if (options.helpFormulas) {
        return printText(formulaHelpText(helpWidth(STDOUT_FILENO)));
    }
    if (options.version) {
        return printText(std::string(programName) + " " + versionText + "\n");
    }
    if (options.planChunks > 0) {
        return runChunkPlan(options.input, options.planChunks);
    }
    return options.demo ? runDemo(options, signature) : runDenoise(options, signature);
}

}  // namespace

int runTool(const std::vector<std::string>& arguments) {
    installSignalCleanup();
    try {
        return run(arguments);
    } catch (const PipeClosed&) {
        // A closed pipe ends the run without a message, only with its own status.
        return exitPipeClosed;
    } catch (const UsageError& error) {
        printLine(std::string(programName) + ": " + error.what());
        return exitUsage;
    } catch (const ToolError& error) {
        // Refused denoiser arguments already carry the function's name.
        const std::string text = error.what();
        // A text starting with "qx_denoise : " is printed as it is, while "a.y4m: bad header"
        // becomes "qx_denoise: a.y4m: bad header". Searching from position 0 backwards tests the
        // start alone.
        printLine(text.rfind(std::string(programName) + " : ", 0) == 0
                      ? text
                      : std::string(programName) + ": " + text);
        return error.status;
    } catch (const std::bad_alloc&) {
        printLine(std::string(programName) + ": not enough memory");
        return exitFailure;
    } catch (const std::exception& error) {
        // This handler must stay last, since the standard exceptions caught above derive from the
        // same base and would otherwise lose their own status or wording.
        printLine(std::string(programName) + ": " + error.what());
        return exitFailure;
    }
}

}  // namespace Quillix::Cli
