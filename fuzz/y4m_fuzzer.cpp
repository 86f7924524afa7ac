// Arbitrary bytes as a Y4M stream: header, FRAME lines and planes through the reader, the streaming
// clip and the RGB conversion (deep streams through their 8-bit view); whatever is read must survive a write
// and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/byte_io.h"
#include "io/preview.h"
#include "io/streaming_clip.h"
#include "io/y4m.h"

using namespace Quillix::Cli;

namespace {

// Small frames keep every input fast; larger ones take the "not enough memory" path.
constexpr int64_t pixelLimit = 1 << 16;
constexpr int maxFrames = 32;

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

void roundTrip(const uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    Y4mReader reader(source, pixelLimit);
    const Y4mFormat& format = reader.readHeader();
    Y4mFrame frame(format);
    MemorySink sink;
    Y4mWriter writer(sink);
    writer.writeHeader(format);
    std::vector<std::vector<uint8_t>> frames;
    while (static_cast<int>(frames.size()) < maxFrames &&
           reader.readFrame(frame) == Y4mReader::Status::Frame) {
        writer.writeFrame(frame);
        frames.emplace_back(frame.data(), frame.data() + frame.size());
        std::vector<uint8_t> rgb(static_cast<std::size_t>(format.width) * format.height * 3);
        if (format.bitDepth > 8) {
            // Deep frames are shown at 8 bits, whatever their samples hold.
            Y4mFormat eightBit = format;
            eightBit.bitDepth = 8;
            const Y4mFrame narrowed(eightBit);
            narrowToEightBits(frame, narrowed);
            convertToRgb(narrowed.file(), rgb.data(), format.width * 3);
        } else {
            convertToRgb(frame.file(), rgb.data(), format.width * 3);
        }
    }

    MemorySource again(sink.bytes.data(), sink.bytes.size());
    Y4mReader second(again, pixelLimit);
    const Y4mFormat& reread = second.readHeader();
    check(reread.fields == format.fields && reread.width == format.width && reread.height == format.height &&
          reread.colorspace == format.colorspace && reread.bitDepth == format.bitDepth);
    Y4mFrame back(reread);
    for (const std::vector<uint8_t>& expected : frames) {
        check(second.readFrame(back) == Y4mReader::Status::Frame);
        check(std::memcmp(back.data(), expected.data(), expected.size()) == 0);
    }
    check(second.readFrame(back) == Y4mReader::Status::End);
}

// The tool's schedule over a window of 3 frames: read through n + 1, then ask for n - 1 .. n + 1.
void stream(const uint8_t* data, std::size_t size) {
    MemorySource source(data, size);
    Y4mReader reader(source, pixelLimit);
    reader.readHeader();
    auto* clip = new StreamingClip(reader);
    const Filtering::Ref<Filtering::Clip> reference(clip);
    clip->allocateWindow(3);
    for (int n = 0; n < maxFrames; ++n) {
        clip->readThrough(n + 1);
        if (n >= clip->framesRead()) {
            break;
        }
        for (int k = n - 1; k <= n + 1; ++k) {
            if (clip->bitDepth > 8) {
                const Filtering::Frame16 frame = clip->getFrame16(k);
                check(frame.planes[0].data != nullptr && clip->getFrame(k).planes[0].data == nullptr);
            } else {
                const Filtering::Frame8 frame = clip->getFrame(k);
                check(frame.planes[0].data != nullptr);
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    try {
        roundTrip(data, size);
    } catch (const Y4mError&) {
    }
    try {
        stream(data, size);
    } catch (const Y4mError&) {
    }
    return 0;
}
