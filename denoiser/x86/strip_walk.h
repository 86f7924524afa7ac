#pragma once

// The strip and row driver of the vector diffusion, shared by the instruction-set files as a template
// over each file's row walker, and the scalar glue around it: the block records of a row, the guide rows
// of a strip, the cases left to the portable kernels. Everything here has internal linkage, so each
// instruction-set file compiles its own copy with its own flags and no copy can be linked into a caller
// without those instructions. Include it only from denoiser/x86/*_<isa>.cpp.
//
// A plane is cut into strips of up to stripWidth columns (the whole row of any common video). The guide
// of three rows of the strip (one column more on either side) lives in the strip's buffers and is
// smoothed one row ahead of the diffusion, so no guide plane is written. With an even table the
// conductions between two rows are kept for the strip's whole width: the ones below a row are the ones
// above the next.

#include <emmintrin.h>

#include <cstddef>
#include <cstdint>

#include "denoiser/diffusion.h"
#include "denoiser/fixed_point.h"
#include "denoiser/temporal_source.h"
#include "framework/frame.h"

namespace Filtering::Quillix::Filters::Spatial::X86 {
namespace {

inline int32_t minimum(int32_t a, int32_t b) {
    return a < b ? a : b;
}
inline int32_t maximum(int32_t a, int32_t b) {
    return a > b ? a : b;
}
inline int64_t clamped(int64_t value, int64_t lo, int64_t hi) {
    return value < lo ? lo : (value > hi ? hi : value);
}

template <typename T>
T* rowOf(T* data, int32_t pitch, int32_t y) {
    return data + static_cast<std::ptrdiff_t>(y) * pitch;
}

// Columns per strip; a multiple of every walker's vector width.
constexpr int32_t stripWidth = 4096;

// The displaced rows of the other frames are read at block-dependent positions, which the hardware's
// prefetchers follow late; ask for the samples a few chunks ahead (within the row).
constexpr int64_t prefetchDistance = 192;

inline void prefetchAhead(const TemporalSource& source, int32_t x) {
    const int64_t column =
        clamped(static_cast<int64_t>(x) + source.columnShift + prefetchDistance, 0, source.lastColumn);
    _mm_prefetch(reinterpret_cast<const char*>(source.row + column), _MM_HINT_T0);
}

// The rows' geometry of the block grid, and the two sources of the current block.
struct TemporalSources {
    const DiffusionArguments* a = nullptr;
    int32_t blockShift = 0;  // log2 of a block's width in this plane
    int32_t blockColumns = 0;
    bool grid = false;
    std::ptrdiff_t recordRow = 0;
    int32_t y = 0;
    int32_t blockColumn = -1;
    TemporalSource next;
    TemporalSource previous;

    // The sources of the eight samples from x (a multiple of 8, so they share one block).
    void moveTo(int32_t x) {
        const int32_t column = grid ? minimum(x >> blockShift, blockColumns - 1) : 0;
        if (column != blockColumn) {
            blockColumn = column;
            next = temporalSource(a->next, grid ? a->foreRecords + recordRow + column : nullptr, *a, y);
            previous =
                temporalSource(a->previous, grid ? a->backRecords + recordRow + column : nullptr, *a, y);
        }
    }

