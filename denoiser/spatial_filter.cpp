#include "denoiser/spatial_filter.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

#include "denoiser/diffusion.h"
#include "denoiser/fixed_point.h"
#include "denoiser/high_depth.h"
#include "denoiser/working_planes.h"
#include "expression/formula.h"

namespace Filtering::Quillix::Filters::Spatial {
namespace {

constexpr const char* defaultEdgeFormula = "0 x edge / abs - exp";
constexpr const char* defaultMotionFormula = "0 x motion / abs - exp";
constexpr char planeLetters[3] = {'y', 'u', 'v'};
constexpr int32_t noFrame = -2;  // lastFrame when the window holds nothing usable

// a * b, or std::bad_alloc when the product does not fit: never a short allocation.
std::size_t checkedProduct(std::size_t a, std::size_t b) {
    if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) {
        throw std::bad_alloc();
    }
    return a * b;
}

// The parameter that supplies a per-plane setting: the per-plane form when the caller gave it,
// otherwise the general one.
struct PlaneSetting {
    std::string name;
    Value value;
};

PlaneSetting planeSetting(const Parameters& parameters, const std::string& general, int plane) {
    std::string specific = general + planeLetters[plane];
    Value value = parameters.find(specific);
    if (value.defined) {
        return {std::move(specific), std::move(value)};
    }
    return {general, parameters.find(general)};
}

// Frame numbers of the window may run past the int range near its ends; the clip clamps anyway.
int clampToInt(int64_t n) {
    return static_cast<int>(
        std::clamp<int64_t>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Whether frame has exactly the planes of a video of this colorspace and size.
template <typename Sample>
bool hasVideoFormat(const Frame<Sample>& frame, Colorspace colorspace, int32_t width, int32_t height) {
    if (frame.colorspace != colorspace) {
        return false;
    }
    for (int k = 0; k < planeCount(colorspace); ++k) {
        const Plane<Sample>& plane = frame.planes[k];
        if (plane.width != planeWidth(colorspace, k, width) ||
            plane.height != planeHeight(colorspace, k, height)) {
            return false;
        }
        if (plane.data == nullptr && plane.width > 0 && plane.height > 0) {
            return false;
        }
    }
    return true;
}

WorkPlane interiorPlane(const WorkPlane& plane) {
    return WorkPlane(plane.data + plane.pitch + 1, plane.pitch, plane.width - 2, plane.height - 2);
}

// Rows [rowBegin, rowEnd) of one plane through an import or export kernel, within both planes.
template <typename Kernel, typename From, typename To>
void convertBand(Kernel kernel, const Plane<From>& from, const Plane<To>& to, int32_t rowBegin,
                 int32_t rowEnd) {
    rowEnd = std::min(rowEnd, std::min(from.height, to.height));
    if (rowBegin < rowEnd) {
        kernel(from.row(rowBegin), from.pitch, to.row(rowBegin), to.pitch, std::min(from.width, to.width),
               rowEnd - rowBegin);
    }
}

}  // namespace

void Filter::FreeDeleter::operator()(void* p) const {
    std::free(p);
}

Signature Filter::signature() {
    Signature s("qx_denoise");
    Parameters& list = s.parameters;
    list.add(Parameter(Value(ValueType::Clip), ""));
    list.add(Parameter(Value(0.8f), "tstep"));
    list.add(Parameter(Value(0.8f), "sstep"));
    for (const char* name : {"edge", "edgey", "edgeu", "edgev", "motion", "motiony", "motionu", "motionv"}) {
        list.add(Parameter(Value(1.0f), name));
    }
    list.add(Parameter(Value(int32_t{5}), "iterations"));
    list.add(Parameter(Value(int32_t{4}), "center"));
    for (const char* name : {"fedge", "fedgey", "fedgeu", "fedgev"}) {
        list.add(Parameter(Value(defaultEdgeFormula), name));
    }
    for (const char* name : {"fmotion", "fmotiony", "fmotionu", "fmotionv"}) {
        list.add(Parameter(Value(defaultMotionFormula), name));
    }
    return s;
}

double Filter::finiteOrZero(double v) {
    return std::isfinite(v) ? v : 0.0;
}

int32_t Filter::roundToInt32(double v) {
    if (std::isnan(v)) {
        return 0;
    }
    const double rounded = v >= 0.0 ? std::trunc(v + 0.5) : std::trunc(v - 0.5);
    if (rounded >= static_cast<double>(std::numeric_limits<int32_t>::max())) {
        return std::numeric_limits<int32_t>::max();
    }
    if (rounded <= static_cast<double>(std::numeric_limits<int32_t>::min())) {
        return std::numeric_limits<int32_t>::min();
    }
    return static_cast<int32_t>(rounded);
}

WorkFrame Filter::carveWorkingFrame(Colorspace c, WorkSample*& cursor, int32_t width, int32_t height) {
    WorkPlane planes[3];
    for (int i = 0; i < planeCount(c); ++i) {
        const int32_t w = planeWidth(c, i, width) + 2;
        const int32_t h = planeHeight(c, i, height) + 2;
        planes[i] = WorkPlane(cursor, w, w, h);
        cursor += static_cast<std::ptrdiff_t>(w) * h;
    }
    return WorkFrame(c, planes);
}

Filter::Filter(const Parameters& p) : Filter(p, nullptr) {}

Filter::Filter(const Parameters& p, ConductionTableCache* tables) : ChildFilter(p) {
    // A list without a source clip was refused by the base; there is nothing to size from.
    if (!error.empty()) {
        return;
    }
    if (!readSettings()) {
        return;
    }
    allocateWorkingMemory();
    for (int plane = 0; plane < 3; ++plane) {
        if (!buildTable(plane, true, tables)) {
            return;
        }
    }
    for (int plane = 0; plane < 3; ++plane) {
        if (!buildTable(plane, false, tables)) {
            return;
        }
    }
    const int32_t spatial =
        roundToInt32(parameters.find("sstep").floatValue * static_cast<double>(stepScale));
    const int32_t temporal =
        roundToInt32(parameters.find("tstep").floatValue * static_cast<double>(stepScale));
    for (int plane = 0; plane < 3; ++plane) {
        spatialStep[plane] = spatial;
        temporalStep[plane] = temporal;
        // tablesFitSixteenBits, from the parts each table keeps.
        sixteenBitTables[plane] =
            stepsFitSixteenBits(spatial, temporal) && edgeTableFits[plane] && motionTableFits[plane];
    }
}

Filter::~Filter() = default;

bool Filter::readSettings() {
    iterations = parameters.find("iterations").intValue;
    if (iterations < 0) {
        error = "iteration must be superior or equal to 0";
        return false;
    }
    centerWeight = parameters.find("center").intValue;
    if (centerWeight < 1) {
        error = "center must be superior or equal to 1";
        return false;
    }
    if (planeCount(colorspace) == 0) {
        error = "unsupported colorspace";
        return false;
    }
    if (bitDepth != 8 && !isHighBitDepth(bitDepth)) {
        error = "unsupported bit depth";
        return false;
    }
    return true;
}

void Filter::allocateWorkingMemory() {
    // Every plane, border included, must stay addressable with 32-bit pitches and offsets.
    if (width < 0 || height < 0) {
        throw std::bad_alloc();
    }
    const std::size_t paddedWidth = static_cast<std::size_t>(width) + 2;
    const std::size_t paddedHeight = static_cast<std::size_t>(height) + 2;
    const std::size_t planeSamples = checkedProduct(paddedWidth, paddedHeight);
    if (planeSamples > static_cast<std::size_t>(std::numeric_limits<int32_t>::max())) {
        throw std::bad_alloc();
    }
    const std::size_t windowFrames = static_cast<std::size_t>(iterations) + 2;
    const std::size_t storedFrames = windowFrames + 2;  // guide and spare besides the window
    const std::size_t storeSamples = checkedProduct(checkedProduct(3, planeSamples), storedFrames);
    checkedProduct(storeSamples, sizeof(WorkSample));
    blockColumns = width / blockSize;
    blockRows = height / blockSize;
    // Bands of this many rows are the unit of parallel work; small enough to balance many threads,
    // large enough that handing one out costs nothing next to its samples.
    constexpr int32_t rowsPerBand = 16;
    for (int k = 0; k < 3; ++k) {
        const int32_t rows = k < planeCount(colorspace) ? planeHeight(colorspace, k, height) : 0;
        bandHeight[k] = rowsPerBand;
        bandStart[k + 1] = bandStart[k] + (rows + rowsPerBand - 1) / rowsPerBand;
    }
    const std::size_t fieldRecords =
        checkedProduct(static_cast<std::size_t>(blockColumns), static_cast<std::size_t>(blockRows));
    const std::size_t motionRecords = checkedProduct(checkedProduct(fieldRecords, windowFrames), 2);
    checkedProduct(motionRecords, sizeof(BlockMotion));

    ringSlots.reset(new WorkFrame*[windowFrames]);
    // Zeroed so that no sample is ever indeterminate; large blocks come zeroed from the system anyway.
    workStore.reset(static_cast<WorkSample*>(std::calloc(storeSamples, sizeof(WorkSample))));
    if (workStore == nullptr) {
        throw std::bad_alloc();
    }
    workStoreSize = storeSamples;

    WorkSample* cursor = workStore.get();
    guide = carveWorkingFrame(colorspace, cursor, width, height);
    frameRecords.reset(new WorkFrame[windowFrames + 1]);
    for (std::size_t i = 0; i < windowFrames; ++i) {
        frameRecords[i] = carveWorkingFrame(colorspace, cursor, width, height);
        ringSlots[i] = &frameRecords[i];
    }
    frameRecords[windowFrames] = carveWorkingFrame(colorspace, cursor, width, height);
    spare = &frameRecords[windowFrames];

    backMotion.reset(new BlockMotion*[windowFrames]);
    foreMotion.reset(new BlockMotion*[windowFrames]);
    motionStore.reset(new BlockMotion[motionRecords]);
    fieldReach.reset(new int32_t[2 * windowFrames]());
    // Two rows of progress counters per block row: one for each direction's wavefront.
    rowProgress.reset(new JobProgress[checkedProduct(static_cast<std::size_t>(blockRows), 2)]);
    rowReach.reset(new int32_t[checkedProduct(static_cast<std::size_t>(blockRows), 2)]);
    passArguments.reset(new DiffusionArguments[3 * maximumFusedPasses]);
    passReach.reset(new int32_t[2 * maximumFusedPasses]);
    borderProgress.reset(new JobProgress[3 * maximumFusedPasses]);
    bandProgress.reset(new JobProgress[static_cast<std::size_t>(bandCount())]);
    motionRecordsPerField = fieldRecords;
    for (std::size_t i = 0; i < windowFrames; ++i) {
        backMotion[i] = motionStore.get() + (2 * i) * fieldRecords;
        foreMotion[i] = motionStore.get() + (2 * i + 1) * fieldRecords;
    }
    ring = ringSlots.get() + 1;

    if (bitDepth != 8) {
        const std::size_t lumaSamples =
            checkedProduct(static_cast<std::size_t>(width), static_cast<std::size_t>(height));
        lumaStore.reset(new uint8_t[checkedProduct(lumaSamples, windowFrames)]());
        lumaSlots.reset(new Plane8[windowFrames]);
        for (std::size_t i = 0; i < windowFrames; ++i) {
            lumaSlots[i] = Plane8(lumaStore.get() + i * lumaSamples, width, width, height);
        }
        narrowedLuma = lumaSlots.get() + 1;
    }
}

// Mirrors allocateWorkingMemory and buildTable: a change to what they allocate belongs here too.
DenoiserMemory Filter::memoryNeeded(Colorspace c, int32_t width, int32_t height, int32_t iterations,
                                    int32_t bitDepth) {
    const uint64_t w = static_cast<uint64_t>(std::max(width, 0));
    const uint64_t h = static_cast<uint64_t>(std::max(height, 0));
    const uint64_t windowFrames = static_cast<uint64_t>(std::max(iterations, 0)) + 2;
    const uint64_t storedFrames = windowFrames + 2;  // guide and spare besides the window
    const uint64_t sample = sizeof(WorkSample);
    DenoiserMemory memory;
    memory.workStoreReserved =
        saturatingMultiply(saturatingMultiply(3 * (w + 2), h + 2), saturatingMultiply(storedFrames, sample));
    uint64_t frameSamples = 0;
    for (int i = 0; i < planeCount(c); ++i) {
        frameSamples += (static_cast<uint64_t>(std::max(planeWidth(c, i, width), 0)) + 2) *
                        (static_cast<uint64_t>(std::max(planeHeight(c, i, height), 0)) + 2);
    }
    memory.workStoreUsed = saturatingMultiply(frameSamples, saturatingMultiply(storedFrames, sample));
    const uint64_t fieldRecords = (w / blockSize) * (h / blockSize);
    memory.motionFields = saturatingAdd(
        saturatingMultiply(saturatingMultiply(fieldRecords, 2 * windowFrames), sizeof(BlockMotion)),
        saturatingAdd(2 * (h / blockSize) * (sizeof(JobProgress) + sizeof(int32_t)),
                      saturatingMultiply(2 * sizeof(int32_t), windowFrames)));
    memory.tables = 6 * static_cast<uint64_t>(tableSize) * sizeof(int32_t);
    // Ring pointers, frame records of the window and the spare, and the two arrays of field pointers;
    // the plan of iterateWindow's loops (per fused pass and plane, per band of 16 rows).
    memory.records =
        saturatingMultiply(windowFrames, sizeof(WorkFrame*) * 3 + sizeof(WorkFrame)) + sizeof(WorkFrame);
    uint64_t bands = 0;
    for (int i = 0; i < planeCount(c); ++i) {
        bands += (static_cast<uint64_t>(std::max(planeHeight(c, i, height), 0)) + 15) / 16;
    }
    memory.records = saturatingAdd(
        saturatingAdd(memory.records, maximumFusedPasses * (3 * sizeof(DiffusionArguments) +
                                                            2 * sizeof(int32_t) + 3 * sizeof(JobProgress))),
        saturatingMultiply(bands, sizeof(JobProgress)));
    if (bitDepth != 8) {
        memory.narrowedLuma =
            saturatingMultiply(windowFrames, saturatingAdd(saturatingMultiply(w, h), sizeof(Plane8)));
    }
    return memory;
}

void Filter::copyTable(int plane, bool temporal, const ConductionTable& table) {
    const std::shared_ptr<int32_t[]> copy(new int32_t[tableSize]);
    std::copy(table.entries.get(), table.entries.get() + tableSize, copy.get());
    ConductionTable own = table;
    own.entries = copy;
    shareTable(plane, temporal, own);
}

ConductionTable Filter::planeTable(int plane, bool temporal) const {
    ConductionTable table;
    table.entries = (temporal ? motionTableStore : edgeTableStore)[plane];
    table.indexLimit = (temporal ? motionIndexLimit : edgeIndexLimit)[plane];
    table.even = !temporal && edgeTableEven[plane];
    table.fitsSixteenBits = (temporal ? motionTableFits : edgeTableFits)[plane];
    return table;
}

void Filter::shareTable(int plane, bool temporal, const ConductionTable& table) {
    (temporal ? motionTableStore : edgeTableStore)[plane] = table.entries;
    (temporal ? motionTable : edgeTable)[plane] = table.entries.get() + tableMiddle;
    (temporal ? motionIndexLimit : edgeIndexLimit)[plane] = table.indexLimit;
    (temporal ? motionTableFits : edgeTableFits)[plane] = table.fitsSixteenBits;
    if (!temporal) {
        edgeTableEven[plane] = table.even;
    }
}

bool Filter::buildTable(int plane, bool temporal, ConductionTableCache* cache) {
    const std::string symbolName = temporal ? "motion" : "edge";
    const char* const formulaName = temporal ? "fmotion" : "fedge";
    const PlaneSetting formula = planeSetting(parameters, formulaName, plane);
    const double threshold =
        planeSetting(parameters, symbolName, plane).value.floatValue * static_cast<double>(workingOne);

    // Planes usually share their formula and threshold: evaluating 65536 entries again would take most
    // of a short run's start-up, and gives the same table.
    for (int earlier = 0; earlier < plane; ++earlier) {
        const double earlierThreshold =
            planeSetting(parameters, symbolName, earlier).value.floatValue * static_cast<double>(workingOne);
        // Compared bit for bit: -0 equals +0, yet a formula can tell them apart (1 / -0 is -inf).
        if (planeSetting(parameters, formulaName, earlier).value.stringValue != formula.value.stringValue ||
            std::bit_cast<uint64_t>(earlierThreshold) != std::bit_cast<uint64_t>(threshold)) {
            continue;
        }
        // A filter built with a cache shares its tables anyway; one without owns a table per plane.
        if (cache != nullptr) {
            shareTable(plane, temporal, planeTable(earlier, temporal));
        } else {
            copyTable(plane, temporal, planeTable(earlier, temporal));
        }
        return true;
    }
    // The same for tables that other filters built with this cache.
    if (cache != nullptr) {
        const ConductionTable kept = cache->find(temporal, formula.value.stringValue, threshold);
        if (kept.entries != nullptr) {
            shareTable(plane, temporal, kept);
            return true;
        }
    }

    FormulaParser parser;
    parser.addSymbol(symbolX).addSymbol(FormulaSymbol(symbolName, SymbolKind::VariableY, 0, nullptr));
    parser.parse(formula.value.stringValue, " ");
    FormulaExpression expression(parser.tokens());
    if (!expression.isValid()) {
        error = temporal ? std::string("invalid formula for fmotion") : "invalid formula for " + formula.name;
        return false;
    }
    const std::shared_ptr<int32_t[]> entries(new int32_t[tableSize]);
    int32_t* middle = entries.get() + tableMiddle;
    expression.evaluateOverIntegers(-tableMiddle, tableSize, threshold, -1.0, [&](int32_t k, double value) {
        const double g = finiteOrZero(value);
        // The temporal table holds the flux g * d; the spatial one the conduction in Q15.
        middle[k] =
            roundToInt32(temporal ? g * static_cast<double>(k) : g * static_cast<double>(conductionOne));
    });
    ConductionTable built;
    built.entries = entries;
    built.indexLimit = tableIndexLimit(middle);
    built.even = !temporal && tableIsEven(middle);
    built.fitsSixteenBits = temporal ? fluxesFitSixteenBits(middle, built.indexLimit)
                                     : conductionsFitSixteenBits(middle, built.indexLimit);
    shareTable(plane, temporal, built);
    if (cache != nullptr) {
        cache->keep(temporal, formula.value.stringValue, threshold, built);
    }
    return true;
}

Frame8 Filter::process(int n, const Frame8& output) {
    // A refused filter has no window; it is never asked for frames, and writes nothing if it is.
    if (!windowUsable()) {
        return output;
    }
    if (bitDepth != 8) {
        throw std::out_of_range("the source clip has more than 8 bits per sample");
    }
    if (!outputFits(output)) {
        throw std::out_of_range("output frame does not match the video format");
    }
    // Both set, so that a target left by a call that threw is never used.
    exportTarget = &output;
    deepExportTarget = nullptr;
    const bool exported = runWindow(n);
    exportTarget = nullptr;
    if (!exported) {
        forEachBand([&](int plane, int32_t rowBegin, int32_t rowEnd) {
            exportRows(output, plane, rowBegin, rowEnd);
        });
    }
    finishFrame(n);
    return output;
}

Frame16 Filter::process(int n, const Frame16& output) {
    if (!windowUsable()) {
        return output;
    }
    if (bitDepth == 8) {
        throw std::out_of_range("the source clip has 8 bits per sample");
    }
    if (!outputFits(output)) {
        throw std::out_of_range("output frame does not match the video format");
    }
    exportTarget = nullptr;
    deepExportTarget = &output;
    const bool exported = runWindow(n);
    deepExportTarget = nullptr;
    if (!exported) {
        forEachBand([&](int plane, int32_t rowBegin, int32_t rowEnd) {
            exportRows(output, plane, rowBegin, rowEnd);
        });
    }
    finishFrame(n);
    return output;
}

void Filter::exportRows(const Frame8& output, int plane, int32_t rowBegin, int32_t rowEnd) {
    convertBand(kernels->exportPlane, interiorPlane(ring[0]->planes[plane]), output.planes[plane], rowBegin,
                rowEnd);
}

void Filter::exportRows(const Frame16& output, int plane, int32_t rowBegin, int32_t rowEnd) {
    const auto exportKernel = kernels->exportHighDepthPlane;
    const int32_t depth = bitDepth;
    convertBand([&](const WorkSample* from, int32_t fromPitch, uint16_t* to, int32_t toPitch, int32_t w,
                    int32_t h) { exportKernel(from, fromPitch, to, toPitch, w, h, depth); },
                interiorPlane(ring[0]->planes[plane]), output.planes[plane], rowBegin, rowEnd);
}

bool Filter::runWindow(int n) {
    // A window is only slid when the previous call completed (lastFrame is noFrame otherwise).
    const bool inOrder =
        lastFrame != noFrame && static_cast<int64_t>(n) == static_cast<int64_t>(lastFrame) + 1;
    const int start = inOrder ? iterations : -1;
    // Until this call completes the window may be partly rewritten: a failed call must not be slid.
    lastFrame = noFrame;
    for (int p = start; p <= iterations; ++p) {
        if (canEnterWithPasses(p)) {
            // The last loop also exports the finished frame.
            if (enterWithPasses(p, static_cast<int64_t>(n) + p, p == iterations)) {
                return true;
            }
            continue;
        }
        if (bitDepth == 8) {
            if (p > 0) {
                measureMotion(p - 1, static_cast<int64_t>(n) + p - 1);
            }
            enterFrame(p, static_cast<int64_t>(n) + p);
        } else {
            // The motion search reads the new frame's 8-bit luma, made as it enters. It never reads the
            // working frames, so the order changes nothing else.
            enterHighDepthFrame(p, static_cast<int64_t>(n) + p);
            if (p > 0) {
                measureMotion(p - 1, static_cast<int64_t>(n) + p - 1);
            }
        }
        iterateWindow(p);
    }
    return false;
}

void Filter::finishFrame(int n) {
    lastFrame = n;
    slideWindow();
}

Frame8 Filter::fetchSource(int64_t frameNumber) {
    Frame8 frame = children.front()->getFrame(clampToInt(frameNumber));
    if (!hasVideoFormat(frame, colorspace, width, height)) {
        throw std::out_of_range("source frame does not match the clip's format");
    }
    return frame;
}

Frame16 Filter::fetchHighDepthSource(int64_t frameNumber) {
    Frame16 frame = children.front()->getFrame16(clampToInt(frameNumber));
    if (!hasVideoFormat(frame, colorspace, width, height)) {
        throw std::out_of_range("source frame does not match the clip's format");
    }
    return frame;
}

void Filter::motionLuma(int position, int64_t frameNumber, Plane8 luma[3]) {
    if (bitDepth == 8) {
        luma[0] = fetchSource(frameNumber - 1).planes[0];
        luma[1] = fetchSource(frameNumber).planes[0];
        luma[2] = fetchSource(frameNumber + 1).planes[0];
        return;
    }
    for (int k = 0; k < 3; ++k) {
        luma[k] = narrowedLuma[position - 1 + k];
    }
}

void Filter::measureMotion(int position, int64_t frameNumber) {
    Plane8 luma[3];
    motionLuma(position, frameNumber, luma);
    if (threadPool == nullptr || threadPool->threadCount() <= 1 || blockColumns == 0 || blockRows == 0) {
        estimateField(backMotion[position], luma[1], luma[0]);
        estimateField(foreMotion[position], luma[1], luma[2]);
        reachOf(backMotion[position]) = verticalReach(backMotion[position]);
        reachOf(foreMotion[position]) = verticalReach(foreMotion[position]);
        return;
    }
    // Both directions at once, each as a wavefront. Jobs alternate between the two fields and are
    // claimed in index order, so every row waits only for a row claimed before it, which always makes
    // progress.
    resetMotionProgress();
    parallelFor(threadPool, 2 * blockRows,
                [&](int job) { searchMotionRow(position, job & 1, job >> 1, luma); });
    keepSearchedReach(position);
}

int32_t& Filter::reachOf(const BlockMotion* field) {
    const std::size_t slot =
        motionRecordsPerField == 0
            ? 0
            : static_cast<std::size_t>(field - motionStore.get()) / motionRecordsPerField;
    return fieldReach[slot];
}

void Filter::keepSearchedReach(int position) {
    const int32_t* const reach[2] = {rowReach.get(), rowReach.get() + blockRows};
    reachOf(backMotion[position]) = *std::max_element(reach[0], reach[0] + blockRows);
    reachOf(foreMotion[position]) = *std::max_element(reach[1], reach[1] + blockRows);
}

void Filter::resetMotionProgress() {
    for (int32_t i = 0; i < 2 * blockRows; ++i) {
        rowProgress[i].value.store(0, std::memory_order_relaxed);
        rowProgress[i].sleeperNeeds.store(0, std::memory_order_relaxed);
    }
}

void Filter::searchMotionRow(int position, int direction, int32_t by, const Plane8 luma[3]) {
    // Block (bx, by) needs the records of its left, upper-left, upper and upper-right neighbours, so a
    // row may run two blocks behind the row above. A block takes a few hundred nanoseconds, about what
    // moving a progress line between two cores costs, so a row publishes its progress every few blocks
    // and reads the row above's only when what it last saw there is used up.
    constexpr int32_t blocksPerAdvance = 4;
    BlockMotion* const field = direction == 0 ? backMotion[position] : foreMotion[position];
    const Plane8& current = luma[1];
    const Plane8& reference = luma[direction == 0 ? 0 : 2];
    JobProgress* const progress = rowProgress.get() + direction * blockRows;
    int32_t aboveDone = by > 0 ? 0 : blockColumns;
    int64_t reach = 0;
    for (int32_t bx = 0; bx < blockColumns; ++bx) {
        const int32_t needed = std::min(bx + 2, blockColumns);
        if (aboveDone < needed) {
            threadPool->waitForProgress(progress[by - 1], needed);
            aboveDone = progress[by - 1].value.load(std::memory_order_acquire);
        }
        estimateBlockWith(kernels->blockSad, kernels->blockDifference, field, blockColumns, blockRows, bx, by,
                          current.data, current.pitch, reference.data, reference.pitch);
        const BlockMotion& record = field[static_cast<std::size_t>(by) * blockColumns + bx];
        reach = std::max(reach, std::abs(static_cast<int64_t>(record.dy)));
        if (bx + 1 == blockColumns) {
            // Before the row's last advance, which makes it visible to whoever waits for the whole row.
            rowReach[direction * blockRows + by] =
                static_cast<int32_t>(std::min<int64_t>(reach, std::numeric_limits<int32_t>::max() / 2));
        }
        if ((bx + 1) % blocksPerAdvance == 0 || bx + 1 == blockColumns) {
            threadPool->advanceProgress(progress[by], bx + 1);
        }
    }
}

void Filter::estimateField(BlockMotion* field, const Plane8& current, const Plane8& reference) const {
    if (blockColumns == 0 || blockRows == 0) {
        return;
    }
    kernels->estimateMotion(field, blockColumns, blockRows, current.data, current.pitch, reference.data,
                            reference.pitch);
}

void Filter::bandRows(int band, int& plane, int32_t& rowBegin, int32_t& rowEnd) const {
    plane = band >= bandStart[2] ? 2 : band >= bandStart[1] ? 1 : 0;
    rowBegin = (band - bandStart[plane]) * bandHeight[plane];
    rowEnd = rowBegin + bandHeight[plane];
}

void Filter::enterFrame(int position, int64_t frameNumber) {
    const Frame8 source = fetchSource(frameNumber);
    forEachBand([&](int plane, int32_t rowBegin, int32_t rowEnd) {
        importRows(source, position, plane, rowBegin, rowEnd);
    });
}

void Filter::enterHighDepthFrame(int position, int64_t frameNumber) {
    const Frame16 source = fetchHighDepthSource(frameNumber);
    forEachBand([&](int plane, int32_t rowBegin, int32_t rowEnd) {
        importRows(source, position, plane, rowBegin, rowEnd);
    });
}

void Filter::importRows(const Frame8& source, int position, int plane, int32_t rowBegin, int32_t rowEnd) {
    convertBand(kernels->importPlane, source.planes[plane], interiorPlane(ring[position]->planes[plane]),
                rowBegin, rowEnd);
}

void Filter::importRows(const Frame16& source, int position, int plane, int32_t rowBegin, int32_t rowEnd) {
    const Plane16& from = source.planes[plane];
    const WorkPlane to = interiorPlane(ring[position]->planes[plane]);
    rowEnd = std::min(rowEnd, std::min(from.height, to.height));
    if (rowBegin >= rowEnd) {
        return;
    }
    const int32_t w = std::min(from.width, to.width);
    kernels->importHighDepthPlane(from.row(rowBegin), from.pitch, to.row(rowBegin), to.pitch, w,
                                  rowEnd - rowBegin, bitDepth);
    if (plane == 0) {
        const Plane8& luma = narrowedLuma[position];
        kernels->narrowHighDepthPlane(from.row(rowBegin), from.pitch, luma.row(rowBegin), luma.pitch,
                                      std::min(w, luma.width), std::min(rowEnd, luma.height) - rowBegin,
                                      bitDepth);
    }
}

DiffusionArguments Filter::diffusionArguments(int position, int plane) const {
    DiffusionArguments a;
    a.destination = interiorPlane(spare->planes[plane]);
    a.current = interiorPlane(ring[position]->planes[plane]);
    a.previous = interiorPlane(ring[position - 1]->planes[plane]);
    a.next = interiorPlane(ring[position + 1]->planes[plane]);
    a.guide = interiorPlane(guide.planes[plane]);
    a.edgeTable = edgeTable[plane];
    a.motionTable = motionTable[plane];
    a.spatialStep = spatialStep[plane];
    a.temporalStep = temporalStep[plane];
    a.backRecords = backMotion[position];
    a.foreRecords = foreMotion[position];
    a.horizontalShift = subsamplingShift(widthDivisor(colorspace, plane));
    a.verticalShift = subsamplingShift(heightDivisor(colorspace, plane));
    a.plane = plane;
    a.edgeTableEven = edgeTableEven[plane];
    a.edgeIndexLimit = edgeIndexLimit[plane];
    a.motionIndexLimit = motionIndexLimit[plane];
    a.sixteenBitTables = sixteenBitTables[plane];
    return a;
}

void Filter::iterateFrame(int position) {
    const int planes = planeCount(colorspace);
    // Planes are independent within one iteration. Each band smooths the guide rows it reads (its own and
    // one either side) from the current plane on the way, so a band needs only the current planes with
    // their borders filled. Border filling touches only the edges and stays on this thread.
    DiffusionArguments arguments[3];
    for (int k = 0; k < planes; ++k) {
        fillBorder(ring[position]->planes[k]);
        arguments[k] = diffusionArguments(position, k);
    }
    forEachBand([&](int k, int32_t rowBegin, int32_t rowEnd) {
        kernels->smoothAndDiffuseRows(arguments[k], centerWeight, rowBegin, rowEnd);
    });
    std::swap(ring[position], spare);
}

int32_t Filter::verticalReach(const BlockMotion* field) const {
    int64_t reach = 0;
    const std::size_t records = static_cast<std::size_t>(blockColumns) * static_cast<std::size_t>(blockRows);
    for (std::size_t r = 0; r < records; ++r) {
        reach = std::max(reach, std::abs(static_cast<int64_t>(field[r].dy)));
    }
    return static_cast<int32_t>(std::min<int64_t>(reach, std::numeric_limits<int32_t>::max() / 2));
}

void Filter::iterateWindow(int count) {
    if (threadPool == nullptr || threadPool->threadCount() <= 1 || count <= 1) {
        for (int i = count - 1; i >= 0; --i) {
            iterateFrame(i);
        }
        return;
    }
    // Positions count - 1 down to 0, at most maximumFusedPasses to a loop, so that the plan's size
    // does not grow with the iterations.
    for (int position = count - 1; position >= 0; position -= maximumFusedPasses) {
        iteratePasses(position, std::min(position + 1, maximumFusedPasses));
    }
}

void Filter::planPasses(int firstPosition, int count, bool entering) {
    // Pass k iterates position firstPosition - k. Its current frame is not written before it runs (the
    // pass after it writes there), so every border can be filled before, and the swaps of iterateFrame
    // are made ahead, leaving each pass's arguments as they would be when it ran. A loop that enters a
    // frame fills the borders in jobs of its own, and the first pass's records are still being
    // searched: their reach is taken when they are done.
    const int planes = planeCount(colorspace);
    for (int k = 0; k < count; ++k) {
        const int position = firstPosition - k;
        borderFrames[k] = ring[position];
        for (int plane = 0; plane < planes; ++plane) {
            if (!entering) {
                fillBorder(ring[position]->planes[plane]);
            }
            borderProgress[3 * k + plane].value.store(0, std::memory_order_relaxed);
            borderProgress[3 * k + plane].sleeperNeeds.store(0, std::memory_order_relaxed);
            passArguments[3 * k + plane] = diffusionArguments(position, plane);
        }
        if (k > 0 || !entering) {
            passReach[2 * k] = reachOf(foreMotion[position]);
            passReach[2 * k + 1] = reachOf(backMotion[position]);
        }
        std::swap(ring[position], spare);
    }
    for (int band = 0; band < bandCount(); ++band) {
        bandProgress[band].value.store(0, std::memory_order_relaxed);
        bandProgress[band].sleeperNeeds.store(0, std::memory_order_relaxed);
    }
}

void Filter::iteratePasses(int firstPosition, int count) {
    planPasses(firstPosition, count, false);
    const int bands = bandCount();
    parallelFor(threadPool, count * bands, [&](int job) { runPassBand(job / bands, job % bands, 0, false); });
}

void Filter::waitForBands(int plane, int64_t firstRow, int64_t lastRow, int32_t progress) {
    const int64_t height = passArguments[plane].current.height;
    const int64_t first = std::max<int64_t>(firstRow, 0) / bandHeight[plane];
    const int64_t last = std::min<int64_t>(lastRow, height - 1) / bandHeight[plane];
    for (int64_t b = first; b <= last; ++b) {
        threadPool->waitForProgress(bandProgress[bandStart[plane] + b], progress);
    }
}

void Filter::waitForMotionRows(const DiffusionArguments& a, int32_t rowBegin, int32_t rowEnd) {
    // The diffusion reads the records of the block rows its rows fall in, the last for rows below them.
    const int32_t blockHeight = blockSize >> a.verticalShift;
    const int32_t rows = std::min(a.current.height / blockHeight, blockRows);
    rowEnd = std::min(rowEnd, a.current.height);
    if (rows <= 0 || rowBegin >= rowEnd) {
        return;
    }
    const int32_t first = std::min(rowBegin / blockHeight, rows - 1);
    const int32_t last = std::min((rowEnd - 1) / blockHeight, rows - 1);
    for (int32_t by = first; by <= last; ++by) {
        threadPool->waitForProgress(rowProgress[by], blockColumns);
        threadPool->waitForProgress(rowProgress[blockRows + by], blockColumns);
    }
}

int32_t Filter::freshBackReach() {
    int32_t reach = 0;
    for (int32_t by = 0; by < blockRows; ++by) {
        threadPool->waitForProgress(rowProgress[by], blockColumns);
        reach = std::max(reach, rowReach[by]);
    }
    return reach;
}

void Filter::runPassBand(int k, int band, int32_t base, bool entering) {
    // Pass k writes the frame that pass k - 1 read as its current frame (rows within 2 of the band, for
    // the guide and the stencil) and pass k - 2 as its previous one (displaced by its back records);
    // it reads pass k - 1's result displaced by its own fore records. So band b of pass k waits until
    // pass k - 1 has finished the bands within the fore reach (at least 2 rows) and pass k - 2 those
    // within its back reach. A band's progress is base + the passes that finished it, base 1 when the
    // loop imports the new frame first. Every wait is for a lower job, as the pool requires.
    int plane;
    int32_t rowBegin, rowEnd;
    bandRows(band, plane, rowBegin, rowEnd);
    const DiffusionArguments& a = passArguments[3 * k + plane];
    // Reach in this plane's rows: a displacement dy moves its rows by dy >> verticalShift.
    const auto inPlaneRows = [&](int32_t lumaRows) { return (lumaRows >> a.verticalShift) + 1; };
    if (entering) {
        threadPool->waitForProgress(borderProgress[3 * k + plane], 1);
    }
    if (k == 0 && entering) {
        // The new frame, which the first pass reads anywhere its fore records point, and the records.
        waitForBands(plane, 0, a.next.height - 1, base);
        waitForMotionRows(a, rowBegin, rowEnd);
    }
    if (k >= 1) {
        const int64_t reach = std::max(inPlaneRows(passReach[2 * k]), 2);
        waitForBands(plane, rowBegin - reach, rowEnd - 1 + reach, base + k);
    }
    if (k >= 2) {
        const int32_t backReach = k == 2 && entering ? freshBackReach() : passReach[2 * (k - 2) + 1];
        const int64_t reach = inPlaneRows(backReach);
        waitForBands(plane, rowBegin - reach, rowEnd - 1 + reach, base + k - 1);
    }
    kernels->smoothAndDiffuseRows(a, centerWeight, rowBegin, rowEnd);
    threadPool->advanceProgress(bandProgress[band], base + k + 1);
}

bool Filter::canEnterWithPasses(int position) const {
    return threadPool != nullptr && threadPool->threadCount() > 1 && position >= 1 &&
           position <= maximumFusedPasses && blockColumns > 0 && blockRows > 0;
}

bool Filter::enterWithPasses(int position, int64_t frameNumber, bool last) {
    // What entering frameNumber at position, the motion search of the frame before it and
    // iterateWindow(position) do, in one loop: the borders of the passes' current frames, the import's
    // bands, the search's rows, then the passes' bands and, in the window's last loop, the export of
    // the finished frame's bands, each waiting only for what it reads.
    Frame8 source;
    Frame16 deepSource;
    Plane8 luma[3];
    if (bitDepth == 8) {
        motionLuma(position - 1, frameNumber - 1, luma);
        source = fetchSource(frameNumber);
    } else {
        deepSource = fetchHighDepthSource(frameNumber);
        motionLuma(position - 1, frameNumber - 1, luma);
    }
    planPasses(position - 1, position, true);
    resetMotionProgress();
    const int planes = planeCount(colorspace);
    const int borderJobs = position * planes;
    const int bands = bandCount();
    const int searchJobs = 2 * blockRows;
    const bool exporting = last && (exportTarget != nullptr || deepExportTarget != nullptr);
    const int passJobs = position * bands;
    const int exportJobs = exporting ? bands : 0;
    parallelFor(threadPool, borderJobs + bands + searchJobs + passJobs + exportJobs, [&](int job) {
        if (job < borderJobs) {
            const int k = job / planes;
            const int plane = job - k * planes;
            fillBorder(borderFrames[k]->planes[plane]);
            threadPool->advanceProgress(borderProgress[3 * k + plane], 1);
            return;
        }
        job -= borderJobs;
        if (job < bands) {
            int plane;
            int32_t rowBegin, rowEnd;
            bandRows(job, plane, rowBegin, rowEnd);
            if (bitDepth == 8) {
                importRows(source, position, plane, rowBegin, rowEnd);
            } else {
                importRows(deepSource, position, plane, rowBegin, rowEnd);
            }
            threadPool->advanceProgress(bandProgress[job], 1);
            return;
        }
        if (job < bands + searchJobs) {
            if (bitDepth != 8) {
                // The search reads the new frame's narrowed luma, made by the import.
                waitForBands(0, 0, passArguments[0].next.height - 1, 1);
            }
            const int row = job - bands;
            searchMotionRow(position - 1, row & 1, row >> 1, luma);
            return;
        }
        job -= bands + searchJobs;
        if (job < passJobs) {
            runPassBand(job / bands, job % bands, 1, true);
            return;
        }
        // The frame at position 0 is final once the last pass has finished the band.
        const int band = job - passJobs;
        threadPool->waitForProgress(bandProgress[band], 1 + position);
        int plane;
        int32_t rowBegin, rowEnd;
        bandRows(band, plane, rowBegin, rowEnd);
        if (exportTarget != nullptr) {
            exportRows(*exportTarget, plane, rowBegin, rowEnd);
        } else {
            exportRows(*deepExportTarget, plane, rowBegin, rowEnd);
        }
    });
    keepSearchedReach(position - 1);
    return exporting;
}

void Filter::slideWindow() {
    WorkFrame* const oldSpare = spare;
    spare = ring[-1];
    for (int p = -1; p < iterations; ++p) {
        ring[p] = ring[p + 1];
    }
    ring[iterations] = oldSpare;
    if (lumaSlots != nullptr) {
        std::rotate(lumaSlots.get(), lumaSlots.get() + 1, lumaSlots.get() + iterations + 2);
    }
    if (iterations > 1) {
        std::rotate(backMotion.get(), backMotion.get() + 1, backMotion.get() + iterations);
        std::rotate(foreMotion.get(), foreMotion.get() + 1, foreMotion.get() + iterations);
    }
}

bool Filter::outputFits(const Frame8& output) const {
    return hasVideoFormat(output, colorspace, width, height);
}

bool Filter::outputFits(const Frame16& output) const {
    return hasVideoFormat(output, colorspace, width, height);
}

}  // namespace Filtering::Quillix::Filters::Spatial
