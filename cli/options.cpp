/*
 * Turns the words of a command line into an Options record and produces the help text from the
 * same tables. Tool options sit in a static table whose handlers write straight into Options,
 * while denoiser options are looked up in the Signature passed in, so their names, types and
 * defaults are not repeated here. ArgumentReader walks the words once, tries the tool table before
 * the signature, and records the words that a printed command line should repeat. parseCommandLine
 * runs that walk first and then checks how the options and positional names fit together. Bad
 * input is reported by throwing UsageError with the option's name as typed. The reference
 * functions at the end read the same tables, so an option added there is parsed and documented
 * together.
 */
#include "cli/options.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "cli/exit_status.h"
#include "cli/help_layout.h"
#include "cli/memory_budget.h"
#include "framework/text.h"
#include "io/y4m.h"
#include "pipeline/warmup.h"

namespace Quillix::Cli {
namespace {

using Filtering::Parameter;
using Filtering::Signature;
using Filtering::Value;
using Filtering::ValueType;

// Decides how readToolOption finds the value. None refuses even an empty --NAME=, Required takes
// the next word whatever it looks like, and Optional takes the next word only when it is not empty
// and does not start with a dash.
enum class Argument { None, Required, Optional };

// One option of the tool itself. apply gets the option's name as typed (for messages) and its value.
struct ToolOption {
    // Written without the leading dashes. Lookups ignore case, so two entries must not differ in
    // case alone: the first would hide the second.
    const char* name;
    Argument argument;
    // May be null only for Argument::None, since the usage text and the missing-value message
    // append it to a string for the other kinds.
    const char* valueName;
    // Null leaves the "(default: ...)" phrase out of the help. It is text for the reader only: the
    // value that really applies is the one Options starts with, so the two must be changed
    // together.
    const char* defaultText;
    const char* meaning;
    // A plain function pointer, so the handlers in the table cannot capture anything. For a
    // Required option the value is present by the time this is called, which is why those handlers
    // dereference it unchecked; an Optional handler must test it.
    void (*apply)(Options& options, const std::string& name, const std::optional<std::string>& value);
};

// A whole number from minimum to maximum; text that is not one and one out of range get the same message.
int64_t parseCount(const std::string& name, const std::string& text, int64_t minimum = 0,
                   int64_t maximum = INT32_MAX) {
    // from_chars skips no spaces and accepts no plus sign, so " 5" and "+5" are refused. A minus
    // sign is read, and "-1" then fails the minimum.
    int64_t value = 0;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // Comparing the stop position with the end refuses trailing text such as "12abc", where
    // from_chars itself succeeds after "12". A number too large for 64 bits comes back as an error
    // code and gets the same message.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || value < minimum || value > maximum) {
        throw UsageError("option --" + name + " needs a whole number from " + std::to_string(minimum) +
                         " to " + std::to_string(maximum) + ", got \"" + text + "\"");
    }
    // Callers that narrow the result to int pass their own maximum, so that the range is checked
    // before the cast.
    return value;
}

// Only plain decimal numbers: from_chars alone would also read "nan", "inf" and "infinity".
bool isDecimalNumberText(std::string_view text) {
    // This looks at characters, not at their arrangement: "1e" and "--" pass here and are left for
    // from_chars to refuse. The plus sign has to be allowed for exponents such as 1e+5, although
    // from_chars refuses one at the front.
    if (text.empty()) {
        return false;
    }
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
            return false;
        }
    }
    return true;
}

// A decimal number that no float can hold: its magnitude is beyond the largest float, or so small that
// the nearest float would be 0. Such a value is refused as out of range, never read as 0 or infinity.
void refuseOutOfRangeFloat(const std::string& name, std::string_view text) {
    // from_chars gives the same error code for too large and too small and leaves value untouched,
    // so value cannot tell the two cases apart.
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    // Text that is malformed or within range returns quietly, so that the caller can report it
    // with its own message. The end check matters for "1e99x", which is not a number at all rather
    // than one out of range.
    if (!isDecimalNumberText(text) || result.ec != std::errc::result_out_of_range || result.ptr != end) {
        return;
    }
    // Reading the text again as a double shows which side it missed: 1e-60 is below 1 and so too
    // small, while 1e99 is too large. Doubles that overflow or underflow in turn still land on the
    // right side, as infinity or 0. fabs makes -1e99 count as large, and the copy supplies the
    // terminating null that strtod needs.
    const double wide = std::fabs(std::strtod(std::string(text).c_str(), nullptr));
    throw UsageError("option --" + name + " got \"" + std::string(text) + "\", which is too " +
                     (wide < 1.0 ? "small for a float (the smallest is 1.4e-45)"
                                 : "large for a float (the largest is 3.4028235e+38)"));
}

// Gives nothing for text that is not entirely one finite float, without saying why. Callers
// therefore run refuseOutOfRangeFloat first; otherwise 1e99 would be reported as if it were not a
// number.
std::optional<float> parseFloat(std::string_view text) {
    if (!isDecimalNumberText(text)) {
        return std::nullopt;
    }
    float value = 0.0f;
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value, std::chars_format::general);
    // The end check refuses a number followed by other text, such as "6dB" or "1.5.2".
    if (result.ec != std::errc() || result.ptr != end || !std::isfinite(value)) {
        return std::nullopt;
    }
    return value;
}

