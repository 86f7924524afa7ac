/*
 * Gathers the clips among a filter's parameters as its children and takes the output format from
 * the first.
 */
#include "framework/filter.h"

namespace Filtering {

Filter::Filter(const Parameters& p) : parameters(p) {
    for (int32_t i = 0; i < p.count(); ++i) {
        Value v = p.valueAt(i);
        if (v.type == ValueType::Clip) {
            children.push_back(v.clipValue);
        }
    }
    // A refused filter keeps its default format: width and height -1, bitDepth 8.
    if (children.empty() || !children.front()) {
        error = "a source clip is required";
        return;
    }
    width = children.front()->width;
    height = children.front()->height;
    colorspace = children.front()->colorspace;
    bitDepth = children.front()->bitDepth;
}

}  // namespace Filtering
