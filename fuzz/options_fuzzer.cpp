// The tool's command line and the size of --max-memory from arbitrary bytes. An input is a list of
// arguments separated by NUL bytes; the first argument also goes to the size parser on its own, and to
// the reader of a header's interlace field. A
// command line is refused with a UsageError or gives options whose denoiser values have the signature's
// types, finite numbers, and read back unchanged from the text the tool prints for them (the equivalent
// command line of --auto); a denoiser built from them either refuses them with a message or runs.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/memory_budget.h"
#include "cli/options.h"
#include "denoiser/conduction_tables.h"
#include "denoiser/denoiser.h"
#include "denoiser/spatial_filter.h"
#include "framework/memory_clip.h"
#include "pipeline/fields.h"

using namespace Quillix::Cli;
using Filtering::Value;
using Filtering::ValueType;

namespace {

void check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The size of text computed apart for the plain forms: digits, then nothing or one unit letter (with an
// optional "b" or "ib"); nothing for other forms or sizes beyond 2^53, where doubles stop being exact.
std::optional<uint64_t> plainSize(std::string_view text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') {
        ++digits;
    }
    if (digits == 0 || digits > 15) {
        return std::nullopt;
    }
    uint64_t value = std::stoull(std::string(text.substr(0, digits)));
    std::string unit;
    for (char c : text.substr(digits)) {
        unit += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    int shift = 0;
    if (!unit.empty() && unit != "b") {
        const std::string letters = "kmgt";
        const std::size_t power = letters.find(unit[0]);
        const std::string rest = unit.substr(1);
        if (power == std::string::npos || !(rest.empty() || rest == "b" || rest == "ib")) {
            return std::nullopt;
        }
        shift = 10 * static_cast<int>(power + 1);
    }
    if (value == 0 || value > (uint64_t{1} << 53) >> shift) {
        return std::nullopt;
    }
    return value << shift;
}

void checkSize(std::string_view text) {
    const std::optional<uint64_t> size = parseByteSize(text);
    if (size) {
        check(*size >= 1);
        check(!formatByteSize(*size).empty());
    }
    const std::optional<uint64_t> expected = plainSize(text);
    if (expected) {
        check(size == expected);
    }
}

// The memory a run of these options needs for a stream whose header fields are the first argument that
// starts with " W": more iterations never need less, and --max-memory refuses a run that needs more.
void checkMemory(const std::vector<std::string>& arguments, const Options& options, int32_t iterations) {
    Y4mFormat format;
    bool found = false;
    for (const std::string& argument : arguments) {
        if (argument.rfind(" W", 0) == 0) {
            try {
                format = parseY4mHeader("YUV4MPEG2" + argument);
                found = true;
            } catch (const Y4mError&) {
            }
            break;
        }
    }
    if (!found || iterations < 0 || iterations > (1 << 20)) {
        return;
    }
    const bool preview = !options.preview.empty();
    const RunMemory need = estimateRunMemory(format, iterations, format.bytesPerSample(), 2, preview);
    const RunMemory more = estimateRunMemory(format, iterations + 1, format.bytesPerSample(), 2, preview);
    check(need.used() <= need.reserved());
    check(more.used() >= need.used() && more.reserved() >= need.reserved());
    if (options.maxMemory > 0) {
        const std::string refusal = memoryRefusal(need, format, iterations, options.maxMemory);
        check(need.used() <= options.maxMemory || !refusal.empty());
    }
    (void)iterationsRefusal(format, iterations, need);
}

void checkCommandLine(const std::vector<std::string>& arguments) {
    static const Filtering::Signature signature = Filtering::Quillix::Denoiser::signature();
    Options options;
    try {
        options = parseCommandLine(arguments, signature);
    } catch (const UsageError&) {
        return;
    }
    check(options.threads >= 0 && options.threads <= maximumThreads);
    check(options.seek >= 0);
    check(options.denoiserValues.size() == static_cast<std::size_t>(signature.parameters.count()));
    std::vector<Value> reread(options.denoiserValues.size());
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Filtering::Parameter& entry = signature.parameters.at(i);
        const Value& value = options.denoiserValues[static_cast<std::size_t>(i)];
        check(value.type == entry.value.type);
        if (!value.defined || entry.name.empty()) {
            continue;
        }
        std::string text;
        if (value.type == ValueType::Float) {
            check(std::isfinite(value.floatValue));
            text = shortFloatText(value.floatValue);
        } else if (value.type == ValueType::Int) {
            text = std::to_string(value.intValue);
        } else if (value.type == ValueType::String) {
            text = value.stringValue;
        } else {
            continue;
        }
        // The text the tool prints for a value gives that value again.
        check(setDenoiserArgument(reread, signature, entry.name, text));
        const Value& again = reread[static_cast<std::size_t>(i)];
        check(again.type == value.type && again.defined);
        check(again.floatValue == value.floatValue && again.intValue == value.intValue &&
              again.stringValue == value.stringValue);
    }

    const Value& iterations =
        options.denoiserValues[static_cast<std::size_t>(denoiserEntryIndex(signature, "iterations"))];
    checkMemory(arguments, options, iterations.defined ? iterations.intValue : 5);

    // A denoiser of a small clip from these values, unless its window alone would be large: the tool
    // refuses those before it builds one.
    if (iterations.defined && iterations.intValue > 64) {
        return;
    }
    static Filtering::Quillix::Filters::Spatial::ConductionTableCache tables(64);
    const Filtering::Ref<Filtering::Clip> clip(
        new Filtering::MemoryClip(Filtering::Colorspace::YV12, 32, 32));
    const Filtering::Quillix::Filters::Spatial::Filter filter(
        Quillix::Pipeline::denoiserParameters(signature, options.denoiserValues, clip), &tables);
    (void)filter.error;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    std::vector<std::string> arguments;
    std::string current;
    for (std::size_t i = 0; i < size && arguments.size() < 64; ++i) {
        if (data[i] == 0) {
            arguments.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    if (arguments.size() < 64) {
        arguments.push_back(current);
    }
    checkSize(arguments.front());
    check(Quillix::Pipeline::interlaceLabel(Quillix::Pipeline::interlaceOf(arguments.front())) != nullptr);
    // editDistance, behind the suggested option names, is symmetric and at most the longer length.
    if (arguments.size() >= 2 && arguments[0].size() < 256 && arguments[1].size() < 256) {
        const int distance = editDistance(arguments[0], arguments[1]);
        check(distance == editDistance(arguments[1], arguments[0]));
        check(distance >= 0 &&
              static_cast<std::size_t>(distance) <= std::max(arguments[0].size(), arguments[1].size()));
    }
    checkCommandLine(arguments);
    return 0;
}
