#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/colorspace.h"
#include "framework/frame.h"
#include "io/byte_io.h"
#include "pipeline/video_frame.h"

namespace Quillix::Cli {

// The input is not a YUV4MPEG2 stream we can read; the message says what was found and what is supported.
class Y4mError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Frames larger than this many luma samples are refused as not fitting in memory: the window, the
// denoiser's working frames and the sizes it computes stay far from the 32-bit limits.
inline constexpr int64_t defaultMaxPixels = int64_t{1} << 28;
// Longest header or FRAME line we accept, the newline included.
inline constexpr std::size_t maxLineLength = Pipeline::maxFrameTextLength;

// A stream's format: the video's geometry and depth, and the header's fields exactly as read.
struct Y4mFormat : Pipeline::VideoFormat {
    // Everything after "YUV4MPEG2" up to the newline.
    std::string fields;
};

// Parses a header line without its newline, starting with "YUV4MPEG2". Throws Y4mError.
Y4mFormat parseY4mHeader(const std::string& line, int64_t maxPixels = defaultMaxPixels);
// The supported C values, for messages and help.
const char* supportedChromaList();
// "4:2:0" and the like, for messages.
const char* colorspaceLabel(Filtering::Colorspace c);

// A frame as the stream stores it, its FRAME line's parameters with it.
using Y4mFrame = Pipeline::VideoFrame;

// Reads a Y4M stream: the header, then one frame at a time into a caller's Y4mFrame.
class Y4mReader {
public:
    enum class Status { Frame, End, Truncated };

    explicit Y4mReader(ByteSource& source, int64_t maxPixels = defaultMaxPixels);

    // Reads and parses the stream header. Throws Y4mError or IoError.
    const Y4mFormat& readHeader();
    const Y4mFormat& format() const { return streamFormat; }
    // Reads the next frame into frame (allocated for this format). End: the input ended cleanly before
    // the frame; Truncated: it ended inside the frame (truncatedBytes() says how much of it came).
    // Throws Y4mError for a frame that does not start with a FRAME line.
    Status readFrame(Y4mFrame& frame);
    int64_t framesRead() const { return completeFrames; }
    // Bytes of the cut frame that were present, its FRAME line included, and the size it should have had.
    std::size_t truncatedBytes() const { return cutBytes; }
    std::size_t expectedBytes() const { return cutExpected; }

private:
    int nextByte();
    std::size_t readBytes(uint8_t* destination, std::size_t size);

    ByteSource& input;
    int64_t pixelLimit;
    std::vector<uint8_t> buffer;
    std::size_t bufferStart = 0;
    std::size_t bufferEnd = 0;
    Y4mFormat streamFormat;
    int64_t completeFrames = 0;
    std::size_t cutBytes = 0;
    std::size_t cutExpected = 0;
};

// Writes a Y4M stream: the header with the input's fields repeated exactly, then each frame's FRAME line
// with its parameters and the planes.
class Y4mWriter {
public:
    explicit Y4mWriter(ByteSink& sink) : output(sink) { frameLine.reserve(maxLineLength + 8); }
    void writeHeader(const Y4mFormat& format);
    void writeFrame(const Y4mFrame& frame);

private:
    ByteSink& output;
    std::string frameLine;  // reused: writing a frame allocates nothing
};

// Shows up to a few bytes of unknown input in a message, escaping what is not printable.
std::string quoteBytes(const uint8_t* data, std::size_t size, std::size_t limit = 16);

}  // namespace Quillix::Cli