// Reads a noise level given by the user. The result is never negative, which choiceAsked relies
// on: it takes a level of 0 or more as given, so an explicit 0 counts as a request too.
double parseSigma(const std::string& name, const std::string& text) {
    refuseOutOfRangeFloat(name, text);
    const std::optional<float> sigma = parseFloat(text);
    if (!sigma || *sigma < 0.0f || *sigma > 255.0f) {
        throw UsageError("option --" + name + " needs a number from 0 to 255, got \"" + text + "\"");
    }
    // The float is widened to double here, so 0.1 becomes roughly 0.100000001; shortFloatText
    // narrows such a value again before printing it.
    return *sigma;
}

// Options that choose the arguments from the noise: a command line printed for the run leaves them out.
bool choosesArguments(std::string_view name) {
    // The name arrives as the user typed it, hence the comparison that ignores case. A new option
    // that steers the choice must be added to this list, or a printed command line would repeat it
    // beside the arguments already chosen.
    for (const char* chooser :
         {"auto", "estimate", "noise", "noisey", "noiseu", "noisev", "choose", "print-settings"}) {
        if (Filtering::equalIgnoringAsciiCase(name, chooser)) {
            return true;
        }
    }
    return false;
}

// The order of the entries is the order in the help, and it also settles ties in
// nearestOptionName. Handlers run as the words are read, so when an option is repeated, or two
// options write the same field, the later one wins.
const ToolOption toolOptions[] = {
    {"seek", Argument::Required, "N", "0",
     "first frame to write; the frames before it are still read as its neighbours",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // With the default bounds of parseCount this accepts 0 to 2147483647, so a parsed count
         // is never negative and a negative field can stand for "not given".
         o.seek = parseCount(n, *v);
     }},
    {"warmup", Argument::Required, "K", Pipeline::warmupRuleText().c_str(),
     "frames before --seek that are denoised in order and not written, so that a chunk equals a full run; "
     "0 rebuilds at --seek",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.warmup = parseCount(n, *v);
     }},
    {"fields", Argument::None, nullptr, "on for It and Ib inputs",
     "denoise interlaced frames as two half-height clips, the top fields and the bottom fields, woven back "
     "(also for Im)",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.fields = FieldMode::On; }},
    {"no-fields", Argument::None, nullptr, nullptr, "denoise interlaced frames as whole frames",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.fields = FieldMode::Off; }},
    {"frames", Argument::Required, "N", "all",
     "number of frames to write (with --demo: length of the demo clip)",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.frames = parseCount(n, *v);
     }},
    {"preview", Argument::Required, "FILE.png", "none",
     "write a PNG of one frame: source on the left, denoised on the right",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // Reached by --preview= and by an empty word after --preview. Without the check an empty
         // name would be stored as if a file had been named.
         if (v->empty()) {
             throw UsageError("option --" + n + " needs a file name");
         }
         o.preview = *v;
     }},
    {"preview-frame", Argument::Required, "N", "first frame written", "frame number shown by --preview",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.previewFrame = parseCount(n, *v);
     }},
    {"keep-partial", Argument::None, nullptr, nullptr,
     "when a signal (Ctrl-C) interrupts a run into a named OUTPUT, keep the whole frames written so far "
     "beside it as NAME.kept-K.y4m (never over an existing file) and print the command that writes the "
     "rest and how to join the two; no effect on - or a pipe, which have the frames already",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.keepPartial = true; }},
    {"progress", Argument::None, nullptr, "on when standard error is a terminal",
     "show progress on standard error",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         // Shares its field with --quiet, so "--quiet --progress" shows progress and the reverse
         // order hides it.
         o.progress = ProgressMode::On;
     }},
    {"quiet", Argument::None, nullptr, nullptr,
     "show nothing but warnings and errors: no progress, no phase lines, not the line of the settings --auto "
     "chose (--print-settings keeps that line; --estimate prints it on standard output)",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         o.progress = ProgressMode::Off;
     }},
    {"print-settings", Argument::None, nullptr, nullptr,
     "print the line of the settings --auto or --noise chose on standard error, even with --quiet",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.printSettings = true; }},
    {"demo", Argument::Optional, "DIR", ".",
     "denoise a built-in noisy clip; write demo-clean.y4m, demo-noisy.y4m, demo-denoised.y4m and demo.png "
     "into DIR and print the PSNR of the noisy and denoised clips",
     [](Options& o, const std::string&, const std::optional<std::string>& v) {
         o.demo = true;
         if (v) {
             // A bare --demo leaves the directory as Options set it, whereas --demo= gives an
             // empty value that is turned into the current folder.
             o.demoDirectory = v->empty() ? "." : *v;
         }
     }},
    {"demo-noise", Argument::Required, "SIGMA", "10",
     "standard deviation in 8-bit levels of the demo's Gaussian noise, 0 to 100",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // The same two steps as parseSigma, kept apart because the upper limit here is 100
         // instead of 255.
         refuseOutOfRangeFloat(n, *v);
         const std::optional<float> sigma = parseFloat(*v);
         if (!sigma || *sigma < 0.0f || *sigma > 100.0f) {
             throw UsageError("option --" + n + " needs a number from 0 to 100, got \"" + *v + "\"");
         }
         o.demoNoise = *sigma;
     }},
    {"threads", Argument::Required, "N", "all cores",
     "threads that share each frame's work; the output is the same for every N",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // The minimum of 1 refuses --threads 0, and the upper bound is checked before the value
         // is narrowed to int.
         o.threads = static_cast<int>(parseCount(n, *v, 1, maximumThreads));
     }},
    {"cpu", Argument::Required, "none|sse4.1|avx2|avx512", "the best this processor has",
     "highest instruction set the kernels may use; none forces the portable code",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // Left uninitialised on purpose of its use below: it is read only after parseCpuLevel has
         // reported success.
         Filtering::Quillix::CpuLevel level;
         if (!Filtering::Quillix::parseCpuLevel(*v, level)) {
             throw UsageError("option --" + n + " needs none, sse4.1, avx2 or avx512, got \"" + *v + "\"");
         }
         o.cpu = level;
     }},
    {"max-memory", Argument::Required, "SIZE", "the memory available",
     "most memory a run may take, e.g. 512M or 8G (K, M, G, T: multiples of 1024); a run that needs "
     "more is refused before it starts",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         const std::optional<uint64_t> size = parseByteSize(*v);
         if (!size) {
             throw UsageError("option --" + n + " needs a size such as 512M or 8G, got \"" + *v + "\"");
         }
         o.maxMemory = *size;
     }},
    {"auto", Argument::None, nullptr, "on",
     "measure the noise of each plane on the first frames and choose every denoiser argument by trying "
     "candidate settings on them (given denoiser options still win), with scene cuts on; given, a noise "
     "that cannot be measured is an error instead of a warning",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         // Asked is kept apart from ByDefault so that choiceAsked can tell a choice the user
         // requested from one that merely happens.
         o.autoSettings = Options::AutoSettings::Asked;
     }},
    {"no-auto", Argument::None, nullptr, nullptr,
     "measure nothing: every denoiser argument not given takes the denoiser's own default (the "
     "plug-in's, which only suits nearly clean video), and scene cuts stay off unless --scene-cuts",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         // Turns off only the default choice. If --estimate or a noise level is given as well,
         // choiceAsked still returns true and the arguments are chosen after all.
         o.autoSettings = Options::AutoSettings::Off;
     }},
    {"estimate", Argument::None, nullptr, nullptr,
     "print the measured noise and the arguments --auto would choose, then exit without writing video "
     "(OUTPUT may be omitted)",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.estimateOnly = true; }},
    {"plan-chunks", Argument::Required, "N", nullptr,
     "read INPUT once (finding its scene cuts, denoising nothing) and print N chunks as --seek S --frames F "
     "lines, each starting at the scene cut nearest its even split where there is one (with --warmup 0 "
     "there: "
     "the denoiser starts afresh at a cut), for chunked runs (see the README's \"Chunked runs\")",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         // The minimum of 1 lets parseCommandLine use "greater than 0" as the test for whether
         // this option was given.
         o.planChunks = static_cast<int>(parseCount(n, *v, 1, 100000));
     }},
    {"noise", Argument::Required, "SIGMA", "measured",
     "standard deviation of the noise in 8-bit levels, 0 to 255: choose the arguments as --auto does "
     "for this level",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         const double sigma = parseSigma(n, *v);
         // Writes all three planes, so its place among the options matters: "--noise 3 --noisey 5"
         // ends as 5, 3, 3, but "--noisey 5 --noise 3" ends as 3, 3, 3.
         o.noise[0] = o.noise[1] = o.noise[2] = sigma;
     }},
    {"noisey", Argument::Required, "SIGMA", "--noise", "--noise for the Y (luma) plane only",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.noise[0] = parseSigma(n, *v);
     }},
    {"noiseu", Argument::Required, "SIGMA", "--noise", "--noise for the U plane only",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.noise[1] = parseSigma(n, *v);
     }},
    {"noisev", Argument::Required, "SIGMA", "--noise", "--noise for the V plane only",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         o.noise[2] = parseSigma(n, *v);
     }},
    {"scene-cuts", Argument::None, nullptr, "off with --no-auto",
     "treat each scene as its own clip: frames across a detected cut are not temporal neighbours",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         // Shares its field with --no-scene-cuts, so the later of the two decides.
         o.sceneCuts = Options::SceneCuts::On;
     }},
    {"no-scene-cuts", Argument::None, nullptr, nullptr, "do not detect scene cuts",
     [](Options& o, const std::string&, const std::optional<std::string>&) {
         o.sceneCuts = Options::SceneCuts::Off;
     }},
    {"strict-formulas", Argument::None, nullptr, nullptr,
     "also refuse a conduction formula whose table has values that are not finite or outside 0 to 1 "
     "(otherwise a warning), with exit status 2",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.strictFormulas = true; }},
    {"lenient-formulas", Argument::None, nullptr, nullptr,
     "run a conduction formula with a word that is not an operator, a variable or a number, or with "
     "operands left over, as the plug-in reads it, with a warning (otherwise such a formula is refused "
     "with exit status 2)",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.lenientFormulas = true; }},
    {"quality", Argument::Required, "normal|high", "normal",
     "high also averages every denoised frame with its motion-matched neighbours, three frames on either "
     "side, for a cleaner result in about 1.2 to 1.5 times the time",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         if (Filtering::equalIgnoringAsciiCase(*v, "normal")) {
             // Stored even though it is the documented default, so that --quality normal can undo
             // an earlier --quality high.
             o.quality = Quality::Normal;
         } else if (Filtering::equalIgnoringAsciiCase(*v, "high")) {
             o.quality = Quality::High;
         } else {
             throw UsageError("option --" + n + " needs normal or high, got \"" + *v + "\"");
         }
     }},
    {"choose", Argument::Required, "trial|rule", "trial",
     "how --auto, --noise and --estimate choose the settings: trial tries candidate settings on five parts "
     "of the first 10 frames and keeps those of lowest estimated error (a few seconds); rule takes them "
     "from the noise level and the picture detail alone, at once",
     [](Options& o, const std::string& n, const std::optional<std::string>& v) {
         if (Filtering::equalIgnoringAsciiCase(*v, "trial")) {
             o.chooseByTrial = true;
         } else if (Filtering::equalIgnoringAsciiCase(*v, "rule")) {
             o.chooseByTrial = false;
         } else {
             throw UsageError("option --" + n + " needs trial or rule, got \"" + *v + "\"");
         }
     }},
    {"help", Argument::None, nullptr, nullptr, "show this help and exit (also -h)",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.help = true; }},
    {"help-formulas", Argument::None, nullptr, nullptr,
     "explain the conduction formulas: operators, variables, units, examples",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.helpFormulas = true; }},
    {"version", Argument::None, nullptr, nullptr, "show the version and exit (also -V)",
     [](Options& o, const std::string&, const std::optional<std::string>&) { o.version = true; }},
};