    // The record of the block that holds column x, or null without a grid.
    const BlockMotion* record(const BlockMotion* records, int32_t x) const {
        return grid ? records + recordRow + minimum(x >> blockShift, blockColumns - 1) : nullptr;
    }
};

// Where the samples of one run (samples sharing one block record) read a temporal neighbour.
struct RunSource {
    const WorkSample* row = nullptr;
    int64_t start = 0;  // column of the run's first sample in row
    int32_t lastColumn = 0;
    int32_t offset = 0;
    bool inside = false;  // every read of the run lies inside the row: plain loads, no clamping
};

// The run of length samples from x, with its displaced row asked for a few blocks ahead.
[[gnu::always_inline]] inline RunSource runSource(const TemporalSource& source, int32_t x, int32_t length) {
    RunSource run;
    run.row = source.row;
    run.start = static_cast<int64_t>(x) + source.columnShift;
    run.lastColumn = source.lastColumn;
    run.offset = source.offset;
    run.inside = run.start >= 0 && run.start + length - 1 <= source.lastColumn;
    // The same block's displaced samples two rows further down: the block record, and so the
    // displacement, is the same there, which a prefetch a few blocks ahead in this row cannot know. A
    // prefetch never faults, so an address past the plane's last row is harmless; it is formed as an
    // integer because it may lie outside the plane.
    const std::uintptr_t ahead =
        reinterpret_cast<std::uintptr_t>(source.row + clamped(run.start, 0, source.lastColumn)) +
        static_cast<std::uintptr_t>(2 * static_cast<std::ptrdiff_t>(source.pitch) *
                                    static_cast<std::ptrdiff_t>(sizeof(WorkSample)));
    _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
    _mm_prefetch(
        reinterpret_cast<const char*>(ahead + static_cast<std::uintptr_t>(length - 1) * sizeof(WorkSample)),
        _MM_HINT_T0);
    return run;
}

// Samples start..start + 7 of a run's row, each column clamped into the row: the rare runs at the edges.
// Its arguments are plain values: a run passed by reference would have to live in memory, and its
// copies in the hot loop would stall on store forwarding.
[[gnu::noinline]] inline __m128i clampedSamples(const WorkSample* row, int32_t lastColumn, int64_t start) {
    alignas(16) WorkSample samples[8];
    for (int32_t k = 0; k < 8; ++k) {
        samples[k] = row[clamped(start + k, 0, lastColumn)];
    }
    return _mm_load_si128(reinterpret_cast<const __m128i*>(samples));
}

// Eight samples of a run from sample i, plain or clamped into the row.
[[gnu::always_inline]] inline __m128i runSamples(const RunSource& run, int32_t i) {
    return run.inside ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(run.row + run.start + i))
                      : clampedSamples(run.row, run.lastColumn, run.start + i);
}

// Where every run of a strip row reads the two neighbouring frames, worked out once per row before the
// walk, so that the walk's loop loads one pointer per run and direction and the runs' offsets as a
// vector, with no branch and no block record in it. A run is the runLength samples of one block in the
// row (the block's width in the plane: 16 or 8); run r starts at column x0 + r * runLength of the walk.
// A run whose samples leave the displaced row is copied, each column clamped into the row, so that
// every run's pointer can be read runLength samples far. What depends only on the records (the
// displacements, the offsets, whether a run stays inside the row) is kept for the block row.
struct RunTable {
    // Runs of a strip of 8-sample blocks, and four more: a walk's last, partial vector may name runs past
    // the row's end, which repeat the last run.
    static constexpr int32_t capacity = stripWidth / 8 + 4;
    static constexpr int32_t longestRun = 16;
    static constexpr int32_t next = 0;
    static constexpr int32_t previous = 1;
    const WorkSample* samples[2][capacity];
    alignas(64) int32_t offsets[2][capacity];
    // For the block row of recordRow, strip column x0 and runs runs.
    std::ptrdiff_t recordRow = -1;
    int32_t x0 = -1;
    int32_t runs = -1;
    int32_t rowShift[2][capacity];
    int64_t columnStart[2][capacity];  // the run's first column in the displaced row
    bool inside[2][capacity];
    alignas(64) WorkSample copies[2][capacity][longestRun];
};

// The run table of columns [x0, x0 + count) of row sources.y, for runs of 1 << runShift samples. The
// same block's displaced samples two rows further down are asked for: the block record, and so the
// displacement, is the same there, which the hardware's prefetchers cannot know. One line per run: the
// next run's prefetch mostly covers a run's second line, and more prefetches measured slower.
template <int32_t runShift>
void resolveRuns(const DiffusionArguments& a, const TemporalSources& sources, int32_t x0, int32_t count,
                 RunTable& table) {
    constexpr int32_t runLength = 1 << runShift;
    static_assert(runLength <= RunTable::longestRun);
    const int32_t runs = (count + runLength - 1) >> runShift;
    const WorkPlane* const planes[2] = {&a.next, &a.previous};
    const BlockMotion* const records[2] = {a.foreRecords, a.backRecords};
    if (table.recordRow != sources.recordRow || table.x0 != x0 || table.runs != runs) {
        table.recordRow = sources.recordRow;
        table.x0 = x0;
        table.runs = runs;
        for (int32_t d = 0; d < 2; ++d) {
            const int32_t lastColumn = planes[d]->width - 1;
            for (int32_t r = 0; r < runs; ++r) {
                const int32_t x = x0 + (r << runShift);
                const BlockMotion* record = sources.record(records[d], x);
                int32_t rowShift = 0;
                int32_t columnShift = 0;
                int32_t offset = 0;
                if (record != nullptr) {
                    rowShift = record->dy >> a.verticalShift;
                    columnShift = record->dx >> a.horizontalShift;
                    offset = record->offset[a.plane];
                }
                const int64_t start = static_cast<int64_t>(x) + columnShift;
                table.rowShift[d][r] = rowShift;
                table.columnStart[d][r] = start;
                table.inside[d][r] = start >= 0 && start + runLength - 1 <= lastColumn;
                table.offsets[d][r] = offset;
            }
        }
    }
    for (int32_t d = 0; d < 2; ++d) {
        const WorkPlane& other = *planes[d];
        const int64_t lastRow = other.height - 1;
        const std::uintptr_t twoRows =
            static_cast<std::uintptr_t>(2 * static_cast<std::ptrdiff_t>(other.pitch)) * sizeof(WorkSample);
        for (int32_t r = 0; r < runs; ++r) {
            const int64_t y = clamped(static_cast<int64_t>(sources.y) + table.rowShift[d][r], 0, lastRow);
            const WorkSample* row = other.data + static_cast<std::ptrdiff_t>(y) * other.pitch;
            const int64_t start = table.columnStart[d][r];
            if (table.inside[d][r]) {
                const WorkSample* samples = row + start;
                table.samples[d][r] = samples;
                // A prefetch never faults; the address is formed as an integer as it may lie past the plane.
                const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(samples) + twoRows;
                _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
            } else {
                WorkSample* copy = table.copies[d][r];
                for (int32_t k = 0; k < runLength; ++k) {
                    copy[k] = row[clamped(start + k, 0, other.width - 1)];
                }
                table.samples[d][r] = copy;
            }
        }
        for (int32_t r = runs; r < runs + 4 && runs > 0; ++r) {
            table.samples[d][r] = table.samples[d][runs - 1];
            table.offsets[d][r] = 0;
        }
    }
}

// The scalar table look-ups of the 16-bit walks, in place: each 16-bit index in a buffer replaced by its
// table entry (negated for the conductions, so that a flow is one rounding multiply), four at a time;
// count is a multiple of 4. On the processors we measured, a scalar look-up through a buffer costs
// less than a gathered element. g++ would turn the loop into vectors of extracted indices and inserted
// entries, which costs twice the scalar loads: the functions are kept from vectorizing (clang leaves the
// loop alone).
#if defined(__GNUC__) && !defined(__clang__)
#define QUILLIX_SCALAR_LOOP __attribute__((optimize("no-tree-vectorize")))
#else
#define QUILLIX_SCALAR_LOOP
#endif
template <bool signedIndex, bool negate, typename Entry>
QUILLIX_SCALAR_LOOP void lookUp(const Entry* table, int16_t* entries, int32_t count) {
    const auto entry = [&](int16_t index) {
        const int32_t value = table[signedIndex ? index : static_cast<uint16_t>(index)];
        return static_cast<int16_t>(negate ? -value : value);
    };
    for (int32_t i = 0; i < count; i += 4) {
        const int16_t a = entry(entries[i]);
        const int16_t b = entry(entries[i + 1]);
        const int16_t c = entry(entries[i + 2]);
        const int16_t d = entry(entries[i + 3]);
        entries[i] = a;
        entries[i + 1] = b;
        entries[i + 2] = c;
        entries[i + 3] = d;
    }
}

// Where the index limits allow it, the look-ups read 16-bit copies of the tables' reachable entries (the
// conductions negated), built once per call: the same look-ups touch half the cache lines of the 32-bit
// tables, and the rows streaming through the first-level cache evict fewer of them. Only for the 16-bit
// arithmetic (a.sixteenBitTables), whose entries fit.
constexpr int32_t compactIndexLimit = 4095;
struct CompactTables {
    int16_t negatedEdge[2 * compactIndexLimit + 2];
    int16_t flux[2 * compactIndexLimit + 2];
    bool built = false;
    bool usable = false;

