/*
 * Reads and writes YUV4MPEG2 video as a stream of bytes. readHeader collects the first line and
 * parseY4mHeader turns it into size, colorspace and depth, throwing Y4mError for what it refuses;
 * readFrame then takes one FRAME line and the samples behind it. nextByte and readBytes share one
 * buffer, so bytes buffered past the end of a line are still there as samples. Every read goes on
 * from the current position, so readHeader must run once before the first readFrame. The writer
 * repeats the header's fields and the frame's parameters as text.
 */
#include "io/y4m.h"

#include <bit>
#include <cstring>
#include <new>
#include <string_view>

// Samples of more than 8 bits are little-endian in the file and are used in place.
static_assert(std::endian::native == std::endian::little, "deep Y4M samples are read in place");

namespace Quillix::Cli {

using Filtering::Colorspace;
namespace {

// A field of the input in a message: quoted, with every byte that is not printable escaped, so that the
// input cannot move the cursor or clear the terminal.
std::string quoteText(std::string_view text) {
    // The 64 counts input bytes, not characters of the message: 64 unprintable bytes come out as
    // 256 characters.
    return quoteBytes(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 64);
}

constexpr std::string_view magic = "YUV4MPEG2";
constexpr std::string_view frameTag = "FRAME";
// Also the remainder from which readBytes goes past the buffer and reads straight into the frame.
constexpr std::size_t readBufferSize = 1 << 16;

struct ChromaName {
    std::string_view name;
    Colorspace colorspace;
};

// Compared as whole names and before deepChroma. The four 420 spellings share one colorspace;
// which of them it was survives in the fields text that writeHeader repeats.
constexpr ChromaName supportedChroma[] = {
    {"420jpeg", Colorspace::YV12}, {"420paldv", Colorspace::YV12}, {"420mpeg2", Colorspace::YV12},
    {"420", Colorspace::YV12},     {"422", Colorspace::YV16},      {"444", Colorspace::YV24},
    {"mono", Colorspace::Gray},
};

constexpr int32_t lowestDepth = 8;
constexpr int32_t highestDepth = 16;

// The forms of more than 8 bits: "420p10", "422p9", "444p16", "mono12" (and "p8"/"mono8" for 8 bits).
struct DeepChromaName {
    // What stands before the depth. "mono" takes no "p", so "mono12" leaves "12" just as "420p12"
    // does.
    std::string_view prefix;
    Colorspace colorspace;
};
constexpr DeepChromaName deepChroma[] = {
    {"420p", Colorspace::YV12},
    {"422p", Colorspace::YV16},
    {"444p", Colorspace::YV24},
    {"mono", Colorspace::Gray},
};

// Empty text is no number, so that a bare "W" or "H" is refused by parseDimension.
bool allDigits(std::string_view text) {
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
    }
    return true;
}

// A W or H value: a positive decimal number that fits in 32 bits.
int32_t parseDimension(std::string_view token, const char* what) {
    const std::string_view digits = token.substr(1);
    int64_t value = 0;
    // Ten digits are enough for INT32_MAX and keep the sum below far from overflowing 64 bits.
    // Longer text is refused even when it is only padded with zeros.
    bool valid = allDigits(digits) && digits.size() <= 10;
    if (valid) {
        for (char c : digits) {
            value = value * 10 + (c - '0');
        }
        // Ten digits can still be too many: 2147483648 gets this far and is refused here, as is 0.
        valid = value > 0 && value <= INT32_MAX;
    }
    if (!valid) {
        throw Y4mError(std::string("bad ") + what + " " + quoteText(token) +
                       " in the YUV4MPEG2 header: a positive whole number is needed");
    }
    return static_cast<int32_t>(value);
}

// The depth written as one or two digits after a known prefix; -1 for anything else.
int32_t depthOf(std::string_view digits) {
    // Two digits hold every supported depth; "08" gives 8, while "010" gives -1. The range itself
    // is checked by the caller.
    if (!allDigits(digits) || digits.size() > 2) {
        return -1;
    }
    int32_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
    }
    return value;
}