// Needs the whole name, as abbreviations are not matched. The pointer refers to the static table,
// so it stays valid and must not be freed; null sends the caller on to the denoiser's arguments.
const ToolOption* findToolOption(std::string_view name) {
    for (const ToolOption& option : toolOptions) {
        if (Filtering::equalIgnoringAsciiCase(name, option.name)) {
            return &option;
        }
    }
    return nullptr;
}

// Index of the first named signature entry called name (ignoring case), or -1.
int findDenoiserEntry(const Signature& signature, std::string_view name) {
    // Unnamed entries are passed over but still counted. The index therefore fits both the
    // signature and the value list from undefinedDenoiserValues, which holds one value for each
    // entry in the same order.
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Parameter entry = signature.parameters.at(i);
        if (!entry.name.empty() && Filtering::equalIgnoringAsciiCase(entry.name, name)) {
            return i;
        }
    }
    return -1;
}

// The type comes from the value declared in the signature, not from the look of the text, so "5"
// becomes a float for a Float entry. typedName serves the messages only.
Value parseDenoiserValue(const Parameter& entry, const std::string& typedName, const std::string& text) {
    switch (entry.value.type) {
        case ValueType::Int: {
            int32_t value = 0;
            const char* end = text.data() + text.size();
            const auto result = std::from_chars(text.data(), end, value);
            // The whole text must be one 32-bit number: "3.5" stops at the point and 3000000000
            // overflows, and both get this message.
            if (text.empty() || result.ec != std::errc() || result.ptr != end) {
                throw UsageError("option --" + typedName + " needs a whole number, got \"" + text + "\"");
            }
            return Value(value);
        }
        case ValueType::Float: {
            // Must come before parseFloat, which would turn an out-of-range number into the less
            // helpful message below.
            refuseOutOfRangeFloat(typedName, text);
            const std::optional<float> value = parseFloat(text);
            if (!value) {
                throw UsageError("option --" + typedName + " needs a finite decimal number, got \"" + text +
                                 "\"");
            }
            return Value(*value);
        }
        case ValueType::String:
            // Accepted as it stands, empty text included; a conduction formula is not examined at
            // this stage.
            return Value(text);
        case ValueType::Bool:
            if (Filtering::equalIgnoringAsciiCase(text, "true")) {
                return Value(true);
            }
            if (Filtering::equalIgnoringAsciiCase(text, "false")) {
                return Value(false);
            }
            throw UsageError("option --" + typedName + " needs true or false, got \"" + text + "\"");
        // Covers the remaining types, such as Clip, which no text can express.
        default:
            throw UsageError("option --" + typedName + " cannot be given on the command line");
    }
}

