/*
 * Decides from a stream header whether interlaced frames should be handled as two fields, and
 * gives each field as a view that copies no samples. A view starts on row 0 or 1 of the frame's
 * own memory and steps two rows at a time, so writing through it writes the frame. FieldClip
 * applies that view to the frames its source clip hands out, so a filter can treat one field as a
 * video of its own. The views own nothing and depend on the frame beneath them staying in place.
 */
#include "pipeline/fields.h"

#include <algorithm>
#include <cstring>

#include "framework/colorspace.h"

namespace Quillix::Pipeline {

using Filtering::Frame8;
using Filtering::Plane8;

// A field given twice takes its last value, as the header's W, H and C do.
Interlace interlaceOf(const std::string& headerFields) {
    Interlace interlace = Interlace::Progressive;
    std::size_t start = headerFields.find_first_not_of(' ');
    while (start != std::string::npos) {
        const std::size_t end = headerFields.find(' ', start);
        // The last field has no space after it; npos as the length then takes the rest of the
        // string. " W720 It Ip" yields "W720", "It" and "Ip", so Ip wins.
        const std::string field = headerFields.substr(start, end == std::string::npos ? end : end - start);
        // A lone "I" is skipped and leaves the value found so far, while a letter not listed
        // below, as in "Ix", sets Unknown.
        if (field.size() >= 2 && field[0] == 'I') {
            switch (field[1]) {
                case 'p':
                    interlace = Interlace::Progressive;
                    break;
                case 't':
                    interlace = Interlace::TopFirst;
                    break;
                case 'b':
                    interlace = Interlace::BottomFirst;
                    break;
                case 'm':
                    interlace = Interlace::Mixed;
                    break;
                default:
                    interlace = Interlace::Unknown;
                    break;
            }
        }
        start = end == std::string::npos ? end : headerFields.find_first_not_of(' ', end);
    }
    return interlace;
}

bool fieldsWanted(FieldMode mode, Interlace interlace, int32_t frameHeight) {
    // Under Automatic, Mixed and Unknown video stays whole. A frame of one row is refused even
    // with On, because its odd field would have 1 / 2 = 0 rows.
    return frameHeight >= 2 &&
           (mode == FieldMode::On || (mode == FieldMode::Automatic && (interlace == Interlace::TopFirst ||
                                                                       interlace == Interlace::BottomFirst)));
}

const char* interlaceLabel(Interlace interlace) {
    switch (interlace) {
        case Interlace::TopFirst:
            return "interlaced, top field first (It)";
        case Interlace::BottomFirst:
            return "interlaced, bottom field first (Ib)";
        case Interlace::Mixed:
            return "partly interlaced (Im)";
        case Interlace::Unknown:
            return "of unknown scan (I?)";
        default:
            return "progressive";
    }
}

int32_t fieldHeight(int32_t frameHeight, int parity) {
    // Five rows split into 3 even ones (0, 2, 4) and 2 odd ones (1, 3); the two heights add up to
    // the frame's.
    return parity == 0 ? (frameHeight + 1) / 2 : frameHeight / 2;
}

namespace {

template <typename Sample>
Filtering::Frame<Sample> fieldOf(const Filtering::Frame<Sample>& frame, int parity, int32_t frameHeight) {
    const int32_t height = fieldHeight(frameHeight, parity);
    Filtering::Plane<Sample> planes[3];
    for (int k = 0; k < frame.planeCount(); ++k) {
        const Filtering::Plane<Sample>& plane = frame.planes[k];
        // Rows of this parity that the plane has; the field clip's plane never asks for more.
        const int32_t available = fieldHeight(plane.height, parity);
        // Taking the smaller count keeps the view inside the plane: a chroma plane 3 rows high has
        // a single odd row, so its parity 1 view is at most one row high.
        const int32_t rows = std::min(Filtering::planeHeight(frame.colorspace, k, height), available);
        // Doubling the pitch skips the other field's rows. A view without rows starts at the
        // plane's data, so no pointer to a row the plane lacks is formed.
        planes[k] = Filtering::Plane<Sample>(rows > 0 ? plane.row(parity) : plane.data, plane.pitch * 2,
                                             plane.width, rows);
    }
    return Filtering::Frame<Sample>(frame.colorspace, planes);
}

template <typename Sample>
void copyPlanes(const Filtering::Frame<Sample>& from, const Filtering::Frame<Sample>& to) {
    for (int k = 0; k < from.planeCount(); ++k) {
        // Copied row by row because the two planes may differ in pitch. The sizes are those of
        // from, so to must have at least as many planes, rows and columns.
        for (int32_t y = 0; y < from.planes[k].height; ++y) {
            std::memcpy(to.planes[k].row(y), from.planes[k].row(y),
                        static_cast<std::size_t>(from.planes[k].width) * sizeof(Sample));
        }
    }
}

}  // namespace

Filtering::Frame8 fieldView(const Filtering::Frame8& frame, int parity, int32_t frameHeight) {
    return fieldOf(frame, parity, frameHeight);
}

Filtering::Frame16 fieldView(const Filtering::Frame16& frame, int parity, int32_t frameHeight) {
    return fieldOf(frame, parity, frameHeight);
}

void copySamples(const Filtering::Frame8& from, const Filtering::Frame8& to) {
    copyPlanes(from, to);
}

void copySamples(const Filtering::Frame16& from, const Filtering::Frame16& to) {
    copyPlanes(from, to);
}

FieldClip::FieldClip(const Filtering::Ref<Filtering::Clip>& clip, int parity)
    : source(clip), fieldParity(parity) {
    width = clip->width;
    height = fieldHeight(clip->height, parity);
    frameCount = clip->frameCount;
    colorspace = clip->colorspace;
    bitDepth = clip->bitDepth;
}

Filtering::Frame8 FieldClip::getFrame(int n) {
    // The full height of the source is passed, since fieldView() does the halving; this clip's own
    // height would be halved twice. What n means, clamping included, is left to the source.
    return fieldView(source->getFrame(n), fieldParity, source->height);
}

Filtering::Frame16 FieldClip::getFrame16(int n) {
    return fieldView(source->getFrame16(n), fieldParity, source->height);
}

Filtering::Frame8 FieldClip::getWritableFrame(int n) {
    // Samples written here land in the source's frame, on the rows of this parity only; the other
    // field's rows stay as they were.
    return fieldView(source->getWritableFrame(n), fieldParity, source->height);
}

}  // namespace Quillix::Pipeline
