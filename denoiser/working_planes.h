#pragma once

#include <cstdint>

#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {

// Working samples are 8-bit levels times 128 (7 fractional bits). A working plane has a border of one
// sample on every side, so 3x3 and four-neighbour reads need no tests at the plane edges.

// The same frame described without its border: data at row 1, column 1, width and height two less.
WorkFrame interiorView(const WorkFrame& frame);

// interior(y, x) = source(y, x) << 7 over the source planes' sizes; the border is left as it is.
void importFrame(const Frame8& source, const WorkFrame& interior);
// output(y, x) = clamp((interior(y, x) + 64) >> 7, 0, 255) over the interior planes' sizes.
void exportFrame(const Frame8& output, const WorkFrame& interior);
// Rewrites the border of a whole working plane (not an interior view) by edge replication.
void fillBorder(const WorkPlane& plane);

// Plane-level kernels behind the frame operations.
void importPlane(const uint8_t* source, int32_t sourcePitch, WorkSample* destination,
                 int32_t destinationPitch, int32_t width, int32_t height);
void exportPlane(const WorkSample* source, int32_t sourcePitch, uint8_t* destination,
                 int32_t destinationPitch, int32_t width, int32_t height);

}  // namespace Filtering::Quillix::Filters::Spatial