std::string lowerAscii(std::string_view text) {
    std::string lower(text);
    for (char& c : lower) {
        c = Filtering::asciiLower(c);
    }
    return lower;
}

// Goes through the tool options and then the named denoiser arguments, with no limit on the
// distance. Since the tool table is not empty there is a suggestion for any name, however far off.
std::string nearestOptionName(const Signature& signature, std::string_view name) {
    std::string best;
    int bestDistance = INT32_MAX;
    auto consider = [&](const std::string& candidate) {
        const int distance = editDistance(name, candidate);
        // Strictly less, so the first candidate keeps its place on a tie and tool options win over
        // denoiser arguments at the same distance.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = candidate;
        }
    };
    for (const ToolOption& option : toolOptions) {
        consider(option.name);
    }
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Parameter entry = signature.parameters.at(i);
        if (!entry.name.empty()) {
            consider(entry.name);
        }
    }
    return best;
}

// One-line meanings of the denoiser's general arguments. Names, types and defaults come from the
// signature; this only explains them, and an entry missing here still works and is listed.
struct Meaning {
    const char* name;
    const char* text;
};
constexpr Meaning denoiserMeanings[] = {
    {"tstep", "weight of the temporal term (towards the motion-compensated previous and next frames)"},
    {"sstep", "weight of the spatial term (towards the four neighbouring samples)"},
    {"edge",
     "spatial threshold in 8-bit levels: smaller differences are smoothed, larger ones kept as edges"},
    {"motion",
     "temporal threshold in 8-bit levels: smaller differences to the neighbour frames are smoothed"},
    {"iterations", "diffusion passes per frame; frame n reads frames n-1 to n+iterations"},
    {"center", "weight of the centre sample in the 3x3 guide smoothing (at least 1)"},
    {"fedge", "spatial conduction formula in reverse Polish notation over x and edge"},
    {"fmotion", "temporal conduction formula in reverse Polish notation over x and motion"},
};

