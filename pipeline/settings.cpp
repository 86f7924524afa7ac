/*
 * Turns the denoiser's value list, which runs parallel to its signature, into plain numbers and
 * formulas for three planes, and builds the denoiser's parameter list around a clip. Names are
 * matched without regard to ASCII case, and a plane's own entry wins over the general one only
 * where it was given. makePipelineSettings keeps both the list and its resolved form, so that
 * later stages need not look names up again.
 */
#include "pipeline/settings.h"

#include <string_view>
#include <utility>

#include "denoiser/denoiser.h"
#include "framework/text.h"

namespace Quillix::Pipeline {
namespace {

using Filtering::Signature;
using Filtering::Value;

constexpr const char* planeSuffix[3] = {"y", "u", "v"};

// The value of the named entry (as given or as declared), or null when the signature has no such entry.
const Value* findValue(const Signature& signature, const std::vector<Value>& values, std::string_view name) {
    // Stops at the end of the shorter list, so a values vector shorter than the signature gives
    // null instead of a read past its end.
    for (int32_t i = 0; i < signature.parameters.count() && static_cast<std::size_t>(i) < values.size();
         ++i) {
        if (Filtering::equalIgnoringAsciiCase(signature.parameters.at(i).name, name)) {
            return &values[static_cast<std::size_t>(i)];
        }
    }
    return nullptr;
}

// An absent entry counts as 0. Any type but Int is read from floatValue, so this is for numeric
// entries only.
double numberOf(const Value* value) {
    if (value == nullptr) {
        return 0.0;
    }
    return value->type == Filtering::ValueType::Int ? static_cast<double>(value->intValue)
                                                    : value->floatValue;
}

// The plane's own entry if it was given, else the general entry.
const Value* planeValue(const Signature& signature, const std::vector<Value>& values,
                        const std::string& general, int plane) {
    const Value* own = findValue(signature, values, general + planeSuffix[plane]);
    // With edge given as 5 and edgey undefined, plane 0 gets 5. The general entry is returned
    // whether given or not, so its declared default serves when neither was given.
    return own != nullptr && own->defined ? own : findValue(signature, values, general);
}

}  // namespace

DenoiserArguments resolveDenoiserArguments(const Signature& signature, const std::vector<Value>& values) {
    DenoiserArguments arguments;
    for (int p = 0; p < 3; ++p) {
        arguments.edge[p] = numberOf(planeValue(signature, values, "edge", p));
        arguments.motion[p] = numberOf(planeValue(signature, values, "motion", p));
        const Value* edgeFormula = planeValue(signature, values, "fedge", p);
        const Value* motionFormula = planeValue(signature, values, "fmotion", p);
        arguments.edgeFormula[p] = edgeFormula != nullptr ? edgeFormula->stringValue : std::string();
        arguments.motionFormula[p] = motionFormula != nullptr ? motionFormula->stringValue : std::string();
    }
    arguments.spatialStep = numberOf(findValue(signature, values, "sstep"));
    arguments.temporalStep = numberOf(findValue(signature, values, "tstep"));
    const Value* iterations = findValue(signature, values, "iterations");
    const Value* center = findValue(signature, values, "center");
    arguments.iterations = iterations != nullptr ? iterations->intValue : 0;
    arguments.center = center != nullptr ? center->intValue : 0;
    return arguments;
}

Filtering::Parameters denoiserParameters(const Signature& signature, const std::vector<Value>& values,
                                         const Filtering::Ref<Filtering::Clip>& clip) {
    Filtering::Parameters parameters;
    bool clipPlaced = false;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Filtering::Parameter entry = signature.parameters.at(i);
        // Only the first clip entry takes the clip; the others keep their own values, for which
        // values must have an element at the entry's signature position.
        if (entry.value.type == Filtering::ValueType::Clip && !clipPlaced) {
            parameters.add(Filtering::Parameter(Value(clip), entry.name));
            clipPlaced = true;
        } else {
            parameters.add(Filtering::Parameter(values[static_cast<std::size_t>(i)], entry.name));
        }
    }
    return parameters;
}

PipelineSettings makePipelineSettings(std::vector<Value> denoiserValues, bool fields, bool sceneCuts,
                                      Quality quality, Filtering::Quillix::CpuLevel cpu) {
    PipelineSettings settings;
    // Resolved before the move below, which empties the list this reads from.
    settings.arguments = resolveDenoiserArguments(Filtering::Quillix::Denoiser::signature(), denoiserValues);
    settings.denoiserValues = std::move(denoiserValues);
    settings.fields = fields;
    settings.sceneCuts = sceneCuts;
    settings.quality = quality;
    settings.cpu = cpu;
    return settings;
}

}  // namespace Quillix::Pipeline