// Why a C value is refused, in words.
std::string describeUnsupportedChroma(std::string_view value) {
    // Looks for a known base followed by a depth: "422p32" leaves "p32", then "32", and is
    // reported as 32-bit samples. "444alpha" leaves "alpha", which is no number, and so reaches
    // its own message below.
    for (std::string_view base : {"420", "422", "444", "mono"}) {
        if (value.size() > base.size() && value.substr(0, base.size()) == base) {
            std::string_view rest = value.substr(base.size());
            if (!rest.empty() && rest.front() == 'p') {
                rest.remove_prefix(1);
            }
            if (allDigits(rest)) {
                // A depth of zero is no kind of sample: say what was found plainly.
                const bool none = rest.find_first_not_of('0') == std::string_view::npos;
                return (none ? std::string("samples of 0 bits") : std::string(rest) + "-bit samples") +
                       ": 8 to 16 bits are supported";
            }
        }
    }
    if (value == "411") {
        return "4:1:1 chroma is not supported";
    }
    if (value == "444alpha") {
        return "an alpha plane is not supported";
    }
    return "unknown colour format";
}

}  // namespace

const char* supportedChromaList() {
    return "C420jpeg, C420paldv, C420mpeg2, C420, C422, C444 and Cmono (8-bit); C420p9 to C420p16, C422p9 to "
           "C422p16, C444p9 to C444p16 and Cmono9 to Cmono16 (16-bit little-endian samples)";
}

// Names the chroma subsampling alone, so colorspaces that differ only in how they are laid out
// share a label.
const char* colorspaceLabel(Colorspace c) {
    switch (c) {
        case Colorspace::Gray:
            return "mono";
        case Colorspace::YV12:
        case Colorspace::I420:
            return "4:2:0";
        case Colorspace::YUY2:
        case Colorspace::YV16:
            return "4:2:2";
        case Colorspace::YV24:
        case Colorspace::Planar444:
            return "4:4:4";
        default:
            return "none";
    }
}

std::string quoteBytes(const uint8_t* data, std::size_t size, std::size_t limit) {
    static const char hex[] = "0123456789abcdef";
    std::string text = "\"";
    for (std::size_t i = 0; i < size && i < limit; ++i) {
        const uint8_t c = data[i];
        // Escaping the backslash too keeps a literal \x in the input distinct from an escaped
        // byte.
        if (c == '"' || c == '\\') {
            text += '\\';
            text += static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f) {
            text += static_cast<char>(c);
        } else {
            text += "\\x";
            text += hex[c >> 4];
            text += hex[c & 15];
        }
    }
    // The dots stand outside the closing quote, so they cannot be taken for bytes of the input.
    text += size > limit ? "\"..." : "\"";
    return text;
}