// Null means that no text exists for this name; optionReference then shows a general phrase
// instead of leaving the argument out.
const char* meaningOf(std::string_view name) {
    for (const Meaning& m : denoiserMeanings) {
        if (Filtering::equalIgnoringAsciiCase(name, m.name)) {
            return m.text;
        }
    }
    return nullptr;
}

// Strings are put in quotes so that an empty default is still visible and a formula's limits are
// clear in the help.
std::string defaultText(const Value& value) {
    switch (value.type) {
        case ValueType::Int:
            return std::to_string(value.intValue);
        case ValueType::Float:
            return shortFloatText(value.floatValue);
        case ValueType::String:
            return "\"" + value.stringValue + "\"";
        case ValueType::Bool:
            return value.boolValue ? "true" : "false";
        default:
            return "none";
    }
}

// String shares the last case with the types that have no name of their own. Clip entries do not
// get here from optionReference, which skips them first.
const char* valueNameOf(ValueType type) {
    switch (type) {
        case ValueType::Int:
            return "N";
        case ValueType::Float:
            return "X";
        case ValueType::Bool:
            return "BOOL";
        default:
            return "TEXT";
    }
}

// Every denoiser value as declared, the named ones not yet given.
std::vector<Value> undefinedDenoiserValues(const Signature& signature) {
    // Unnamed entries are pushed too, although no option can set them: leaving them out would
    // shift the later indexes away from those of findDenoiserEntry.
    std::vector<Value> values;
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        Value value = signature.parameters.valueAt(i);
        if (!signature.parameters.at(i).name.empty()) {
            // Only the flag is cleared and the declared default stays in the value. The flag is
            // what later separates an argument the user gave from one still open to be chosen.
            value.defined = false;
        }
        values.push_back(value);
    }
    return values;
}

// Reads the command line one argument at a time; next is the index of the argument to read.
struct ArgumentReader {
    // These three are references, so the reader must not outlive the arguments, signature and
    // options it was built with.
    const std::vector<std::string>& arguments;
    const Signature& signature;
    Options& options;
    std::vector<std::string> positional;
    // Moved past a word as soon as that word is taken, so while an option is handled it already
    // points at the option's possible value.
    std::size_t next = 0;

    bool hasNext() const { return next < arguments.size(); }

    // The arguments from first to the last one read, kept for a printed command line, each with its role.
    void keepFrom(std::size_t first, const std::string& role) {
        // The range ends before next, so it must be called after the value has been read. For
        // "--seek 5" at index 2, first is 2 and next is 4, and both words are kept; for --seek=5
        // it is a single word.
        options.keptArguments.insert(options.keptArguments.end(),
                                     arguments.begin() + static_cast<std::ptrdiff_t>(first),
                                     arguments.begin() + static_cast<std::ptrdiff_t>(next));
        // resize gives the role only to the newly added places and leaves the earlier ones alone.
        // This keeps the two lists the same length, with one role for each word.
        options.keptArgumentRoles.resize(options.keptArguments.size(), role);
    }

    void readToolOption(const ToolOption& option, const std::string& name, std::optional<std::string> value) {
        // Tests whether a value is present, not whether it has text, so --quiet= is refused just
        // like --quiet=1.
        if (option.argument == Argument::None && value) {
            throw UsageError("option --" + name + " takes no value");
        }
        if (option.argument == Argument::Required && !value) {
            if (!hasNext()) {
                throw UsageError("option --" + name + " needs a value (" + option.valueName + ")");
            }
            // The next word is taken even when it starts with a dash. That way "--seek -5" reaches
            // parseCount and gets the message about the range, not one about an unknown option.
            value = arguments[next++];
        }
        // In "--demo out" the folder is taken, while in "--demo --quiet" the second word stays an
        // option. A folder whose name starts with a dash can still be given as --demo=-name.
        if (option.argument == Argument::Optional && !value && hasNext() && !arguments[next].empty() &&
            arguments[next][0] != '-') {
            value = arguments[next++];
        }
        option.apply(options, name, value);
    }

    // The last resort for a long option: a name found neither in the tool table nor in the
    // signature ends here as unknown, with the closest name suggested.
    void readDenoiserOption(const std::string& name, std::optional<std::string> value) {
        const int entry = findDenoiserEntry(signature, name);
        if (entry < 0) {
            throw UsageError("unknown option --" + name + " (did you mean --" +
                             nearestOptionName(signature, name) + "?)");
        }
        if (!value) {
            if (!hasNext()) {
                throw UsageError("option --" + name + " needs a value");
            }
            // Taken without looking at its first character, so that a negative number can follow
            // as a separate word.
            value = arguments[next++];
        }
        // Replaces the undefined value at the same index, so a repeated argument keeps its last
        // value. The slot exists because parseCommandLine fills denoiserValues before reading
        // starts.
        options.denoiserValues[static_cast<std::size_t>(entry)] =
            parseDenoiserValue(signature.parameters.at(entry), name, *value);
        options.denoiserArgumentsGiven = true;
    }

