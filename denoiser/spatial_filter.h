#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "denoiser/conduction_tables.h"
#include "denoiser/cpu.h"
#include "denoiser/diffusion.h"
#include "denoiser/kernels.h"
#include "denoiser/memory_estimate.h"
#include "denoiser/motion.h"
#include "framework/colorspace.h"
#include "framework/filter.h"
#include "framework/frame.h"
#include "framework/parameters.h"
#include "framework/thread_pool.h"

namespace Filtering::Quillix::Filters::Spatial {

class FilterInspector;

// The "qx_denoise" denoiser: iterated spatio-temporal anisotropic diffusion over a sliding window of
// working frames. Everything it needs while processing (tables, working frames, motion fields) is
// built by the constructor, so process() allocates nothing and evaluates no formula.
//
// The window and its pipelined recursion. With R iterations, the result for frame m is B(m, R), where
// B(m, 0) is source frame m and iteration j of frame m reads frame m - 1 after j iterations and frame
// m + 1 after j - 1. The window holds frames n - 1 to n + R at positions -1 to R, staggered: frame
// n + i has had R - i iterations. Every new frame that enters at position R gives one more iteration
// to each frame in the window, from position R - 1 down to 0, so that each reads its successor already
// stepped this round and its predecessor not yet, as the recursion asks; frame n then has all R and is
// written out,
// and the window slides by one. A request for the frame right after the previous one therefore costs
// one frame's entry, one motion search and R diffusion passes. Any other request rebuilds the window:
// frames n - 1 to n + R are entered from the source, and frame n - 1 stays unprocessed, standing in for
// the frames before n. A rebuild therefore gives frame n a slightly different result from a slide; a
// run in order from a rebuild at frame a gives B(m, R) of the recursion started at a.
//
// A refused parameter list leaves its reason in `error`; such a filter may only be destroyed.
// The filter is held by value or by its exact type (final, no virtual destructor), is not copyable,
// and serves one call at a time. Programs use it through denoiser/denoiser.h; the plug-in's wrapper
// holds it by value.
class Filter final : public Filtering::ChildFilter {
public:
    // Number of entries of every conduction table: one per difference -32768..32767.
    static constexpr int32_t tableSize = 65536;
    static constexpr int32_t tableMiddle = 32768;

    explicit Filter(const Parameters& p);
    // The same, sharing the tables that `tables` holds for its settings and leaving there those it builds
    // (they live while the cache or a filter holds them); null builds every table. The output does not
    // depend on the cache.
    Filter(const Parameters& p, ConductionTableCache* tables);
    ~Filter();
    Filter(const Filter&) = delete;
    Filter& operator=(const Filter&) = delete;

    // "qx_denoise": the unnamed source clip, then the 20 named optional arguments.
    static Signature signature();

    // Writes frame n, after all its iterations, into output. Requests for n right after the previous
    // one slide the window; any other request rebuilds it from the source frames.
    // Requires an 8-bit source clip.
    Frame8 process(int n, const Frame8& output) override;
    // The same for a source clip of 9 to 16 bits (bitDepth), whose frames come from Clip::getFrame16: the
    // samples enter the working scale of 8-bit video, the motion search reads 8-bit luma (s >> (b - 8)),
    // and output gets b-bit samples. Throws std::out_of_range when the filter's source is 8-bit.
    Frame16 process(int n, const Frame16& output);

    // Lays the planes of a working frame of colorspace c out one after another from cursor (each plane
    // width / widthDivisor + 2 by height / heightDivisor + 2, pitch = width) and advances the cursor.
    static WorkFrame carveWorkingFrame(Colorspace c, WorkSample*& cursor, int32_t width, int32_t height);
    // v when finite, otherwise 0.
    static double finiteOrZero(double v);
    // Nearest integer with halves away from zero; NaN gives 0, values beyond int32 saturate.
    static int32_t roundToInt32(double v);
    // What the constructor allocates for a video of this colorspace and size with this many iterations,
    // without allocating it. Any sizes and counts give a result (saturated when it does not fit).
    static DenoiserMemory memoryNeeded(Colorspace c, int32_t width, int32_t height, int32_t iterations,
                                       int32_t bitDepth = 8);

    // Spreads each frame's work over pool (planes and row bands of every guide and diffusion pass, the
    // two motion fields of a frame); null runs everything on the calling thread. The output does not
    // depend on the pool or its size. The pool must outlive the calls to process.
    void setThreadPool(ThreadPool* pool) { threadPool = pool; }
    // Caps the instruction sets the kernels may use (CpuLevel::None: the portable code). The output
    // is the same at every level; by default the best the processor has is used.
    void setCpuLimit(CpuLevel cap) { kernels = &kernelTable(cap); }
    CpuLevel cpuLevel() const { return kernels->level; }

    // A request for frame n reads source frames n - framesBefore() to n + framesAfter().
    static constexpr int32_t framesBefore() { return 1; }
    int32_t framesAfter() const { return iterations; }

private:
    // Tests read the internal state through it (tests/support/filter_inspector.h).
    friend class FilterInspector;

