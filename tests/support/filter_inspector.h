#pragma once

#include <cstddef>
#include <cstdint>

#include "denoiser/spatial_filter.h"

namespace Filtering::Quillix::Filters::Spatial {

// Read-only view of a denoiser's internal state, for tests: inspect(filter).ringFrameCount().
class FilterInspector {
public:
    explicit FilterInspector(const Filter& f) : filter(f) {}

    int32_t iterationCount() const { return filter.iterations; }
    int32_t centerWeightValue() const { return filter.centerWeight; }
    int32_t lastFrameNumber() const { return filter.lastFrame; }
    int32_t spatialStepOf(int plane) const { return filter.spatialStep[plane]; }
    int32_t temporalStepOf(int plane) const { return filter.temporalStep[plane]; }
    // Entry 0 of a plane's table (index it from -32768 to 32767), or null when it was not built.
    const int32_t* edgeTableOf(int plane) const { return filter.edgeTable[plane]; }
    const int32_t* motionTableOf(int plane) const { return filter.motionTable[plane]; }
    int32_t edgeIndexLimitOf(int plane) const { return filter.edgeIndexLimit[plane]; }
    int32_t motionIndexLimitOf(int plane) const { return filter.motionIndexLimit[plane]; }
    bool sixteenBitTablesOf(int plane) const { return filter.sixteenBitTables[plane]; }
    std::size_t workStoreSamples() const { return filter.workStoreSize; }
    const WorkSample* workStoreData() const { return filter.workStore.get(); }
    // R + 2 once allocated, else 0. Window positions run from -1 to R.
    int32_t ringFrameCount() const { return filter.ring != nullptr ? filter.iterations + 2 : 0; }
    const WorkFrame& ringFrame(int position) const { return *filter.ring[position]; }
    const WorkFrame* spareFrame() const { return filter.spare; }
    const WorkFrame& guideFrame() const { return filter.guide; }
    // Fields per direction (R + 2 once allocated, else 0) and records per field.
    int32_t motionFieldCount() const { return filter.backMotion != nullptr ? filter.iterations + 2 : 0; }
    std::size_t motionFieldRecords() const { return filter.motionRecordsPerField; }
    const BlockMotion* backMotionField(int index) const { return filter.backMotion[index]; }
    const BlockMotion* foreMotionField(int index) const { return filter.foreMotion[index]; }

private:
    const Filter& filter;
};

inline FilterInspector inspect(const Filter& filter) {
    return FilterInspector(filter);
}

}  // namespace Filtering::Quillix::Filters::Spatial
