#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "framework/clip.h"
#include "framework/frame.h"
#include "framework/parameters.h"

namespace Filtering {

// Turns the frames of its child clips into one output frame per request. A filter is always held and
// destroyed by its exact type, so it has no virtual destructor.
class Filter {
public:
    std::vector<Ref<Clip>> children;  // the Clip-typed parameter values, in parameter order
    Parameters parameters;
    int32_t width = -1;  // output format: that of the first child
    int32_t height = -1;
    Colorspace colorspace = Colorspace::None;
    int32_t bitDepth = 8;  // of the first child as well
    std::string error;     // empty after a successful construction, else why the parameters were refused

    explicit Filter(const Parameters& p);
    Filter(const Filter&) = default;
    Filter& operator=(const Filter&) = default;

    // Computes frame n into the planes of output (a frame the caller owns) and returns a copy of output.
    // The caller makes every child able to serve frames before the call and calls releaseFrames on
    // every child after it.
    virtual Frame8 process(int n, const Frame8& output) = 0;

protected:
    ~Filter() = default;
};

// The base of filters that read child clips; it adds nothing to Filter.
class ChildFilter : public Filter {
public:
    explicit ChildFilter(const Parameters& p) : Filter(p) {}

protected:
    ~ChildFilter() = default;
};

}  // namespace Filtering