    // --NAME, --NAME VALUE or --NAME=VALUE, the argument at next - 1.
    void readLongOption(const std::string& argument) {
        // Remembered now because reading a value moves next on, and keepFrom needs the position of
        // the option itself.
        const std::size_t first = next - 1;
        // Refuses short forms such as -x and single-dash names such as -seek. The words "-", "--",
        // -h and -V were dealt with in readAll and do not arrive here.
        if (argument.size() < 3 || argument[1] != '-') {
            throw UsageError("unknown option " + argument + " (options are written --NAME; try --help)");
        }
        // The first equals sign separates name and value, so any later ones belong to the value.
        // The two leading dashes put it at index 2 or beyond, so the subtraction below cannot
        // wrap: in --seek=5 it is at 6, which gives a name of 4 characters.
        const std::size_t equals = argument.find('=');
        const std::string name =
            argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
        std::optional<std::string> value;
        if (equals != std::string::npos) {
            // An empty but present value for --NAME=, which differs from no value: the next word
            // is then not taken in its place.
            value = argument.substr(equals + 1);
        }
        // The tool table goes first, so a denoiser argument with the same name as a tool option
        // could not be reached from the command line.
        if (const ToolOption* option = findToolOption(name)) {
            readToolOption(*option, name, value);
            if (!choosesArguments(name)) {
                // The role is the name as the table spells it, so --SEEK is recorded as "seek".
                // For an option that chooses arguments nothing is kept, neither its name nor its
                // value.
                keepFrom(first, option->name);
            }
            return;
        }
        readDenoiserOption(name, value);
        keepFrom(first, "");
    }

    // Classifies each word, and the order of the tests matters: a lone "-" and an empty word have
    // to be seen as positional before the tests for options.
    void readAll() {
        bool optionsEnded = false;
        while (hasNext()) {
            const std::string& argument = arguments[next++];
            if (optionsEnded || argument == "-" || argument.empty() || argument[0] != '-') {
                positional.push_back(argument);
                // The size is read after the push, so the first positional word is INPUT and the
                // second OUTPUT. Further ones get no role and are refused later, unless a help or
                // version request returns first.
                keepFrom(next - 1, positional.size() == 1 ? "INPUT" : positional.size() == 2 ? "OUTPUT" : "");
            } else if (argument == "--") {
                optionsEnded = true;
                // Kept as well, because a printed line needs it for a following name that starts
                // with a dash. Any later "--" is an ordinary positional word.
                keepFrom(next - 1, "");
            } else if (argument == "-h" || argument == "-V") {
                (argument == "-h" ? options.help : options.version) = true;
            } else {
                readLongOption(argument);
            }
        }
    }
};

// INPUT and OUTPUT from the positional arguments.
void placeInputAndOutput(Options& options, const std::vector<std::string>& positional) {
    // Exactly two names are needed. positional[2] in the message is evaluated only in the branch
    // with more than two, so the index is valid.
    if (positional.size() != 2) {
        throw UsageError(positional.size() < 2
                             ? "missing " + std::string(positional.empty() ? "INPUT and " : "") +
                                   "OUTPUT (usage: qx_denoise [OPTIONS] INPUT OUTPUT; try --help)"
                             : "too many arguments: \"" + positional[2] +
                                   "\" (usage: qx_denoise [OPTIONS] INPUT OUTPUT)");
    }
    options.input = positional[0];
    options.output = positional[1];
    // An empty word counts as a positional argument, for instance when a quoted shell variable is
    // unset, so it has to be refused here by name.
    if (options.input.empty() || options.output.empty()) {
        throw UsageError(std::string(options.input.empty() ? "INPUT" : "OUTPUT") +
                         " is an empty name: name a file, or - for standard " +
                         (options.input.empty() ? "input" : "output"));
    }
}

// Checks that the preview frame will be among those written. A negative previewFrame means it was
// not given, and a negative frames means there is no limit.
void checkPreviewFrame(const Options& options) {
    if (options.previewFrame >= 0 && options.previewFrame < options.seek) {
        throw UsageError("--preview-frame " + std::to_string(options.previewFrame) + " comes before --seek " +
                         std::to_string(options.seek) + ": only written frames can be previewed");
    }
    // The end is exclusive: --seek 100 --frames 50 writes frames 100 to 149, so frame 150 is
    // refused. With --frames 0 no frame passes.
    if (options.previewFrame >= 0 && options.frames >= 0 &&
        options.previewFrame >= options.seek + options.frames) {
        throw UsageError("--preview-frame " + std::to_string(options.previewFrame) +
                         " is not among the frames written (--seek " + std::to_string(options.seek) +
                         " --frames " + std::to_string(options.frames) + ")");
    }
}

// " (default: TEXT)", never broken after "default:"; when whole, nowhere.
std::string defaultPhrase(std::string text, bool whole) {
    // Used for the denoiser's own defaults, where a formula should stay in one piece; the longer
    // wording of the tool options may wrap.
    if (whole) {
        std::replace(text.begin(), text.end(), ' ', unbreakableSpace);
    }
    return std::string(" (default:") + unbreakableSpace + text + ")";
}

}  // namespace

// Narrows to float first so that the shortest digits that read back as the same float are printed:
// a float 0.1 held in a double would otherwise show its extra digits. to_chars writes no
// terminating null, so the returned end pointer sets the length, and 64 characters are more than
// any float needs in this form.
std::string shortFloatText(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, static_cast<float>(value));
    return std::string(text, result.ptr);
}

