#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace Filtering::Quillix::Filters::Spatial {

// A built conduction (spatial) or flux (temporal) table and what the kernels derive from it.
struct ConductionTable {
    std::shared_ptr<const int32_t[]> entries;  // 65536 entries, difference -32768 first; null: none
    int32_t indexLimit = 32767;                // tableIndexLimit of the entries
    bool even = false;                         // tableIsEven of the entries (spatial tables only)
    // conductionsFitSixteenBits (spatial) or fluxesFitSixteenBits (temporal) of the entries up to
    // indexLimit; false is always safe (the 32-bit kernels).
    bool fitsSixteenBits = false;
};

// Tables that filters built, kept by kind, formula text and threshold, so that a later filter with the
// same settings takes them instead of evaluating its formula 65536 times again. A table depends on
// nothing else, so the filter's output is the same either way. Thresholds match bit for bit (-0 is not
// +0). Holds at most `capacity` tables (256 KiB each), dropping the one used longest ago (the filters that
// share it keep it); filters may be built on any thread with one cache.
class ConductionTableCache {
public:
    explicit ConductionTableCache(std::size_t capacity) : capacity(capacity) {}
    ConductionTableCache(const ConductionTableCache&) = delete;
    ConductionTableCache& operator=(const ConductionTableCache&) = delete;

    // The kept table for these settings (now the one used last); one without entries when there is none.
    ConductionTable find(bool temporal, const std::string& formula, double threshold);
    void keep(bool temporal, const std::string& formula, double threshold, const ConductionTable& table);
    std::size_t size() const;

private:
    struct Entry {
        bool temporal = false;
        std::string formula;
        uint64_t thresholdBits = 0;
        ConductionTable table;
    };
    std::size_t capacity;
    mutable std::mutex mutex;
    std::deque<Entry> kept;  // the one used longest ago first
};

}  // namespace Filtering::Quillix::Filters::Spatial