    // Entry zero of each copy.
    const int16_t* edgeZero() const { return negatedEdge + compactIndexLimit + 1; }
    const int16_t* fluxZero() const { return flux + compactIndexLimit + 1; }

    void build(const DiffusionArguments& a) {
        built = true;
        const int32_t edgeLimit = static_cast<int32_t>(clamped(a.edgeIndexLimit, 0, 32767));
        const int32_t motionLimit = static_cast<int32_t>(clamped(a.motionIndexLimit, 0, 32767));
        usable = a.sixteenBitTables && edgeLimit <= compactIndexLimit && motionLimit <= compactIndexLimit;
        if (!usable) {
            return;
        }
        for (int32_t d = -edgeLimit - 1; d <= edgeLimit; ++d) {
            negatedEdge[d + compactIndexLimit + 1] = static_cast<int16_t>(-a.edgeTable[d]);
        }
        for (int32_t d = -motionLimit - 1; d <= motionLimit; ++d) {
            flux[d + compactIndexLimit + 1] = static_cast<int16_t>(a.motionTable[d]);
        }
    }
};

// The tables a 16-bit walk looks up: the compact copies where there are some (not null), the 32-bit
// tables otherwise.
struct LookUpTables {
    const int32_t* edge;
    const int32_t* motion;
    const int16_t* compactEdge;
    const int16_t* compactMotion;
};

inline LookUpTables lookUpTables(const DiffusionArguments& a, CompactTables& compact) {
    if (!compact.built) {
        compact.build(a);
    }
    return {a.edgeTable, a.motionTable, compact.usable ? compact.edgeZero() : nullptr,
            compact.usable ? compact.fluxZero() : nullptr};
}

// The look-ups of count entries of a buffer, conductions (negated) or fluxes.
template <bool signedIndex, bool conduction>
void lookUpIn(const LookUpTables& tables, int16_t* entries, int32_t count) {
    const int16_t* compact = conduction ? tables.compactEdge : tables.compactMotion;
    if (compact != nullptr) {  // entries stored as the walks take them
        lookUp<signedIndex, false>(compact, entries, count);
    } else {
        lookUp<signedIndex, conduction>(conduction ? tables.edge : tables.motion, entries, count);
    }
}

// One row of a strip, as a walker sees it: columns [x0, x0 + count) of row y, count a multiple of 8.
struct StripRow {
    int32_t y;
    int32_t x0;
    int32_t count;
    // The guide of column x0 in rows y - 1, y and y + 1 (readable from column x0 - 1 to x0 + count).
    const WorkSample* guideAbove;
    const WorkSample* guide;
    const WorkSample* guideBelow;
    // The strip's conductions between rows y - 1 and y and between rows y and y + 1, at column x0 (with
    // an even table). freshAbove false: the ones above were stored as the ones below the last row.
    int32_t* above;
    int32_t* below;
    bool freshAbove;
    // The samples of rows y - 1 to y + 1 read by the row (columns x0 - 1 to x0 + count) differ by at most
    // 32767 and a.sixteenBitTables is set: the row may be computed in 16-bit lanes. The conductions
    // between rows are then kept as 16-bit lanes; a row that changes the width looks its above up afresh.
    bool sixteenBit;
};

// A guide row kernel: out[i] = guide of column i of the row between above and below, for count columns.
using GuideSpanFunction = void (*)(WorkSample* out, const WorkSample* above, const WorkSample* centre,
                                   const WorkSample* below, int32_t centerWeight, int32_t count);

// The guide of row y (clamped into the plane, as the replicated border has it) for the strip's columns
// stripBegin - 1 .. stripEnd, into slots (slot s holds column stripBegin - 1 + s).
template <GuideSpanFunction guideSpan>
void smoothStripRow(const DiffusionArguments& a, int32_t centerWeight, int32_t y, int32_t stripBegin,
                    int32_t stripEnd, WorkSample* slots) {
    const int32_t width = a.current.width;
    const int32_t row = static_cast<int32_t>(clamped(y, 0, a.current.height - 1));
    const int32_t computedBegin = maximum(stripBegin - 1, 0);
    const int32_t computedEnd = minimum(stripEnd + 1, width);
    guideSpan(slots + (computedBegin - stripBegin + 1),
              rowOf(a.current.data, a.current.pitch, row - 1) + computedBegin,
              rowOf(a.current.data, a.current.pitch, row) + computedBegin,
              rowOf(a.current.data, a.current.pitch, row + 1) + computedBegin, centerWeight,
              computedEnd - computedBegin);
    if (stripBegin == 0) {
        slots[0] = slots[1];
    }
    if (stripEnd == width) {
        slots[width - stripBegin + 1] = slots[width - stripBegin];
    }
}

// How a walker computes its rows: in 32-bit lanes only; in 16-bit lanes where a row's samples allow it,
// checked row by row; or in 16-bit lanes always, for kernels that check the whole band first.
enum class RowArithmetic { thirtyTwoBit, chosenPerRow, sixteenBit };

// The smallest and the largest of some samples.
struct SampleRange {
    int32_t lo = 0;
    int32_t hi = 0;
};

// The buffers of one strip: guide rows and the conductions between rows.
struct StripBuffers {
    alignas(64) int32_t below[stripWidth];
    alignas(64) int32_t above[stripWidth];
    // Slot s holds column stripBegin - 1 + s.
    alignas(64) WorkSample guide[3][stripWidth + 32];
};

// Rows [rowBegin, rowEnd), columns [stripBegin, stripEnd) (at most stripWidth of them) of a plane whose
// blocks are at least 8 samples wide: whole vectors by the walker, then the columns left over by the
// portable row code.
template <typename Walker>
void diffuseStrip(const DiffusionArguments& a, int32_t centerWeight, int32_t rowBegin, int32_t rowEnd,
                  int32_t stripBegin, int32_t stripEnd, StripBuffers& buffers,
                  typename Walker::Scratch& scratch) {
    TemporalSources sources;
    sources.a = &a;
    sources.blockShift = blockSizeShift - a.horizontalShift;
    sources.blockColumns = a.current.width >> sources.blockShift;
    const int32_t blockHeight = blockSize >> a.verticalShift;
    const int32_t blockRows = a.current.height / blockHeight;
    sources.grid = sources.blockColumns > 0 && blockRows > 0;
    const typename Walker::Bounds bounds = Walker::bounds(a);
    const int32_t count = (stripEnd - stripBegin) & ~7;

    WorkSample* slotsAbove = buffers.guide[0];
    WorkSample* slotsCentre = buffers.guide[1];
    WorkSample* slotsBelow = buffers.guide[2];
    smoothStripRow<Walker::guideSpan>(a, centerWeight, rowBegin - 1, stripBegin, stripEnd, slotsAbove);
    smoothStripRow<Walker::guideSpan>(a, centerWeight, rowBegin, stripBegin, stripEnd, slotsCentre);
    int32_t* aboveValues = buffers.above;
    int32_t* belowValues = buffers.below;
    // The sample range of current rows y - 1, y and y + 1 over the columns the row reads.
    const bool rangeChecked = Walker::arithmetic == RowArithmetic::chosenPerRow && a.sixteenBitTables;
    SampleRange ranges[3];
    const auto rangeOf = [&](int32_t y) {
        return Walker::sampleRange(rowOf(a.current.data, a.current.pitch, y) + stripBegin - 1, count + 2);
    };
    if (rangeChecked) {
        ranges[1] = rangeOf(rowBegin - 1);
        ranges[2] = rangeOf(rowBegin);
    }
    bool previousSixteenBit = false;
    for (int32_t y = rowBegin; y < rowEnd; ++y) {
        smoothStripRow<Walker::guideSpan>(a, centerWeight, y + 1, stripBegin, stripEnd, slotsBelow);
        bool sixteenBit = Walker::arithmetic == RowArithmetic::sixteenBit;
        if (rangeChecked) {
            ranges[0] = ranges[1];
            ranges[1] = ranges[2];
            ranges[2] = rangeOf(y + 1);
            const int32_t lo = minimum(ranges[0].lo, minimum(ranges[1].lo, ranges[2].lo));
            const int32_t hi = maximum(ranges[0].hi, maximum(ranges[1].hi, ranges[2].hi));
            sixteenBit = hi - lo <= 32767;
        }
        sources.y = y;
        sources.blockColumn = -1;
        sources.recordRow =
            sources.grid
                ? static_cast<std::ptrdiff_t>(minimum(y / blockHeight, blockRows - 1)) * sources.blockColumns
                : 0;
        const StripRow row{y,
                           stripBegin,
                           count,
                           slotsAbove + 1,
                           slotsCentre + 1,
                           slotsBelow + 1,
                           aboveValues,
                           belowValues,
                           !a.edgeTableEven || y == rowBegin || sixteenBit != previousSixteenBit,
                           sixteenBit};
        previousSixteenBit = sixteenBit;
        Walker::walkRow(a, row, bounds, sources, scratch);
        if (stripBegin + count < stripEnd) {
            diffuseRowWithGuide(a, y, row.guideAbove, row.guide, row.guideBelow, stripBegin,
                                stripBegin + count, stripEnd);
        }
        if (a.edgeTableEven) {
            int32_t* swap = aboveValues;
            aboveValues = belowValues;
            belowValues = swap;
        }
        WorkSample* const free = slotsAbove;
        slotsAbove = slotsCentre;
        slotsCentre = slotsBelow;
        slotsBelow = free;
    }
}

// The guide and the diffusion of rows [rowBegin, rowEnd), as smoothAndDiffuseRows computes them. The rows
// are cut to the plane; planes with subsampling shifts other than 0 and 1 go to the portable kernel.
template <typename Walker>
void smoothAndDiffuseStrips(const DiffusionArguments& a, int32_t centerWeight, int32_t rowBegin,
                            int32_t rowEnd) {
    rowBegin = maximum(rowBegin, 0);
    rowEnd = minimum(rowEnd, a.destination.height);
    const bool shiftsSupported =
        (a.horizontalShift == 0 || a.horizontalShift == 1) && (a.verticalShift == 0 || a.verticalShift == 1);
    if (rowBegin >= rowEnd || !shiftsSupported) {
        smoothAndDiffuseRows(a, centerWeight, rowBegin, rowEnd);
        return;
    }
    const int32_t width = a.destination.width;
    StripBuffers buffers;
    typename Walker::Scratch scratch;
    for (int32_t stripBegin = 0; stripBegin < width; stripBegin += stripWidth) {
        diffuseStrip<Walker>(a, centerWeight, rowBegin, rowEnd, stripBegin,
                             stripBegin + minimum(stripWidth, width - stripBegin), buffers, scratch);
    }
}

}  // namespace
}  // namespace Filtering::Quillix::Filters::Spatial::X86