Y4mFormat parseY4mHeader(const std::string& line, int64_t maxPixels) {
    const std::string_view text(line);
    if (text.substr(0, magic.size()) != magic) {
        throw Y4mError("not a YUV4MPEG2 stream: it starts with " +
                       quoteBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size()) +
                       " (other video goes through ffmpeg: ffmpeg -i VIDEO -f yuv4mpegpipe - | qx_denoise "
                       "--auto - OUTPUT)");
    }
    std::string_view rest = text.substr(magic.size());
    // The magic must end at a space or at the end of the line, so "YUV4MPEG25" is refused. The
    // magic alone passes here and fails below for want of a width.
    if (!rest.empty() && rest.front() != ' ') {
        throw Y4mError("not a YUV4MPEG2 stream: the header starts with " +
                       quoteBytes(reinterpret_cast<const uint8_t*>(line.data()), line.size()));
    }
    Y4mFormat format;
    // Keeps the leading space, which lets writeHeader append the fields directly to the magic.
    format.fields = std::string(rest);
    // Stands when the header has no C field. When a field is repeated, the last one counts.
    std::string_view chroma = "420jpeg";
    bool haveWidth = false;
    bool haveHeight = false;
    while (!rest.empty()) {
        const std::size_t space = rest.find(' ');
        const std::string_view token = rest.substr(0, space);
        rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
        // Two spaces in a row give an empty token; front() must not be called on it.
        if (token.empty()) {
            continue;
        }
        switch (token.front()) {
            case 'W':
                format.width = parseDimension(token, "width");
                haveWidth = true;
                break;
            case 'H':
                format.height = parseDimension(token, "height");
                haveHeight = true;
                break;
            case 'C':
                chroma = token.substr(1);
                break;
            default:  // F, I, A, X and unknown fields are carried through unread
                break;
        }
    }
    if (!haveWidth || !haveHeight) {
        throw Y4mError(std::string("the YUV4MPEG2 header has no ") +
                       (haveWidth ? "height (H field)" : "width (W field)"));
    }
    for (const ChromaName& entry : supportedChroma) {
        if (chroma == entry.name) {
            format.colorspace = entry.colorspace;
        }
    }
    // Tried only while no whole name has matched, so "420paldv" is never taken for "420p" with a
    // depth. "420p10" leaves "10" and sets a depth of 10; "420p17" is out of range, leaves the
    // colorspace at None and ends in the error below.
    for (const DeepChromaName& entry : deepChroma) {
        if (format.colorspace == Colorspace::None && chroma.size() > entry.prefix.size() &&
            chroma.substr(0, entry.prefix.size()) == entry.prefix) {
            const int32_t depth = depthOf(chroma.substr(entry.prefix.size()));
            if (depth >= lowestDepth && depth <= highestDepth) {
                format.colorspace = entry.colorspace;
                format.bitDepth = depth;
            }
        }
    }
    if (format.colorspace == Colorspace::None) {
        throw Y4mError("unsupported colour format " + quoteText("C" + std::string(chroma)) + " (" +
                       describeUnsupportedChroma(chroma) + "); supported: " + supportedChromaList());
    }
    // Widened before multiplying: 65536x65536 would overflow 32 bits, while the largest two
    // dimensions still fit in 64.
    const int64_t pixels = int64_t{format.width} * format.height;
    if (pixels > maxPixels) {
        throw Y4mError("frames of " + std::to_string(format.width) + "x" + std::to_string(format.height) +
                       " would not fit in memory (not enough memory; at most " + std::to_string(maxPixels) +
                       " pixels per frame)");
    }
    return format;
}

Y4mReader::Y4mReader(ByteSource& source, int64_t maxPixels)
    : input(source), pixelLimit(maxPixels), buffer(readBufferSize) {}

int Y4mReader::nextByte() {
    if (bufferStart == bufferEnd) {
        bufferStart = 0;
        bufferEnd = input.readSome(buffer.data(), buffer.size());
        // Start and end are both 0 now, so a later call finds the buffer empty and asks the source
        // again.
        if (bufferEnd == 0) {
            return -1;
        }
    }
    return buffer[bufferStart++];
}

// Returns less than size only when the source ends. With 500 bytes buffered and 100000 wanted, the
// 500 are copied first; the 99500 left exceed the buffer and are read directly. Should that read
// give 60000, the last 39500 go through the buffer.
std::size_t Y4mReader::readBytes(uint8_t* destination, std::size_t size) {
    std::size_t done = 0;
    while (done < size) {
        if (bufferStart == bufferEnd) {
            // Large remainders go straight into the frame; small ones refill the buffer first.
            if (size - done >= buffer.size()) {
                // Reading past the buffer keeps the bytes in order only because the buffer is
                // empty here.
                const std::size_t got = input.readSome(destination + done, size - done);
                if (got == 0) {
                    break;
                }
                done += got;
                continue;
            }
            bufferStart = 0;
            bufferEnd = input.readSome(buffer.data(), buffer.size());
            if (bufferEnd == 0) {
                break;
            }
        }
        const std::size_t buffered = bufferEnd - bufferStart;
        // Bytes beyond this frame stay buffered for the next FRAME line.
        const std::size_t count = buffered < size - done ? buffered : size - done;
        std::memcpy(destination + done, buffer.data() + bufferStart, count);
        bufferStart += count;
        done += count;
    }
    return done;
}

