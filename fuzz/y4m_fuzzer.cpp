// Arbitrary bytes as a Y4M stream: header, FRAME lines and planes through the reader, the streaming
// clip and the RGB conversion (deep streams through their 8-bit view); whatever is read must survive a write
// and a second read unchanged. The stream also takes the tool's way in and out: the noise probe on a
// recording source, replayed, read ahead on a thread and written behind on another through small rings,
// which must give the bytes of a direct copy.
#include <fcntl.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "io/background_io.h"
#include "io/byte_io.h"
#include "io/noise_probe.h"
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

// The frames of a stream read directly, and how the reading ended: Frame (the limit), End, Truncated,
// or a Y4mError.
struct Copy {
    std::vector<uint8_t> written;
    int frames = 0;
    bool refused = false;
    Y4mReader::Status last = Y4mReader::Status::End;
};

template <typename ReadHeader>
Copy copyStream(ByteSource& source, ByteSink& sink, ReadHeader&& afterHeader,
                void (*marked)(ByteSink&, int)) {
    Copy copy;
    try {
        Y4mReader reader(source, pixelLimit);
        const Y4mFormat& format = reader.readHeader();
        afterHeader(format);
        Y4mWriter writer(sink);
        writer.writeHeader(format);
        Y4mFrame frame(format);
        while (copy.frames < maxFrames) {
            copy.last = reader.readFrame(frame);
            if (copy.last != Y4mReader::Status::Frame) {
                break;
            }
            writer.writeFrame(frame);
            ++copy.frames;
            marked(sink, copy.frames);
        }
    } catch (const Y4mError&) {
        copy.refused = true;
    }
    return copy;
}

int64_t lastDelivered = 0;
uint64_t lastDeliveredBytes = 0;

void background(const uint8_t* data, std::size_t size) {
    MemorySource direct(data, size);
    MemorySink expected;
    const Copy plain = copyStream(
        direct, expected, [](const Y4mFormat&) {}, [](ByteSink&, int) {});
    if (plain.refused && expected.bytes.empty()) {
        return;  // no readable header: the probe below would read it without the pixel limit
    }

    // /dev/null is always ready, so the reading thread's poll never waits.
    static const int alwaysReady = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    MemorySource raw(data, size);
    ReadAheadSource ahead(raw, alwaysReady);
    ReplaySource replay(ahead);
    replay.startRecording();
    ProbeLimits limits;
    limits.maximumFrames = 3;
    limits.minimumFrames = 1;
    limits.budgetBytes = std::size_t{1} << 20;
    limits.frameStep = 1 + static_cast<int64_t>(size % 2);
    std::size_t probeFrameBytes = 0;
    try {
        const NoiseProbe probe = probeNoise(replay, limits);
        probeFrameBytes = probe.format.frameBytes();
        check(probe.framesRead <= plain.frames + 1 && probe.framesUsed <= probe.framesRead);
        for (int p = 0; p < probe.format.planeCount(); ++p) {
            check(probe.sigma[p] >= 0.0);
        }
    } catch (const Y4mError&) {
        // A malformed FRAME line among the first frames; the replay still holds what was read.
    }
    replay.rewind();

    // A quarter of the inputs take rings of a few bytes to a few hundred, so that frames wrap around
    // them; the others the tool's two frames, which take far fewer hand-overs between the threads.
    const bool smallRings = size % 4 == 0;
    const std::size_t toolRing = 2 * (probeFrameBytes + 1024);
    const std::size_t readRing = smallRings ? 1 + size % 301 : toolRing;
    const std::size_t writeRing = smallRings ? 1 + (size / 3) % 257 : toolRing;
    MemorySink out;
    lastDelivered = 0;
    lastDeliveredBytes = 0;
    Copy threaded;
    {
        WriteBehindSink behind(out, writeRing, [](int64_t label, uint64_t bytes) {
            check(label == lastDelivered + 1 && bytes > lastDeliveredBytes);
            lastDelivered = label;
            lastDeliveredBytes = bytes;
        });
        threaded = copyStream(
            replay, behind, [&](const Y4mFormat&) { ahead.start(readRing); },
            [](ByteSink& sink, int frames) { static_cast<WriteBehindSink&>(sink).mark(frames); });
        behind.finish();
    }
    check(threaded.refused == plain.refused && threaded.frames == plain.frames &&
          threaded.last == plain.last);
    check(out.bytes == expected.bytes);
    check(lastDelivered == plain.frames);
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
    background(data, size);
    return 0;
}
