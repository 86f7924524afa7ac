/*
 * Lays the planes of a frame over one block of memory and keeps two sets of views on it: the
 * stored planes, rounded up, and the framework's truncated ones. Both sets share samples, so what
 * a filter writes through the framework view is already in the bytes that go to the file. Such a
 * filter never reaches the rounded-up edge, which copyMargins fills from the source frame.
 */
#include "pipeline/video_frame.h"

#include <cstring>

namespace Quillix::Pipeline {
namespace {

// Views of each plane at the stored sizes and at the framework's truncated sizes, laid one after another
// from base.
template <typename Sample>
void layPlanes(const VideoFormat& format, Sample* base, Filtering::Frame<Sample>& file,
               Filtering::Frame<Sample>& truncated) {
    Filtering::Plane<Sample> filePlanes[3];
    Filtering::Plane<Sample> truncatedPlanes[3];
    Sample* cursor = base;
    for (int i = 0; i < format.planeCount(); ++i) {
        const int32_t w = format.filePlaneWidth(i);
        const int32_t h = format.filePlaneHeight(i);
        filePlanes[i] = Filtering::Plane<Sample>(cursor, w, w, h);
        // The truncated view keeps the stored width w as its row stride, so both views agree on
        // where a row starts. A 4:2:0 chroma plane of a 5 wide picture is stored 3 wide and seen 2
        // wide, still with 3 samples from row to row.
        truncatedPlanes[i] =
            Filtering::Plane<Sample>(cursor, w, Filtering::planeWidth(format.colorspace, i, format.width),
                                     Filtering::planeHeight(format.colorspace, i, format.height));
        cursor += static_cast<std::size_t>(w) * static_cast<std::size_t>(h);
    }
    file = Filtering::Frame<Sample>(format.colorspace, filePlanes);
    truncated = Filtering::Frame<Sample>(format.colorspace, truncatedPlanes);
}

template <typename Sample>
void copyMargins(const Filtering::Frame<Sample>& source, const Filtering::Frame<Sample>& output,
                 const Filtering::Frame<Sample>& inside) {
    for (int i = 0; i < source.planeCount(); ++i) {
        const Filtering::Plane<Sample>& from = source.planes[i];
        const Filtering::Plane<Sample>& to = output.planes[i];
        const Filtering::Plane<Sample>& inner = inside.planes[i];
        for (int32_t y = 0; y < from.height; ++y) {
            // Rows the inner view has are copied from its right edge on; rows below it are copied
            // whole, from column 0. Samples inside the inner view are left alone, as they hold the
            // filter's result.
            const int32_t x = y < inner.height ? inner.width : 0;
            if (x < from.width) {
                std::memcpy(to.row(y) + x, from.row(y) + x,
                            static_cast<std::size_t>(from.width - x) * sizeof(Sample));
            }
        }
    }
}

}  // namespace

int32_t VideoFormat::filePlaneWidth(int plane) const {
    const int32_t d = Filtering::widthDivisor(colorspace, plane);
    // The sum is taken in 64 bits because a width near the int32_t maximum would overflow when d -
    // 1 is added. A plane the colorspace lacks, or a divisor of 0, gives 0.
    return plane < planeCount() && d > 0 ? static_cast<int32_t>((int64_t{width} + d - 1) / d) : 0;
}

int32_t VideoFormat::filePlaneHeight(int plane) const {
    const int32_t d = Filtering::heightDivisor(colorspace, plane);
    return plane < planeCount() && d > 0 ? static_cast<int32_t>((int64_t{height} + d - 1) / d) : 0;
}

std::size_t VideoFormat::frameBytes() const {
    std::size_t total = 0;
    for (int i = 0; i < planeCount(); ++i) {
        total += static_cast<std::size_t>(filePlaneWidth(i)) * static_cast<std::size_t>(filePlaneHeight(i));
    }
    return total * static_cast<std::size_t>(bytesPerSample());
}

VideoFrame::VideoFrame(const VideoFormat& format) : bytes(format.frameBytes()), depth(format.bitDepth) {
    // Rounded up to whole 16-bit units, so 7 bytes take 4 units. The samples start uninitialised
    // and must be written before they are read.
    storage = std::make_unique_for_overwrite<uint16_t[]>((bytes + 1) / 2);
    frameParameters.reserve(maxFrameTextLength);
    if (depth > 8) {
        layPlanes(format, storage.get(), filePlanes16, frameworkPlanes16);
    } else {
        layPlanes(format, data(), filePlanes, frameworkPlanes);
    }
}

void widenToSixteenBits(const VideoFrame& narrow, VideoFrame& wide) {
    const Filtering::Frame8& from = narrow.file();
    const Filtering::Frame16& to = wide.file16();
    // The loops follow the narrow frame's sizes, so wide must have the same geometry and a depth
    // above 8; otherwise its 16-bit views are empty.
    for (int p = 0; p < from.planeCount(); ++p) {
        for (int32_t y = 0; y < from[p].height; ++y) {
            const uint8_t* source = from[p].row(y);
            uint16_t* destination = to[p].row(y);
            for (int32_t x = 0; x < from[p].width; ++x) {
                // 255 becomes 65280, not 65535: a pure shift, which shifting back by 8 undoes
                // exactly.
                destination[x] = static_cast<uint16_t>(source[x] << 8);
            }
        }
    }
    wide.setParameters(narrow.parameters());
}

void copyMargins(const VideoFrame& source, const VideoFrame& output) {
    // The source's depth picks the views of both frames, so the two must share one format.
    if (source.bitDepth() > 8) {
        copyMargins(source.file16(), output.file16(), output.framework16());
    } else {
        copyMargins(source.file(), output.file(), output.framework());
    }
}

}  // namespace Quillix::Pipeline
