#pragma once

#include <cstdint>
#include <string>

#include "framework/ref.h"
#include "io/background_io.h"
#include "io/byte_io.h"
#include "io/noise_probe.h"
#include "io/streaming_clip.h"
#include "io/y4m.h"

namespace Quillix::Cli {

// The file a run reads: "-" for standard input. Throws ToolError when it cannot be opened.
class InputFile {
public:
    explicit InputFile(const std::string& path);
    ~InputFile();
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;

    // Size in bytes of a regular file, else -1.
    int64_t regularFileSize() const;

    int fd = -1;
    std::string name;

private:
    bool owned = false;
};

// Frames that a regular input of this size can hold at most: every FRAME line is at least "FRAME\n".
int64_t framesAtMost(int64_t size, const Y4mFormat& format);

// A run's input: the file, read ahead on a thread of its own, its first bytes recorded for a replay when
// the noise is measured, then the Y4M stream as a frame window. Every error names the file.
class InputStream {
public:
    explicit InputStream(const std::string& path);

    const std::string& name() const { return file.name; }
    // The bytes before the header is read: the noise probe reads them and rewinds.
    ReplaySource& replay() { return source; }
    const Y4mFormat& readHeader();
    const Y4mFormat& format() const { return reader.format(); }
    // The frame window over the stream (made once the header is read).
    const Filtering::Ref<Pipeline::FrameWindow>& window();
    // Starts reading ahead of the parser, once the header is known.
    void startReadingAhead();
    const StreamingClip& clip() const { return *streaming; }

    // The frames a --preview-frame may name, or -1 when unknown: at most this many (exactly when every
    // FRAME line is bare).
    int64_t regularFileSize() const { return file.regularFileSize(); }
    // Frames that will be written from --seek for --frames (-1: unknown), for the progress line.
    int64_t framesToWrite(int64_t seek, int64_t frames) const;
    // Whether the input ended before the size it had at the start: it shrank while it was read.
    bool shrank() const;
    int64_t framesAtStart() const { return framesAtMost(bytesAtStart, format()); }
    std::string shrinkText() const;
    // The cut frame's report: "frame N is cut short (B of E bytes)".
    std::string cutText() const;

private:
    InputFile file;
    int64_t bytesAtStart = -1;
    FdSource bytes;
    ReadAheadSource ahead;
    ReplaySource source;
    Y4mReader reader;
    StreamingClip* streaming = nullptr;
    Filtering::Ref<Pipeline::FrameWindow> frames;
};

}  // namespace Quillix::Cli
