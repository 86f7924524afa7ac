#include "cli/output_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/tool_error.h"
#include "io/signals.h"

namespace Quillix::Cli {
namespace {

// The output is written up to this many frames behind, on a thread of its own; the ring is allocated once.
constexpr std::size_t writeBehindFrames = 2;

// Whether a file holds something other than a PNG image, which --preview must not replace. An empty
// file (made ready by the user) and anything that is not a regular file do not count.
bool holdsOtherThanPng(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size == 0) {
        return false;
    }
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    uint8_t start[8] = {};
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;  // creating the file beside it will say what is wrong
    }
    const ssize_t got = ::read(fd, start, sizeof start);
    ::close(fd);
    const std::size_t compared = got > 0 ? static_cast<std::size_t>(got) : 0;
    return compared < sizeof start || std::memcmp(start, signature, sizeof start) != 0;
}

// Everything about --preview that can be known before the first frame: which file it names, whether it
// may be replaced, and (through creating its temporary file) whether its folder takes a new file.
std::optional<OutputFile> openPreview(const OutputStream::Request& request) {
    if (request.preview.empty()) {
        return std::nullopt;
    }
    const bool isInput = sameFile(request.input, request.preview);
    if (isInput || sameOutputFile(request.preview, request.output)) {
        throw ToolError(exitUsage, "--preview " + request.preview + " and " + (isInput ? "INPUT" : "OUTPUT") +
                                       " are the same file: refusing to overwrite it");
    }
    if (holdsOtherThanPng(request.preview)) {
        throw ToolError(exitUsage, "--preview " + request.preview +
                                       " is an existing file that is not a PNG image: refusing to "
                                       "overwrite it");
    }
    try {
        return std::optional<OutputFile>(std::in_place, request.preview);
    } catch (const IoError& error) {
        throw ToolError(exitFailure, error.what());
    }
}

void writePreviewFile(const Preview& preview, OutputFile& file, const std::string& path) {
    const int copy = ::dup(file.descriptor());
    std::FILE* stream = copy >= 0 ? ::fdopen(copy, "wb") : nullptr;
    if (stream == nullptr) {
        if (copy >= 0) {
            ::close(copy);
        }
        throw ToolError(exitFailure, "cannot write " + path + ": " + std::strerror(errno));
    }
    const std::string error = preview.writePng(stream);
    const bool closed = std::fclose(stream) == 0;
    if (!error.empty() || !closed) {
        throw ToolError(exitFailure,
                        "cannot write " + path + ": " + (error.empty() ? std::strerror(errno) : error));
    }
    file.commit();
}

}  // namespace

OutputStream::OutputStream(const Request& request)
    : names(request),
      outputName(displayName(request.output, false)),
      clearLine(request.progress && ::isatty(STDERR_FILENO) != 0 ? "\r\033[K" : ""),
      previewFile(openPreview(request)) {
    // Until the video's file exists nothing of this run is anywhere.
    setInterruptReport(true);
}

OutputStream::~OutputStream() = default;

void OutputStream::setInterruptReport(bool replaces) {
    if (replaces) {
        Cli::setInterruptReport(
            clearLine + programName + ": interrupted; " +
                (names.alreadyWritten.empty() ? "nothing was kept: " : names.alreadyWritten + "; ") +
                outputName + " was not written" + (names.preview.empty() ? "" : ", nor " + names.preview) +
                "\n",
            false, "");
    } else {
        // The frames went downstream: a later run with --seek goes on where this one stopped.
        Cli::setInterruptReport(clearLine + programName + ": interrupted after ", true,
                                " frames; they went to " + outputName + "; --seek ", names.seek,
                                " goes on from there\n");
    }
}

void OutputStream::open(const Y4mFormat& format) {
    if (previewFile) {
        preview = std::make_unique<Preview>(format);
    }
    // What an interruption leaves: a named file is only put in place at the end; a pipe or device has
    // the frames written so far. Said before the output exists, so that no interruption goes unexplained.
    reportFramesWritten(0);
    struct stat outputInfo {};
    const bool found = names.output != "-" && ::stat(names.output.c_str(), &outputInfo) == 0;
    existed = found && S_ISREG(outputInfo.st_mode);
    const bool replaces = names.output != "-" && (!found || S_ISREG(outputInfo.st_mode));
    setInterruptReport(replaces);
    video.emplace(names.output);
    if (video->replacesFile() != replaces) {
        setInterruptReport(video->replacesFile());
    }
    fileSink = std::make_unique<FdSink>(video->descriptor());
    // An interruption reports the frames that reached the output, not those waiting behind.
    sink = std::make_unique<WriteBehindSink>(*fileSink, writeBehindFrames * (format.frameBytes() + 1024),
                                             reportFramesWritten);
    writer = std::make_unique<Y4mWriter>(*sink);
    namingErrors(outputName, [&] { writer->writeHeader(format); });
}

void OutputStream::writeFrame(const Y4mFrame& frame, int64_t framesWritten) {
    namingErrors(outputName, [&] { writer->writeFrame(frame); });
    sink->mark(framesWritten);
}

void OutputStream::capturePreview(const Y4mFrame& source, const Y4mFrame& denoised) {
    if (preview) {
        preview->capture(source, denoised);
    }
}

std::string OutputStream::commit(const std::string& notCaptured) {
    namingErrors(outputName, [&] { sink->finish(); });
    try {
        video->commit();
    } catch (const IoError& error) {
        throw ToolError(exitFailure, error.what());
    }
    // The video is in place: an interruption from now on costs only the preview.
    Cli::setInterruptReport(clearLine + programName + ": interrupted; " + outputName + " was written" +
                                (names.preview.empty() ? "" : ", but not " + names.preview) + "\n",
                            false, "");
    if (!preview) {
        return "";
    }
    if (!preview->captured()) {
        return notCaptured;
    }
    try {
        writePreviewFile(*preview, *previewFile, names.preview);
    } catch (const ToolError& error) {
        return std::string(error.what()) + "; the video was written without the preview";
    }
    Cli::setInterruptReport(clearLine + programName + ": interrupted; " + outputName + " and " +
                                names.preview + " were written\n",
                            false, "");
    return "";
}

}  // namespace Quillix::Cli
