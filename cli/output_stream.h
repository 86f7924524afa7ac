#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "io/background_io.h"
#include "io/byte_io.h"
#include "io/output_file.h"
#include "io/preview.h"
#include "io/y4m.h"

namespace Quillix::Cli {

// The files a run writes: the video (a named file is written beside its final name and put in place by
// commit), and the --preview picture. What an interruption would leave is said at each state of the run:
// before the video exists, while it is written, once it is in place. Every error names its file.
class OutputStream {
public:
    struct Request {
        std::string input;
        std::string output;
        std::string preview;
        // Whether the progress line is shown, so that a report first clears it.
        bool progress = false;
        // Files the run made before this one and keeps whatever happens ("a and b were written"), for
        // the interruption reports.
        std::string alreadyWritten;
        // The run's first frame, for the --seek that goes on after an interruption.
        int64_t seek = 0;
        // --keep-partial, and whether a report without it says that it exists (not in the demo).
        bool keepPartial = false;
        bool offerKeepPartial = false;
        // What the command that goes on after a kept part is made of: the command line's words (the
        // chosen settings' first) and their roles (see Options::keptArgumentRoles), the --frames given
        // (-1: none) and the frame that --preview shows.
        std::vector<std::string> arguments;
        std::vector<std::string> argumentRoles;
        int64_t frames = -1;
        int64_t previewFrame = 0;
    };
    // Checks the preview's path and makes its temporary file: nothing of the video yet. Throws ToolError.
    explicit OutputStream(const Request& request);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // The settings chosen from the noise, as words that come before the command line's own in the command
    // that goes on after a kept part.
    void setChosenArguments(const std::vector<std::string>& words);
    // Creates the video's file and writes the header; writing goes on behind on a thread of its own.
    void open(const Y4mFormat& format);
    // Whether committing puts a new file in place of the named one (not a device, pipe or "-").
    bool replacesFile() const { return video && video->replacesFile(); }
    // Whether that file existed when the run began: a run that writes no frame leaves it as it was.
    bool replacesExistingFile() const { return replacesFile() && existed; }
    const std::string& name() const { return outputName; }
    bool wantsPreview() const { return preview != nullptr || previewFile.has_value(); }

    void writeFrame(const Y4mFrame& frame, int64_t framesWritten);
    // Keeps source and denoised frame for the preview.
    void capturePreview(const Y4mFrame& source, const Y4mFrame& denoised);

    // Writes out what is left and puts the video in place; then the preview, whose failure is returned
    // (the video stays written). notCaptured: why the preview has no frame.
    std::string commit(const std::string& notCaptured);

private:
    // writing: the video's file exists and takes frames.
    void setInterruptReport(bool replaces, bool writing);
    // With --keep-partial, arms the handler to keep the frames written so far (a named OUTPUT only).
    void keepPartialOnInterruption();

    Request names;
    bool existed = false;
    std::string outputName;
    std::string clearLine;
    std::optional<OutputFile> previewFile;
    std::unique_ptr<Preview> preview;
    std::optional<OutputFile> video;
    std::unique_ptr<FdSink> fileSink;
    std::unique_ptr<WriteBehindSink> sink;
    std::unique_ptr<Y4mWriter> writer;
    // The handler is armed to keep the file in part.
    bool keeping = false;
};

}  // namespace Quillix::Cli
