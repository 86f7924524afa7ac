#pragma once

#include <cstdint>

namespace Filtering::Quillix {

// Adds and multiplies byte counts, saturating at the largest value: an absurd size stays absurd
// instead of wrapping into a small one.
inline uint64_t saturatingAdd(uint64_t a, uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}
inline uint64_t saturatingMultiply(uint64_t a, uint64_t b) {
    return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// What a denoiser allocates when it is built, in bytes. The store of working samples is reserved
// whole, but its working frames only touch their own planes' part of it (the rest of a subsampled
// video's store is never written), so it counts twice: reserved and used.
struct DenoiserMemory {
    uint64_t workStoreReserved = 0;
    uint64_t workStoreUsed = 0;
    uint64_t motionFields = 0;  // both directions, with the wavefront's progress counters
    uint64_t tables = 0;        // the six conduction tables
    uint64_t records = 0;       // frame records and window pointers
    uint64_t narrowedLuma = 0;  // a deeper source's 8-bit luma for the motion search, with its records

    uint64_t reserved() const {
        return saturatingAdd(
            saturatingAdd(saturatingAdd(workStoreReserved, motionFields), saturatingAdd(tables, records)),
            narrowedLuma);
    }
    uint64_t used() const {
        return saturatingAdd(
            saturatingAdd(saturatingAdd(workStoreUsed, motionFields), saturatingAdd(tables, records)),
            narrowedLuma);
    }
};

}  // namespace Filtering::Quillix
