/*
 * Builds a run's input as a chain: descriptor, byte source, read-ahead, replay source and Y4M
 * parser, each drawing on the one before. readHeader has to come first, because the read-ahead
 * size and the frame estimates need its format, and window has to be called before the clip or the
 * error texts are used. File sizes serve to estimate frame counts and to notice an input that
 * shrank.
 */
#include "cli/input_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "cli/tool_error.h"
#include "io/output_file.h"

namespace Quillix::Cli {
namespace {

// The input is read this far ahead of the parser, on a thread of its own; the ring is allocated once.
constexpr std::size_t readAheadFrames = 2;

int64_t headerBytes(const Y4mFormat& format) {
    return 10 + static_cast<int64_t>(format.fields.size());
}

// The six bytes are "FRAME\n"; parameters on that line would make a real frame longer, so counts
// based on this are upper limits.
int64_t bareFrameBytes(const Y4mFormat& format) {
    return 6 + static_cast<int64_t>(format.frameBytes());
}

}  // namespace

InputFile::InputFile(const std::string& path) : name(displayName(path, true)) {
    if (path == "-") {
        fd = STDIN_FILENO;
        return;
    }
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw ToolError(exitFailure, "cannot open " + path + ": " + std::strerror(errno));
    }
    owned = true;
    struct stat info {};
    if (::fstat(fd, &info) == 0 && S_ISDIR(info.st_mode)) {
        throw ToolError(exitFailure, "cannot read " + path + ": it is a folder");
    }
}

InputFile::~InputFile() {
    if (owned) {
        ::close(fd);
    }
}

int64_t InputFile::regularFileSize() const {
    struct stat info {};
    return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : -1;
}

// A size of -1, or one no larger than the header, gives 0. The division drops a partial frame: 240
// bytes after the header at 106 per frame give 2.
int64_t framesAtMost(int64_t size, const Y4mFormat& format) {
    return size > headerBytes(format) ? (size - headerBytes(format)) / bareFrameBytes(format) : 0;
}

InputStream::InputStream(const std::string& path)
    : file(path), bytes(file.fd), ahead(bytes, file.fd), source(ahead), reader(source) {
    // What a regular input holds at the start, from where it is read (standard input may be part read).
    const int64_t sizeAtStart = file.regularFileSize();
    // A pipe cannot seek, so it ends up with -1, meaning unknown. A 1000-byte file already read to
    // offset 200 counts as 800.
    const off_t startOffset = ::lseek(file.fd, 0, SEEK_CUR);
    bytesAtStart = sizeAtStart >= 0 && startOffset >= 0 ? sizeAtStart - startOffset : -1;
}

const Y4mFormat& InputStream::readHeader() {
    return namingErrors(name(), [&]() -> const Y4mFormat& { return reader.readHeader(); });
}

const Filtering::Ref<Pipeline::FrameWindow>& InputStream::window() {
    // Later calls return the same window. streaming is a plain pointer to the object that frames
    // holds, kept for the calls that need the clip itself.
    if (!frames) {
        streaming = new StreamingClip(reader);
        frames = Filtering::Ref<Pipeline::FrameWindow>(streaming);
    }
    return frames;
}

void InputStream::startReadingAhead() {
    ahead.start(readAheadFrames * (format().frameBytes() + 1024));
}

int64_t InputStream::framesToWrite(int64_t seek, int64_t frames) const {
    int64_t total = -1;
    const int64_t size = file.regularFileSize();
    // Pipes and empty files leave the total unknown unless frames sets it. With 100 frames in the
    // file, a seek of 90 and a limit of 20 give 10; a seek of 120 gives 0.
    if (size > 0) {
        const int64_t count = framesAtMost(size, format());
        total = count > seek ? count - seek : 0;
    }
    if (frames >= 0 && (total < 0 || frames < total)) {
        total = frames;
    }
    return total;
}

bool InputStream::shrank() const {
    // Before the stream ends, having read fewer bytes is normal, so only an ended one is judged.
    return streaming != nullptr && streaming->ended() && bytesAtStart >= 0 &&
           bytes.bytesRead() < static_cast<uint64_t>(bytesAtStart);
}

std::string InputStream::shrinkText() const {
    return "the input shrank while it was read: at the start it held " + std::to_string(framesAtStart()) +
           " frames, but it ended after " + std::to_string(streaming->framesRead());
}

std::string InputStream::cutText() const {
    return "frame " + std::to_string(streaming->framesRead()) + " is cut short (" +
           std::to_string(reader.truncatedBytes()) + " of " + std::to_string(reader.expectedBytes()) +
           " bytes)";
}

}  // namespace Quillix::Cli