const Y4mFormat& Y4mReader::readHeader() {
    std::string line;
    for (;;) {
        const int c = nextByte();
        if (c < 0) {
            if (line.empty()) {
                throw Y4mError("the input is empty, not a YUV4MPEG2 stream");
            }
            // Only a line with the whole magic is called a cut header; an input that ends after
            // "YUV4" is reported as another kind of stream.
            if (line.compare(0, magic.size(), magic) == 0) {
                throw Y4mError("the YUV4MPEG2 header is cut short (no end of line)");
            }
            break;  // parseY4mHeader names what was found instead
        }
        if (c == '\n') {
            break;
        }
        line += static_cast<char>(c);
        // Refuse other streams early instead of collecting a long first "line".
        if (line.size() <= magic.size() && line.back() != magic[line.size() - 1]) {
            // A few more bytes so that the message shows what the stream is.
            for (int more = nextByte(); more >= 0 && more != '\n' && line.size() < 16; more = nextByte()) {
                line += static_cast<char>(more);
            }
            // The line does not begin with the magic, so parseY4mHeader throws and shows the bytes
            // collected.
            break;
        }
        // The newline is never added to line, so a header may have at most maxLineLength - 1 bytes
        // before it.
        if (line.size() >= maxLineLength) {
            throw Y4mError("the YUV4MPEG2 header is longer than " + std::to_string(maxLineLength) + " bytes");
        }
    }
    streamFormat = parseY4mHeader(line, pixelLimit);
    return streamFormat;
}

// The input may end cleanly only before the first byte of a FRAME line; anywhere later the frame
// is Truncated, with cutBytes telling how much of it came and cutExpected how much was due. The
// frame must already have its size, which decides how many samples are read.
Y4mReader::Status Y4mReader::readFrame(Y4mFrame& frame) {
    char line[maxLineLength];
    std::size_t length = 0;
    cutExpected = frame.size();
    for (;;) {
        const int c = nextByte();
        if (c < 0) {
            if (length == 0) {
                return Status::End;
            }
            cutBytes = length;
            // The 1 is the newline still to come: after "FRAME" alone, cutBytes is 5 and
            // cutExpected is the sample bytes plus 6.
            cutExpected += length + 1;
            return Status::Truncated;
        }
        line[length++] = static_cast<char>(c);
        // Checking the newest byte is enough, since an earlier mismatch has already thrown. The
        // length test comes first to keep the index inside the tag.
        const bool tagSoFar = length > frameTag.size() || line[length - 1] == frameTag[length - 1];
        // Only the sixth byte is tested here: "FRAMES" is refused, while "FRAME" followed by a
        // space or a newline goes on.
        const bool afterTag = length != frameTag.size() + 1 || c == ' ' || c == '\n';
        // The limit counts the newline: a line of exactly maxLineLength bytes ends here.
        if (tagSoFar && afterTag && length == maxLineLength && c != '\n') {
            throw Y4mError("the FRAME line of frame " + std::to_string(completeFrames) + " is longer than " +
                           std::to_string(maxLineLength) + " bytes");
        }
        if (!tagSoFar || !afterTag) {
            throw Y4mError("frame " + std::to_string(completeFrames) +
                           " does not start with a FRAME line (found " +
                           quoteBytes(reinterpret_cast<const uint8_t*>(line), length) + ")");
        }
        if (c == '\n') {
            break;
        }
    }
    cutExpected += length;
    // A newline inside the tag has thrown above, so length is at least 6 and the subtraction
    // cannot wrap. "FRAME Ip" and its newline make 9 bytes and leave " Ip", with the space that
    // writeFrame needs.
    frame.setParameters(std::string_view(line + frameTag.size(), length - frameTag.size() - 1));
    const std::size_t got = readBytes(frame.data(), frame.size());
    if (got < frame.size()) {
        // Counts the line as well: 1000 sample bytes after a plain FRAME line give 1006.
        cutBytes = length + got;
        return Status::Truncated;
    }
    // Counts whole frames only, which makes it the zero-based number of the frame that an error
    // message names.
    ++completeFrames;
    return Status::Frame;
}

void Y4mWriter::writeHeader(const Y4mFormat& format) {
    std::string line(magic);
    // Width, height and colorspace are not consulted: a format changed after parsing is still
    // written with its old fields.
    line += format.fields;
    line += '\n';
    output.write(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

void Y4mWriter::writeFrame(const Y4mFrame& frame) {
    // The parameters bring their own leading space, so none is added here.
    frameLine.assign(frameTag);
    frameLine += frame.parameters();
    frameLine += '\n';
    output.write(reinterpret_cast<const uint8_t*>(frameLine.data()), frameLine.size());
    output.write(frame.data(), frame.size());
}

}  // namespace Quillix::Cli
