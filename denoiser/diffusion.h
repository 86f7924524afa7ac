#pragma once

#include <cstdint>

#include "denoiser/motion.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial {

// Everything one diffusion iteration of one plane reads and writes. All planes are interior views of
// working planes; current and guide need filled borders.
struct DiffusionArguments {
    WorkPlane destination;
    WorkPlane current;
    WorkPlane previous;
    WorkPlane next;
    WorkPlane guide;
    const int32_t* edgeTable = nullptr;        // entry 0 of 65536 Q15 conductions, indexed -32768..32767
    const int32_t* motionTable = nullptr;      // entry 0 of 65536 fluxes, indexed the same way
    int32_t spatialStep = 0;                   // sstep x 256
    int32_t temporalStep = 0;                  // tstep x 256
    const BlockMotion* backRecords = nullptr;  // towards the previous frame
    const BlockMotion* foreRecords = nullptr;  // towards the next frame
    int32_t horizontalShift = 0;               // log2 of the plane's width divisor
    int32_t verticalShift = 0;                 // log2 of the plane's height divisor
    int32_t plane = 0;
    // Set when tableIsEven(edgeTable): faster kernels may then look up one conduction per pair of
    // neighbours. It changes no result; with it false every kernel is exact for any table.
    bool edgeTableEven = false;
    // Look-ups clamp their index to [-limit - 1, limit]. Any limit from tableIndexLimit(table) up to 32767
    // gives the same values as the full clamp to [-32768, 32767]; a small one keeps the entries in use
    // within a few kilobytes. Limits outside [0, 32767] are taken as the nearer end.
    int32_t edgeIndexLimit = 32767;
    int32_t motionIndexLimit = 32767;
    // Set when tablesFitSixteenBits holds for the tables, their limits and the steps: faster kernels may
    // then compute the rows whose samples spread over at most 32767 in 16-bit lanes. It changes no result.
    bool sixteenBitTables = false;
};

// True when every conduction the look-ups can reach (indices [-edgeLimit - 1, edgeLimit], limits taken as
// in DiffusionArguments) lies in [0, 32768], every flux in [-16384, 16383], and both steps fit an int16.
// Then, for neighbours that differ by at most 32767, each flow is an exact 16-bit rounding multiply, the
// stencil and the flux sum times their steps are exact 16-bit multiply-adds, and the results equal the
// 32-bit arithmetic bit for bit.
bool tablesFitSixteenBits(const int32_t* edgeTable, int32_t edgeLimit, const int32_t* motionTable,
                          int32_t motionLimit, int32_t spatialStep, int32_t temporalStep);
// Its three parts: the conductions, the fluxes, the steps. A filter keeps the tables' parts with them.
bool conductionsFitSixteenBits(const int32_t* edgeTable, int32_t edgeLimit);
bool fluxesFitSixteenBits(const int32_t* motionTable, int32_t motionLimit);
bool stepsFitSixteenBits(int32_t spatialStep, int32_t temporalStep);

// The smallest L in [0, 32767] such that entry[d] == entry[L] for every d > L and entry[d] == entry[-L - 1]
// for every d < -L - 1: beyond it the table is constant on each side, so clamping an index to
// [-L - 1, L] looks up the same value as clamping it to [-32768, 32767].
int32_t tableIndexLimit(const int32_t* entryZero);

// True when entry[-d] == entry[d] for every d and entry[-32768] == entry[32767]: then the clamped look-up of
// a difference and of its negation give the same value, so a neighbour pair shares its conduction.
bool tableIsEven(const int32_t* entryZero);
// True when entry[-d] == -entry[d] (negation wrapping in 32 bits) for d = 0..32767; entry[-32768] is free.
bool tableIsOdd(const int32_t* entryZero);

// guide(y, x) = (S + (a + 8) / 2) / (a + 8), S the 3x3 sum with the centre counted a times, divisions
// truncating towards zero (also for negative S). centerWeight is at least 1.
void smoothGuide(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight);
// The same for destination rows [rowBegin, rowEnd) only, so that bands can run in parallel.
void smoothGuideRows(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight,
                     int32_t rowBegin, int32_t rowEnd);

// One explicit diffusion step of a plane into a separate destination. previous and next have the size of
// current; horizontalShift and verticalShift are 0 or 1; plane is 0, 1 or 2. The records are the
// (W/16) x (H/16) luma block grid in row order; they are not read when the grid is empty (then they may be
// null). Arithmetic wraps in 32 bits; table indices and the stored sample saturate to 16 bits.
void diffusePlane(const WorkPlane& destination, const WorkPlane& current, const WorkPlane& previous,
                  const WorkPlane& next, const WorkPlane& guide, const int32_t* edgeTable,
                  const int32_t* motionTable, int32_t spatialStep, int32_t temporalStep,
                  const BlockMotion* backRecords, const BlockMotion* foreRecords, int32_t horizontalShift,
                  int32_t verticalShift, int32_t plane);
// The same for destination rows [rowBegin, rowEnd) only.
void diffuseRows(const DiffusionArguments& arguments, int32_t rowBegin, int32_t rowEnd);

// The guide and the diffusion of destination rows [rowBegin, rowEnd) in one pass: the guide rows the band
// needs (one more above and below, edges replicated as fillBorder does) are smoothed from current with
// centerWeight into a small buffer, so arguments.guide is neither read nor written. The result equals
// smoothGuide into a plane, fillBorder of it, then diffuseRows. current needs a filled border.
void smoothAndDiffuseRows(const DiffusionArguments& arguments, int32_t centerWeight, int32_t rowBegin,
                          int32_t rowEnd);

// Scalar row helpers behind the row-range functions: columns [columnBegin, columnEnd) of row y. Vector
// versions can use them for the columns their vectors do not cover.
void smoothGuideRow(const WorkPlane& destination, const WorkPlane& source, int32_t centerWeight, int32_t y,
                    int32_t columnBegin, int32_t columnEnd);
void diffuseRow(const DiffusionArguments& arguments, int32_t y, int32_t columnBegin, int32_t columnEnd);
// The guide of samples [0, count) of a row from the source rows above, centre and below (read at columns
// -1..count).
void smoothGuideSamples(WorkSample* out, const WorkSample* above, const WorkSample* centre,
                        const WorkSample* below, int32_t centerWeight, int32_t count);
// diffuseRow with the guide rows given apart from the plane: the guide of column x (columnBegin - 1 <= x
// <= columnEnd) in rows y - 1, y and y + 1 is guideAbove[x - guideOrigin], guide[...], guideBelow[...].
void diffuseRowWithGuide(const DiffusionArguments& arguments, int32_t y, const WorkSample* guideAbove,
                         const WorkSample* guide, const WorkSample* guideBelow, int32_t guideOrigin,
                         int32_t columnBegin, int32_t columnEnd);

}  // namespace Filtering::Quillix::Filters::Spatial
