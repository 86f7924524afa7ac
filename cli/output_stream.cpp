#include "cli/output_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli/noise_choice.h"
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

// "clip.y4m" -> "clip" (a ".y4m" ending in any case), for the names of the parts.
std::string stemOf(const std::string& name) {
    const std::string ending = ".y4m";
    if (name.size() > ending.size()) {
        std::string last = name.substr(name.size() - ending.size());
        std::transform(last.begin(), last.end(), last.begin(),
                       [](unsigned char c) { return std::tolower(c); });
        if (last == ending) {
            return name.substr(0, name.size() - ending.size());
        }
    }
    return name;
}

bool nameTaken(int folder, const std::string& name) {
    struct stat info {};
    return ::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// before, the count of frames written and "frame" or "frames", then after (which ends with a number).
InterruptReport countedFrames(const std::string& before, const std::string& after, ReportPiece::Number number,
                              int64_t base) {
    using Number = ReportPiece::Number;
    return {{before, Number::Written},
            {" frames" + after, number, base, INT64_MIN, 1},
            {" frame" + after, number, base, 1, 2},
            {" frames" + after, number, base, 2}};
}

std::string joinedWords(const std::vector<std::string>& words) {
    std::string text;
    for (const std::string& word : words) {
        text.append(1, ' ').append(shellWord(word));
    }
    return text;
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
    setInterruptReport(true, false);
}

OutputStream::~OutputStream() {
    // Before the file is closed and removed.
    if (keeping) {
        forgetPartialFile();
    }
}

void OutputStream::setInterruptReport(bool replaces, bool writing) {
    if (replaces) {
        const bool offer = writing && names.offerKeepPartial && !names.keepPartial;
        Cli::setInterruptReport(
            clearLine + programName + ": interrupted; " +
            (names.alreadyWritten.empty() ? "nothing was kept: " : names.alreadyWritten + "; ") + outputName +
            " was not written" + (names.preview.empty() ? "" : ", nor " + names.preview) +
            (offer ? "; --keep-partial keeps the frames written so far" : "") + "\n");
    } else {
        // The frames went downstream: a later run with --seek goes on where this one stopped.
        InterruptReport report = countedFrames(clearLine + programName + ": interrupted after ",
                                               "; they went to " + outputName + "; --seek ",
                                               ReportPiece::Number::AfterWritten, names.seek);
        report.push_back({" goes on from there\n"});
        Cli::setInterruptReport(report);
    }
}

void OutputStream::setChosenArguments(const std::vector<std::string>& words) {
    names.arguments.insert(names.arguments.begin(), words.begin(), words.end());
    names.argumentRoles.insert(names.argumentRoles.begin(), words.size(), "");
}

void OutputStream::keepPartialOnInterruption() {
    using Number = ReportPiece::Number;
    const int folder = video->folderDescriptor();
    const std::string& finalPath = video->finalFilePath();
    const std::size_t slash = finalPath.rfind('/');
    const std::string place = slash == std::string::npos ? "" : finalPath.substr(0, slash + 1);
    const std::string stem = stemOf(finalPath.substr(place.size()));
    // The first pair of names of which neither is taken; one taken by the time of the interruption is
    // not replaced (the handler then leaves the temporary file under its own name).
    int index = 1;
    while (index < 1000 && (nameTaken(folder, stem + ".kept-" + std::to_string(index) + ".y4m") ||
                            nameTaken(folder, stem + ".rest-" + std::to_string(index) + ".y4m"))) {
        ++index;
    }
    PartialFile partial;
    partial.folder = folder;
    partial.file = video->descriptor();
    partial.temporaryName = video->temporaryFileName();
    partial.keptName = stem + ".kept-" + std::to_string(index) + ".y4m";
    const std::string keptPath = place + partial.keptName;
    const std::string hiddenPath = place + partial.temporaryName;
    const std::string restPath = place + stem + ".rest-" + std::to_string(index) + ".y4m";

    // The command that writes the rest: the same words with the first frame, the frames left, the
    // preview (while its frame is still to come) and the file they go to replaced.
    std::vector<std::string> words;
    for (std::size_t i = 0; i < names.arguments.size(); ++i) {
        const std::string& role = i < names.argumentRoles.size() ? names.argumentRoles[i] : "";
        if (role == "OUTPUT") {
            words.push_back(restPath);
        } else if (role != "seek" && role != "frames" && role != "preview" && role != "preview-frame") {
            words.push_back(names.arguments[i]);
        }
    }
    const std::string notWritten =
        outputName + " was not written" + (names.preview.empty() ? "" : ", nor " + names.preview);
    const auto keptReport = [&](const std::string& path, const std::string& why) {
        InterruptReport report =
            countedFrames(clearLine + programName + ": interrupted after ",
                          "; they were kept in " + path + why + " (" + notWritten + ")\n" + programName +
                              ": the rest: " + programName + " --seek ",
                          Number::AfterWritten, names.seek);
        if (names.frames >= 0) {
            report.push_back({" --frames ", Number::LeftAfterWritten, names.frames});
        }
        if (!names.preview.empty()) {
            // Said only while the preview's frame is among those still to write.
            ReportPiece preview{" --preview " + shellWord(names.preview) + " --preview-frame " +
                                std::to_string(names.previewFrame)};
            preview.shownBelow = names.previewFrame - names.seek + 1;
            report.push_back(preview);
        }
        report.push_back({joinedWords(words) + "\n" + programName +
                          ": then join the two, the second one's header dropped: { cat " + shellWord(path) +
                          "; tail -n +2 " + shellWord(restPath) + "; } >" + shellWord(names.output) + "\n"});
        return report;
    };
    partial.kept = keptReport(keptPath, "");
    partial.keptHidden = keptReport(hiddenPath, ", as " + keptPath + " could not be made");
    partial.nothingKept = {
        {clearLine + programName +
         ": interrupted before a whole frame was written; nothing was kept: " + notWritten + "\n"}};
    keepPartialFile(partial);
    keeping = true;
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
    setInterruptReport(replaces, true);
    video.emplace(names.output);
    if (video->replacesFile() != replaces) {
        setInterruptReport(video->replacesFile(), true);
    }
    fileSink = std::make_unique<FdSink>(video->descriptor());
    // An interruption reports the frames that reached the output, not those waiting behind.
    sink = std::make_unique<WriteBehindSink>(*fileSink, writeBehindFrames * (format.frameBytes() + 1024),
                                             reportFramesWritten);
    writer = std::make_unique<Y4mWriter>(*sink);
    // Armed before the header can reach the file, so that the report never depends on which came first.
    if (names.keepPartial && video->replacesFile()) {
        keepPartialOnInterruption();
    }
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
    // Every frame is out: from here on the file is put in place, or removed, never kept in part.
    if (keeping) {
        forgetPartialFile();
        keeping = false;
    }
    // Once the video is in place, an interruption costs only the preview.
    const std::string written = clearLine + programName + ": interrupted; " + outputName + " was written" +
                                (names.preview.empty() ? "" : ", but not " + names.preview) + "\n";
    try {
        const OutputCommit putting;
        video->commit();
        Cli::setInterruptReport(written);
    } catch (const IoError& error) {
        throw ToolError(exitFailure, error.what());
    }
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
                            names.preview + " were written\n");
    return "";
}

}  // namespace Quillix::Cli