// Counts the fewest insertions, deletions and replacements that turn one name into the other,
// ignoring ASCII case. One row of the usual table is enough: after round i, row[j] is the distance
// between the first i characters of x and the first j of y. If one name is empty, the result is
// the length of the other.
int editDistance(std::string_view a, std::string_view b) {
    const std::string x = lowerAscii(a);
    const std::string y = lowerAscii(b);
    std::vector<int> row(y.size() + 1);
    for (std::size_t j = 0; j <= y.size(); ++j) {
        // Row zero: reaching j characters from nothing takes j insertions.
        row[j] = static_cast<int>(j);
    }
    for (std::size_t i = 1; i <= x.size(); ++i) {
        // Holds the previous row's value at j - 1, which row itself loses as soon as that place is
        // overwritten.
        int diagonal = row[0];
        row[0] = static_cast<int>(i);
        for (std::size_t j = 1; j <= y.size(); ++j) {
            // Still the previous row's value here; it has to be saved before row[j] is replaced,
            // because it becomes the diagonal of the next step.
            const int above = row[j];
            const int substitution = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
            // For "ab" against "b" the row goes from 0, 1 to 1, 1 and then to 2, 1: in the last
            // step the letters match, so the diagonal 1 is taken at no cost and the distance is 1.
            row[j] = std::min(std::min(row[j - 1] + 1, above + 1), substitution);
            diagonal = above;
        }
    }
    return row[y.size()];
}

// Every word is read before any combination is checked, so the order of the options does not
// affect these checks. It also means that an unknown option or a bad value is reported even when
// --help is present.
Options parseCommandLine(const std::vector<std::string>& arguments, const Signature& signature) {
    Options options;
    options.denoiserValues = undefinedDenoiserValues(signature);
    ArgumentReader reader{arguments, signature, options, {}, 0};
    reader.readAll();
    // Returns before the positional words are counted, since asking for help needs no INPUT or
    // OUTPUT.
    if (options.help || options.helpFormulas || options.version) {
        return options;
    }
    // Placed ahead of the demo and chunk cases so that the contradiction is refused for them as
    // well.
    if (options.strictFormulas && options.lenientFormulas) {
        throw UsageError("--strict-formulas and --lenient-formulas contradict each other; give one");
    }
    // The demo brings its own clip, so a leftover word is most likely a mistake. It comes before
    // the chunk plan, so with both options given the demo is what gets checked.
    if (options.demo) {
        if (!reader.positional.empty()) {
            throw UsageError(
                "--demo reads no INPUT and writes no OUTPUT; give only its folder, e.g. --demo out");
        }
        return options;
    }
    if (options.planChunks > 0) {
        if (reader.positional.size() != 1) {
            throw UsageError(
                "--plan-chunks reads one INPUT and writes no OUTPUT (usage: qx_denoise --plan-chunks N "
                "INPUT)");
        }
        options.input = reader.positional[0];
        return options;
    }
    // Only the case of a single name ends here. With two names --estimate goes on like a normal
    // run, and with none it gets the message about missing names below.
    if (options.estimateOnly && reader.positional.size() == 1) {
        options.input = reader.positional[0];
        return options;
    }
    placeInputAndOutput(options, reader.positional);
    checkPreviewFrame(options);
    return options;
}

// True when the user requested a choice explicitly, by --auto, --estimate or a noise level for at
// least one plane. Levels below 0 mean not given.
bool choiceAsked(const Options& options) {
    return options.autoSettings == Options::AutoSettings::Asked || options.estimateOnly ||
           options.noise[0] >= 0.0 || options.noise[1] >= 0.0 || options.noise[2] >= 0.0;
}

// Also true when nothing was said about it. What remains false is --no-auto without --estimate or
// a noise level.
bool choosesFromNoise(const Options& options) {
    return options.autoSettings == Options::AutoSettings::ByDefault || choiceAsked(options);
}

// An unknown name is reported by returning false, whereas text that does not fit the argument's
// type throws UsageError. Neither denoiserArgumentsGiven nor the kept arguments change, so a value
// set this way does not count as typed by the user.
bool setDenoiserArgument(Options& options, const Signature& signature, std::string_view name,
                         std::string_view text) {
    const int entry = findDenoiserEntry(signature, name);
    if (entry < 0) {
        return false;
    }
    options.denoiserValues[static_cast<std::size_t>(entry)] =
        parseDenoiserValue(signature.parameters.at(entry), std::string(name), std::string(text));
    return true;
}

bool setDenoiserArgument(std::vector<Value>& values, const Signature& signature, std::string_view name,
                         std::string_view text) {
    const int entry = findDenoiserEntry(signature, name);
    // The extra size check is needed because this list comes from the caller and need not have one
    // value for each signature entry.
    if (entry < 0 || static_cast<std::size_t>(entry) >= values.size()) {
        return false;
    }
    values[static_cast<std::size_t>(entry)] =
        parseDenoiserValue(signature.parameters.at(entry), std::string(name), std::string(text));
    return true;
}

// Makes the lookup available outside this unit, with -1 for a name that is not found.
int denoiserEntryIndex(const Signature& signature, std::string_view name) {
    return findDenoiserEntry(signature, name);
}