    struct FreeDeleter {
        void operator()(void* p) const;
    };

    // Construction steps.
    bool readSettings();
    void allocateWorkingMemory();
    bool buildTable(int plane, bool temporal, ConductionTableCache* cache);
    // Gives the plane a table built before: its own copy, or one shared with the cache.
    void copyTable(int plane, bool temporal, const ConductionTable& table);
    void shareTable(int plane, bool temporal, const ConductionTable& table);
    // The plane's table with what the filter keeps of it.
    ConductionTable planeTable(int plane, bool temporal) const;

    // Pipeline steps, each on one frame; inside each, row bands of every plane (import, export and
    // every diffusion pass) or the rows of both motion directions (the wavefront search) run on the pool.
    bool windowUsable() const { return ring != nullptr && error.empty(); }
    // Brings frame n with all its iterations to window position 0; returns whether it also exported it
    // into the export target.
    bool runWindow(int n);
    // Rows [rowBegin, rowEnd) of one plane of the frame at window position 0 into output.
    void exportRows(const Frame8& output, int plane, int32_t rowBegin, int32_t rowEnd);
    void exportRows(const Frame16& output, int plane, int32_t rowBegin, int32_t rowEnd);
    // Records frame n as produced and slides the window.
    void finishFrame(int n);
    Frame8 fetchSource(int64_t frameNumber);
    Frame16 fetchHighDepthSource(int64_t frameNumber);
    // The luma planes that the motion search reads for frame number - 1, number and number + 1 (those at
    // window positions position - 1 .. position + 1).
    void motionLuma(int position, int64_t frameNumber, Plane8 luma[3]);
    void measureMotion(int position, int64_t frameNumber);
    void resetMotionProgress();
    // Block row by of the motion search of the frame at position (direction 0 against the frame before,
    // 1 against the one after), as a job of a wavefront on the pool; luma as motionLuma gives it.
    void searchMotionRow(int position, int direction, int32_t by, const Plane8 luma[3]);
    void estimateField(BlockMotion* field, const Plane8& current, const Plane8& reference) const;
    void enterFrame(int position, int64_t frameNumber);
    void enterHighDepthFrame(int position, int64_t frameNumber);
    // Rows [rowBegin, rowEnd) of one plane of a source frame into the working frame at position (deep
    // luma also narrowed for the motion search).
    void importRows(const Frame8& source, int position, int plane, int32_t rowBegin, int32_t rowEnd);
    void importRows(const Frame16& source, int position, int plane, int32_t rowBegin, int32_t rowEnd);
    // Whether enterWithPasses can bring the frame to this position: on a pool, with a block grid, with
    // the passes in one loop.
    bool canEnterWithPasses(int position) const;
    // Enters the frame at position, searches the motion of the frame before it and runs
    // iterateWindow(position)'s passes, as one loop of jobs on the pool; in the window's last loop
    // (last) also exports the finished frame into the export target, and returns whether it did.
    bool enterWithPasses(int position, int64_t frameNumber, bool last);
    void iterateFrame(int position);
    // One iteration of every frame at positions count - 1 down to 0, as iterateFrame on each in turn
    // would give. On the pool the passes run as one loop of band jobs: a band of a pass waits only for
    // the bands of the two passes before it whose rows it reads or overwrites, not for whole passes.
    void iterateWindow(int count);
    // Passes for positions firstPosition down to firstPosition - count + 1 in one loop of band jobs.
    void iteratePasses(int firstPosition, int count);
    // The plan of those passes: borders, arguments, the reach of the fields, progress reset. Entering:
    // the loop also enters a frame, fills the borders and searches the first pass's records.
    void planPasses(int firstPosition, int count, bool entering);
    // Band band of pass k, once what it reads and overwrites is ready; progress counts from base.
    void runPassBand(int k, int band, int32_t base, bool entering);
    // Waits until the plane's bands holding rows firstRow..lastRow have reached progress.
    void waitForBands(int plane, int64_t firstRow, int64_t lastRow, int32_t progress);
    // Waits until both directions of the motion search have finished the block rows that rows
    // [rowBegin, rowEnd) of a pass with these arguments read.
    void waitForMotionRows(const DiffusionArguments& a, int32_t rowBegin, int32_t rowEnd);
    // The vertical reach of the back records being searched, once every row of them is done.
    int32_t freshBackReach();
    // Passes per loop of iterateWindow: the defaults' iterations fit one loop.
    static constexpr int maximumFusedPasses = 8;
    // The largest |dy| of a field's records, in luma rows: how far a pass reads the neighbour frames
    // away from its own rows.
    int32_t verticalReach(const BlockMotion* field) const;
    // The vertical reach of a field of motionStore, kept when it is searched, so that the passes that
    // read it later need not scan it again.
    int32_t& reachOf(const BlockMotion* field);
    // Keeps the reach of both fields at position from the rows of the wavefront search just finished.
    void keepSearchedReach(int position);
    DiffusionArguments diffusionArguments(int position, int plane) const;
    // Row bands of every plane of the video, numbered across planes, so one parallel loop covers a frame.
    int bandCount() const { return bandStart[3]; }
    void bandRows(int band, int& plane, int32_t& rowBegin, int32_t& rowEnd) const;
    // Runs job(plane, rowBegin, rowEnd) for every band, on the pool when there is one.
    template <typename Job>
    void forEachBand(Job&& job) {
        parallelFor(threadPool, bandCount(), [&](int band) {
            int plane;
            int32_t rowBegin, rowEnd;
            bandRows(band, plane, rowBegin, rowEnd);
            job(plane, rowBegin, rowEnd);
        });
    }
    void slideWindow();
    bool outputFits(const Frame8& output) const;
    bool outputFits(const Frame16& output) const;

