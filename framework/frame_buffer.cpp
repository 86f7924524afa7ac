/*
 * Allocates one block of samples for a frame and carves it into planes, and compares two frames
 * sample by sample. The constructor works out pitches with alignUp and byte counts with
 * checkedProduct, sizes storage once, then builds the view whose plane pointers lead into it.
 * Dimensions below zero count as zero, and a size that overflows ends in std::bad_alloc.
 */
#include "framework/frame_buffer.h"

#include <cstring>
#include <new>

namespace Filtering {
namespace {

int32_t alignUp(int32_t value, int32_t alignment) {
    if (alignment <= 1) {
        return value;
    }
    // The sum is taken in 64 bits because value + alignment - 1 can pass INT32_MAX; 13 aligned to
    // 8 gives 20 / 8 * 8 = 16.
    const int64_t aligned = (static_cast<int64_t>(value) + alignment - 1) / alignment * alignment;
    if (aligned > INT32_MAX) {
        throw std::bad_alloc();
    }
    return static_cast<int32_t>(aligned);
}

std::size_t checkedProduct(int64_t a, int64_t b) {
    // Testing a > 0 first keeps the division from dividing by zero, and dividing the limit avoids
    // forming a product that overflows.
    if (a < 0 || b < 0 || (a > 0 && b > static_cast<int64_t>(SIZE_MAX / 2) / a)) {
        throw std::bad_alloc();
    }
    return static_cast<std::size_t>(a * b);
}

}  // namespace

FrameBuffer::FrameBuffer(Colorspace c, int32_t width, int32_t height, int32_t rowAlignment)
    : frameWidth(width < 0 ? 0 : width), frameHeight(height < 0 ? 0 : height) {
    Plane8 planes[3];
    const int count = planeCount(c);
    if (c == Colorspace::YUY2) {
        const int64_t rowBytes = 2 * static_cast<int64_t>(frameWidth);
        if (rowBytes > INT32_MAX) {
            throw std::bad_alloc();
        }
        // With width 6 and alignment 1 the pitch is 12: plane 0 takes bytes 0-5, plane 1 bytes 6-8
        // and plane 2 bytes 9-11.
        const int32_t pitch = alignUp(static_cast<int32_t>(rowBytes), rowAlignment < 4 ? 4 : rowAlignment);
        storage.resize(checkedProduct(pitch, frameHeight));
        uint8_t* base = storage.data();
        planes[0] = Plane8(base, pitch, frameWidth, frameHeight);
        planes[1] = Plane8(base + pitch / 2, pitch, frameWidth / 2, frameHeight);
        planes[2] = Plane8(base + (pitch * 3) / 4, pitch, frameWidth / 2, frameHeight);
    } else {
        std::size_t offsets[3] = {};
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) {
            const int32_t w = planeWidth(c, i, frameWidth);
            const int32_t h = planeHeight(c, i, frameHeight);
            const int32_t pitch = alignUp(w, rowAlignment);
            // The data pointer stays null until storage has its final size and address.
            planes[i] = Plane8(nullptr, pitch, w, h);
            offsets[i] = total;
            const std::size_t size = checkedProduct(pitch, h);
            // total never exceeds SIZE_MAX / 2, so this subtraction cannot wrap.
            if (size > SIZE_MAX / 2 - total) {
                throw std::bad_alloc();
            }
            total += size;
        }
        storage.resize(total);
        for (int i = 0; i < count; ++i) {
            planes[i].data = storage.data() + offsets[i];
        }
    }
    view = Frame8(c, planes);
}

bool samplesEqual(const Frame8& a, const Frame8& b) {
    if (a.colorspace != b.colorspace) {
        return false;
    }
    for (int i = 0; i < planeCount(a.colorspace); ++i) {
        const Plane8& p = a.planes[i];
        const Plane8& q = b.planes[i];
        if (p.width != q.width || p.height != q.height) {
            return false;
        }
        // Rows are compared one by one because the two pitches may differ.
        for (int32_t y = 0; y < p.height; ++y) {
            if (p.width > 0 && std::memcmp(p.row(y), q.row(y), static_cast<std::size_t>(p.width)) != 0) {
                return false;
            }
        }
    }
    return true;
}

bool samplesEqual(const FrameBuffer& a, const FrameBuffer& b) {
    return samplesEqual(a.frame(), b.frame());
}

}  // namespace Filtering