// Builds the help entries anew on each call: the tool options in table order, then the denoiser's
// arguments in signature order.
std::vector<OptionGroup> optionReference(const Signature& signature) {
    std::vector<OptionGroup> groups(2);
    groups[0].title = "Tool options";
    for (const ToolOption& option : toolOptions) {
        std::string usage = std::string("--") + option.name;
        if (option.argument == Argument::Required) {
            usage += std::string(" ") + option.valueName;
        } else if (option.argument == Argument::Optional) {
            usage += std::string(" [") + option.valueName + "]";
        }
        std::string meaning = option.meaning;
        if (option.defaultText != nullptr) {
            meaning += defaultPhrase(option.defaultText, false);
        }
        groups[0].options.push_back({usage, meaning});
    }
    groups[1].title = "Denoiser options (--NAME VALUE or --NAME=VALUE, names in any case)";
    for (int32_t i = 0; i < signature.parameters.count(); ++i) {
        const Parameter entry = signature.parameters.at(i);
        // An unnamed entry cannot be typed as an option, and parseDenoiserValue refuses a clip, so
        // neither is listed.
        if (entry.name.empty() || entry.value.type == ValueType::Clip) {
            continue;
        }
        std::string usage = "--" + entry.name + " " + valueNameOf(entry.value.type);
        // A name ending in y, u or v whose stem is another argument is that argument for one plane.
        const std::string stem = entry.name.substr(0, entry.name.size() - 1);
        const char last = Filtering::asciiLower(entry.name.back());
        // The stem has to be a named entry that comes earlier in the signature, so an argument
        // that merely ends in one of these letters is listed as an ordinary one. For example,
        // edgey counts as the plane version of edge only if edge precedes it. The length test
        // rules out an empty stem.
        const bool perPlane = entry.name.size() > 1 && (last == 'y' || last == 'u' || last == 'v') &&
                              findDenoiserEntry(signature, stem) >= 0 &&
                              findDenoiserEntry(signature, stem) < i;
        if (perPlane) {
            const char* plane = last == 'y' ? "Y (luma)" : last == 'u' ? "U" : "V";
            // The default shown is the general argument, not the entry's own declared value, since
            // that is what applies when the plane's option is not given.
            groups[1].options.push_back({usage, "--" + stem + " for the " + plane + " plane only" +
                                                    defaultPhrase("the value of --" + stem, false)});
            continue;
        }
        const char* meaning = meaningOf(entry.name);
        // An argument without a written meaning is still listed, with its name, type and default
        // from the signature.
        groups[1].options.push_back({usage, std::string(meaning != nullptr ? meaning : "denoiser argument") +
                                                defaultPhrase(defaultText(entry.value), true)});
    }
    return groups;
}

const std::vector<ExitStatusHelp>& exitStatusReference() {
    // Built on the first call and kept until the program ends, so callers may hold on to the
    // reference.
    static const std::vector<ExitStatusHelp> statuses = {
        {exitSuccess, "done"},
        {exitFailure, "input, output or truncated-input error"},
        {exitUsage, "bad arguments, refused denoiser arguments or conduction formulas"},
        {exitPipeClosed, "standard output was closed by its reader; the run ends quietly"},
    };
    return statuses;
}

const std::vector<ExampleHelp>& exampleReference() {
    // The first entry has a special part: helpText prints it near the top as the recommended run,
    // so it must stay first and the list must not be empty.
    static const std::vector<ExampleHelp> examples = {
        {"ffmpeg -i in.mkv -f yuv4mpegpipe - | qx_denoise - - | x264 --demuxer y4m -o out.264 -",
         "The recommended run: denoise in a pipeline from a decoder to an encoder, the settings chosen from "
         "the noise measured on the first frames"},
        {"ffmpeg -i in.mkv -f yuv4mpegpipe - | qx_denoise --quiet --edge 6 --motion 6 - - | "
         "x264 --demuxer y4m -o out.264 -",
         "The same with the thresholds given by hand and no progress line"},
        {"qx_denoise --edge 8 --motion 6 --preview check.png --preview-frame 100 in.y4m out.y4m",
         "Denoise a file and write a PNG of frame 100, source beside denoised"},
        {"qx_denoise --fedge \"1 1 x edge / 2 ^ + /\" --iterations 3 in.y4m out.y4m",
         "Another spatial conduction function, fewer passes"},
        {"qx_denoise --demo demo", "Denoise the built-in noisy clip and print how much it gained"},
    };
    return examples;
}

const char* defaultSettingsAdvice() {
    // Describes in words what choosesFromNoise decides when no option is given, so a change to
    // that default must be made here too.
    return "By default the noise is measured on the first frames and the settings are chosen by trying "
           "candidates on them; --no-auto keeps the denoiser's own defaults (the plug-in's), which only suit "
           "nearly clean video.";
}

// The column of the meanings is the smaller of 26 and a third of the width: a width of 80 gives
// 26, a width of 60 gives 20. Everything after the usage lines comes from the reference functions,
// so the help follows the tables without edits here.
std::string helpText(const Signature& signature, std::size_t width) {
    // Meanings from column 26, nearer on a narrow terminal.
    const std::size_t column = std::min<std::size_t>(26, width / 3);
    std::string text =
        "Usage: qx_denoise [OPTIONS] INPUT OUTPUT\n"
        "       qx_denoise --demo [DIR] [OPTIONS]\n";
    text += filledText(
        "Denoises a YUV4MPEG2 (Y4M) stream. INPUT and OUTPUT are Y4M files, - for standard "
        "input/output.",
        width, 0, 0);
    text += filledText(defaultSettingsAdvice(), width, 0, 0);
    text += filledText("Supported: " + std::string(supportedChromaList()) + ".", width, 0, 2);
    text += '\n';
    text += filledText(std::string(exampleReference().front().meaning) + ":", width, 0, 0);
    text += commandLines(exampleReference().front().command, width, 2);
    for (const OptionGroup& group : optionReference(signature)) {
        text += '\n';
        text += filledText(group.title + ":", width, 0, 2);
        for (const OptionHelp& option : group.options) {
            text += termLines(option.usage, option.meaning, width, column);
        }
    }
    text += "\nExit status:\n";
    for (const ExitStatusHelp& status : exitStatusReference()) {
        text += termLines(std::to_string(status.status), status.meaning, width, column);
    }
    return text;
}

}  // namespace Quillix::Cli
