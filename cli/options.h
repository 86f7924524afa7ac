#pragma once

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "cli/help_layout.h"
#include "denoiser/cpu.h"
#include "framework/clip.h"
#include "framework/parameters.h"
#include "pipeline/settings.h"

namespace Quillix::Cli {

// A command line that cannot be run: the message is one line for standard error.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// More threads than this gain nothing and would only exhaust the process.
inline constexpr int maximumThreads = 256;

enum class ProgressMode { Automatic, On, Off };
// The run's choices that the frame pipeline takes as they are.
using FieldMode = Pipeline::FieldMode;
using Quality = Pipeline::Quality;

struct Options {
    std::string input;
    std::string output;
    int64_t seek = 0;
    int64_t warmup = -1;  // -1: warmupFrames(iterations)
    FieldMode fields = FieldMode::Automatic;
    int64_t frames = -1;  // -1: all
    std::string preview;
    int64_t previewFrame = -1;  // -1: the first frame written
    ProgressMode progress = ProgressMode::Automatic;
    bool demo = false;
    std::string demoDirectory = ".";
    double demoNoise = -1.0;  // -1: the demo's own level
    int threads = 0;          // 0: one per core
    Filtering::Quillix::CpuLevel cpu = Filtering::Quillix::highestCpuLevel;
    Quality quality = Quality::Normal;
    // --choose: settings chosen by trying candidates on the first frames (else by the noise rule).
    bool chooseByTrial = true;
    uint64_t maxMemory = 0;  // 0: the memory available and the process's limits
    bool help = false;
    bool helpFormulas = false;
    bool version = false;
    // --strict-formulas: every formula line, notes about the table too, refuses the run (exit status 2).
    bool strictFormulas = false;
    // --lenient-formulas: mistakes in a formula's tokens only warn, and the formula runs as the plug-in
    // reads it.
    bool lenientFormulas = false;
    // Whether the denoiser arguments are chosen from the noise measured on the first frames: by default,
    // or asked for with --auto (noise that cannot be measured is then an error rather than a warning and
    // the denoiser's defaults), or not (--no-auto); the last of --auto and --no-auto wins.
    enum class AutoSettings { ByDefault, Asked, Off } autoSettings = AutoSettings::ByDefault;
    // --estimate: print the measured noise and the chosen arguments, write no video.
    bool estimateOnly = false;
    // --plan-chunks N: print N chunks of INPUT that start at scene cuts, write no video (0: off).
    int planChunks = 0;
    // --print-settings: the chosen settings' line on standard error even with --quiet.
    bool printSettings = false;
    // --noise, --noisey, --noiseu, --noisev: the noise of each plane given by hand (-1: measure it).
    double noise[3] = {-1.0, -1.0, -1.0};
    // --scene-cuts / --no-scene-cuts; Automatic: on when the arguments are chosen from the noise.
    enum class SceneCuts { Automatic, On, Off } sceneCuts = SceneCuts::Automatic;
    // The arguments as given, less --auto, --no-auto, --estimate and the --noise options: what a printed
    // command line repeats after the chosen arguments so that the given ones still win.
    std::vector<std::string> keptArguments;
    // Word for word beside keptArguments, what each word is: the tool option it belongs to as the table
    // names it ("seek" for both words of "--seek 5"), "INPUT" or "OUTPUT", or "" (a denoiser option, "--").
    // A command that goes on after an interruption replaces some of them.
    std::vector<std::string> keptArgumentRoles;
    // --keep-partial: an interrupted run into a named OUTPUT keeps the whole frames written so far.
    bool keepPartial = false;
    // One Value per entry of the denoiser's signature, in its order: the given value (defined), or a
    // copy of the declared default with defined false. The clip entry stays as declared.
    std::vector<Filtering::Value> denoiserValues;
    // Whether any denoiser argument was given (the demo then uses them instead of its own settings).
    bool denoiserArgumentsGiven = false;
};

// Whether the denoiser arguments are chosen from the noise (unless --no-auto; always with --estimate or a
// --noise option).
bool choosesFromNoise(const Options& options);
// Whether that choice was asked for (--auto, --estimate or a --noise option) rather than made by default.
bool choiceAsked(const Options& options);

// Parses the arguments after the program name. Denoiser options come from the signature's named
// entries: --NAME VALUE or --NAME=VALUE, names matched ignoring ASCII case, the last repetition winning.
// Throws UsageError.
Options parseCommandLine(const std::vector<std::string>& arguments, const Filtering::Signature& signature);

// Sets a named denoiser argument as if it had been given (the demo's settings). False for no such name.
bool setDenoiserArgument(Options& options, const Filtering::Signature& signature, std::string_view name,
                         std::string_view text);

// The same on a list of denoiser values (one per signature entry), and the index of a named entry (-1).
bool setDenoiserArgument(std::vector<Filtering::Value>& values, const Filtering::Signature& signature,
                         std::string_view name, std::string_view text);
int denoiserEntryIndex(const Filtering::Signature& signature, std::string_view name);

// The option reference that --help and the man page both print, so that they cannot drift: every option
// as written ("--seek N") and its meaning, default included, in groups.
struct OptionHelp {
    std::string usage;
    std::string meaning;
};
struct OptionGroup {
    std::string title;
    std::vector<OptionHelp> options;
};
std::vector<OptionGroup> optionReference(const Filtering::Signature& signature);

struct ExitStatusHelp {
    int status;
    const char* meaning;
};
const std::vector<ExitStatusHelp>& exitStatusReference();

struct ExampleHelp {
    const char* command;
    const char* meaning;
};
const std::vector<ExampleHelp>& exampleReference();

// One sentence said where a user reads first (the top of --help, the manual's description): what the
// default settings suit, and what to use instead.
const char* defaultSettingsAdvice();

// Every option with its default and meaning, the exit statuses and the recommended run, filled to width
// columns.
std::string helpText(const Filtering::Signature& signature, std::size_t width = defaultHelpWidth);

// Text of a float as the shortest decimal that reads back to the same single-precision number.
std::string shortFloatText(double value);

// Edit distance ignoring ASCII case, for suggesting the nearest option name.
int editDistance(std::string_view a, std::string_view b);

}  // namespace Quillix::Cli
