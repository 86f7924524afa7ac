/*
 * A least-recently-used store behind one mutex: find moves a hit to the back of the deque and keep
 * drops the front when full, so position in the deque records the order of use.
 */
#include "denoiser/conduction_tables.h"

#include <bit>
#include <utility>

namespace Filtering::Quillix::Filters::Spatial {

ConductionTable ConductionTableCache::find(bool temporal, const std::string& formula, double threshold) {
    const uint64_t bits = std::bit_cast<uint64_t>(threshold);
    const std::lock_guard<std::mutex> lock(mutex);
    for (auto entry = kept.begin(); entry != kept.end(); ++entry) {
        if (entry->temporal == temporal && entry->thresholdBits == bits && entry->formula == formula) {
            // Moved out first, because erase destroys the element and invalidates the iterator.
            Entry used = std::move(*entry);
            kept.erase(entry);
            kept.push_back(std::move(used));
            return kept.back().table;
        }
    }
    return ConductionTable();
}

void ConductionTableCache::keep(bool temporal, const std::string& formula, double threshold,
                                const ConductionTable& table) {
    // With capacity 0 the size test below would pop an empty deque.
    if (capacity == 0 || table.entries == nullptr) {
        return;
    }
    // Built before the lock is taken, so copying the formula text does not hold up other threads.
    Entry entry{temporal, formula, std::bit_cast<uint64_t>(threshold), table};
    const std::lock_guard<std::mutex> lock(mutex);
    if (kept.size() >= capacity) {
        kept.pop_front();
    }
    kept.push_back(std::move(entry));
}

std::size_t ConductionTableCache::size() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return kept.size();
}

}  // namespace Filtering::Quillix::Filters::Spatial
