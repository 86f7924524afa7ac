/*
 * Builds the averager for high quality from the denoiser's own arguments. The luma motion
 * threshold is looked up by name, with signature and values paired by index, then scaled into the
 * match cost limit that the averager is constructed with.
 */
#include "cli/quality.h"

#include <algorithm>
#include <cmath>
#include <string_view>

#include "framework/text.h"

namespace Quillix::Cli {
namespace {

using Filtering::Signature;
using Filtering::Value;

// Value of a float denoiser argument: as given, else the general argument's (for a per-plane name such
// as "motiony"), else the declared default.
double denoiserFloat(const Signature& signature, const std::vector<Value>& values, std::string_view name,
                     std::string_view general) {
    double found = 0.0;
    // The general name goes first, so a defined per-plane value found afterwards replaces it. The
    // general value is taken whether or not it is marked as defined; if neither name is found, the
    // result is 0.
    for (std::string_view candidate : {general, name}) {
        for (int32_t i = 0; i < signature.parameters.count() && static_cast<std::size_t>(i) < values.size();
             ++i) {
            if (!Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, candidate)) {
                continue;
            }
            const Value& value = values[static_cast<std::size_t>(i)];
            if (candidate == general || value.defined) {
                found = value.type == Filtering::ValueType::Int ? static_cast<double>(value.intValue)
                                                                : value.floatValue;
            }
        }
    }
    return found;
}

}  // namespace

std::unique_ptr<Filtering::Quillix::Filters::Spatial::TemporalAverager> makeQualityAverager(
    Filtering::Colorspace colorspace, int32_t width, int32_t height, int32_t bitDepth,
    const Signature& signature, const std::vector<Value>& values) {
    const double motion = denoiserFloat(signature, values, "motiony", "motion");
    // A motion of 5 or -5 gives 72 x 5 = 360, and a non-finite one gives 0. The cap keeps the
    // rounded value within int32_t.
    const double threshold =
        std::isfinite(motion) ? std::min(qualityThresholdPerMotionLevel * std::fabs(motion), 1.0e9) : 0.0;
    auto averager = std::make_unique<Filtering::Quillix::Filters::Spatial::TemporalAverager>(
        colorspace, width, height, qualityAverageRadius, static_cast<int32_t>(std::lround(threshold)),
        bitDepth);
    averager->enableLocalThresholds();
    return averager;
}

}  // namespace Quillix::Cli
