/*
 * Drives a filter frame by frame and drops what its children fetched after each request. Both
 * looping forms of runInOrder go through processFrame, which ties the release to a scope.
 */
#include "support/run.h"

namespace Filtering::Quillix::Filters {
namespace {

// Releases the children's fetched frames when a request ends, however it ends.
class ReleaseChildren {
public:
    explicit ReleaseChildren(Filtering::Filter& f) : filter(f) {}
    // A copy would release the children a second time.
    ReleaseChildren(const ReleaseChildren&) = delete;
    ReleaseChildren& operator=(const ReleaseChildren&) = delete;
    ~ReleaseChildren() {
        for (const Ref<Clip>& child : filter.children) {
            if (child) {
                child->releaseFrames();
            }
        }
    }

private:
    Filtering::Filter& filter;
};

}  // namespace

void processFrame(Filtering::Filter& filter, int n, FrameBuffer& output) {
    // Needs a name: an unnamed temporary would be destroyed before process runs.
    ReleaseChildren release(filter);
    filter.process(n, output.frame());
}

void runInOrder(Filtering::Filter& filter, int32_t frameCount,
                const std::function<void(int32_t n, const FrameBuffer& frame)>& sink) {
    // Each frame overwrites the last, so a sink that keeps one must copy it.
    FrameBuffer output(filter.colorspace, filter.width, filter.height);
    for (int32_t n = 0; n < frameCount; ++n) {
        processFrame(filter, n, output);
        sink(n, output);
    }
}

std::vector<FrameBuffer> runInOrder(Filtering::Filter& filter, int32_t frameCount) {
    std::vector<FrameBuffer> frames;
    // A negative count cast to size_t would become a huge reservation.
    if (frameCount > 0) {
        frames.reserve(static_cast<std::size_t>(frameCount));
    }
    for (int32_t n = 0; n < frameCount; ++n) {
        frames.emplace_back(filter.colorspace, filter.width, filter.height);
        processFrame(filter, n, frames.back());
    }
    return frames;
}

std::vector<FrameBuffer> runInOrder(Filtering::Filter& filter) {
    // Without a usable first child the result is empty.
    const bool hasSource = !filter.children.empty() && filter.children.front();
    return runInOrder(filter, hasSource ? filter.children.front()->frameCount : 0);
}

}  // namespace Filtering::Quillix::Filters