    // One store backing every working frame: guide, the R + 2 frames of the window, spare.
    std::unique_ptr<WorkSample[], FreeDeleter> workStore;
    std::size_t workStoreSize = 0;
    // R + 2 pointers to working frames; ring points at window position 0, so ring[-1] is valid.
    std::unique_ptr<WorkFrame*[]> ringSlots;
    WorkFrame** ring = nullptr;
    // The frame records of the window and the spare (their samples lie in workStore).
    std::unique_ptr<WorkFrame[]> frameRecords;
    WorkFrame* spare = nullptr;
    WorkFrame guide;
    // For 9- to 16-bit sources: the 8-bit luma of each frame of the window, in the order of ring (so
    // narrowedLuma[-1] is valid), sliding with it; the planes lie in lumaStore.
    std::unique_ptr<uint8_t[]> lumaStore;
    std::unique_ptr<Plane8[]> lumaSlots;
    Plane8* narrowedLuma = nullptr;
    // R + 2 motion fields per direction, all records in one allocation.
    std::unique_ptr<BlockMotion[]> motionStore;
    std::size_t motionRecordsPerField = 0;
    // Per field of motionStore, in its order: its vertical reach, as verticalReach gives it.
    std::unique_ptr<int32_t[]> fieldReach;
    // How many blocks of each block row the wavefront motion search has finished, per direction.
    std::unique_ptr<JobProgress[]> rowProgress;
    // The largest |dy| of each block row of the search, per direction, written before the row's last
    // progress.
    std::unique_ptr<int32_t[]> rowReach;
    // iterateWindow's plan and progress: per pass the arguments of each plane and the reach of its
    // fields (fore, back); per band how many passes of the loop have finished it.
    std::unique_ptr<DiffusionArguments[]> passArguments;
    std::unique_ptr<int32_t[]> passReach;
    std::unique_ptr<JobProgress[]> bandProgress;
    // Per pass and plane of a loop that enters a frame: the current frame whose borders a job fills, and
    // whether it has.
    WorkFrame* borderFrames[maximumFusedPasses] = {};
    std::unique_ptr<JobProgress[]> borderProgress;
    // The output of the process() call under way (one of them, per sample type).
    const Frame8* exportTarget = nullptr;
    const Frame16* deepExportTarget = nullptr;
    std::unique_ptr<BlockMotion*[]> backMotion;
    std::unique_ptr<BlockMotion*[]> foreMotion;
    // Tables of 65536 entries each; the pointers stand at the entry for difference 0.
    // Without a cache each is the filter's own; with one, those of the cache are shared, and planes of
    // the same formula and threshold share one.
    std::shared_ptr<const int32_t[]> edgeTableStore[3];
    std::shared_ptr<const int32_t[]> motionTableStore[3];
    const int32_t* edgeTable[3] = {nullptr, nullptr, nullptr};
    const int32_t* motionTable[3] = {nullptr, nullptr, nullptr};
    int32_t spatialStep[3] = {0, 0, 0};
    int32_t temporalStep[3] = {0, 0, 0};
    int32_t iterations = 0;
    int32_t centerWeight = 0;
    int32_t lastFrame = -2;
    int32_t blockColumns = 0;
    int32_t blockRows = 0;
    ThreadPool* threadPool = nullptr;
    const KernelTable* kernels = &kernelTable();
    // Whether a plane's spatial table is even, which lets kernels share a look-up between neighbours.
    bool edgeTableEven[3] = {false, false, false};
    // Whether a plane's conductions and fluxes fit 16 bits (conductionsFitSixteenBits, fluxesFitSixteenBits).
    bool edgeTableFits[3] = {false, false, false};
    bool motionTableFits[3] = {false, false, false};
    // Beyond these differences each table is constant (tableIndexLimit), so look-ups clamp to them.
    int32_t edgeIndexLimit[3] = {32767, 32767, 32767};
    int32_t motionIndexLimit[3] = {32767, 32767, 32767};
    // Whether a plane's tables and steps allow the exact 16-bit arithmetic (tablesFitSixteenBits).
    bool sixteenBitTables[3] = {false, false, false};
    // bandStart[k] is the first band of plane k; bandStart[3] the total.
    int bandStart[4] = {0, 0, 0, 0};
    int32_t bandHeight[3] = {0, 0, 0};
};

}  // namespace Filtering::Quillix::Filters::Spatial
