// The analysis code as bench/sure_choice.py needs it, over Y4M files:
//
//   sure_helper candidates normal|high PLANES SY SU SV
//       the full candidate set, one a line: index, stage (anchor or neighbour), the anchor it comes from,
//       name, then the denoiser options, tab-separated
//   sure_helper chroma normal|high PLANES SY SU SV INDEX
//       the chroma variants of candidate INDEX of that set, in the same form
//   sure_helper score [--skip K] [--until N] SY SU SV PROBE PERTURBED OUTPUT PERTURBED_OUTPUT [CLEAN]
//       the risk estimate of each plane (squared 8-bit levels) over every frame (but the first K, and
//       from frame N on when given: frames denoised for their neighbours' sake alone) and,
//       with CLEAN, the true mean squared error of OUTPUT against it over the same frames
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "analysis/risk_estimate.h"
#include "analysis/settings_candidates.h"
#include "io/byte_io.h"
#include "io/y4m.h"

namespace {

using namespace Quillix::Cli;
using Filtering::Quillix::CandidateRule;
using Filtering::Quillix::SettingsCandidate;

// Ten significant digits keep the text short, so 0.1 prints as 0.1 without the tail of its binary
// form. The buffer has room for the longest such number, sign and exponent included.
std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.10g", value);
    return text;
}

std::string options(const Filtering::Quillix::NoiseSettings& s) {
    // With no iterations the thresholds and steps are left out, so such settings print the same
    // text whatever else they hold.
    if (s.iterations <= 0) {
        return "--iterations 0";
    }
    const char* planes = "yuv";
    std::string text;
    // The index picks both the letter and the array entry, giving --edgey, --edgeu and --edgev.
    // All three are written even for a set made with fewer planes.
    for (int p = 0; p < 3; ++p) {
        text += std::string("--edge") + planes[p] + " " + number(s.edge[p]) + " ";
    }
    for (int p = 0; p < 3; ++p) {
        text += std::string("--motion") + planes[p] + " " + number(s.motion[p]) + " ";
    }
    return text + "--sstep " + number(s.spatialStep) + " --tstep " + number(s.temporalStep) +
           " --iterations " + std::to_string(s.iterations) + " --center " + std::to_string(s.center);
}

struct CandidateArguments {
    CandidateRule rule;
    int planeCount;
    double sigma[3];
};

// Expects argv to start at the rule, past the mode word, with five entries; main checks the count
// first. A rule other than "high" counts as normal, and text that isn't a number reads as 0.
CandidateArguments parseCandidateArguments(char** argv) {
    CandidateArguments a{};
    a.rule = std::string(argv[0]) == "high" ? CandidateRule::BeforeAverage : CandidateRule::Normal;
    a.planeCount = std::atoi(argv[1]);
    for (int p = 0; p < 3; ++p) {
        a.sigma[p] = std::strtod(argv[2 + p], nullptr);
    }
    return a;
}

// The full set in order, each with its stage and the anchor it comes from.
struct Listed {
    SettingsCandidate candidate;
    std::string stage;
    std::string anchor;
};

// Builds the full set and the anchors from the same arguments, then finds each candidate's origin
// by comparison. Equal settings make it an anchor itself; otherwise a name that starts with an
// anchor's name and a space marks it as that anchor's neighbour. The order of the full set is
// kept, because the printed index is what the chroma mode takes back.
std::vector<Listed> listFullSet(const CandidateArguments& a) {
    std::vector<Listed> listed;
    const std::vector<SettingsCandidate> full =
        Filtering::Quillix::fullCandidateSet(a.sigma, a.planeCount, a.rule);
    const std::vector<SettingsCandidate> anchors =
        Filtering::Quillix::anchorCandidates(a.sigma, a.planeCount, a.rule);
    for (const SettingsCandidate& c : full) {
        Listed l{c, "neighbour", ""};
        // The loop doesn't stop at a match: the last matching anchor gives the name, while a stage
        // once set to "anchor" stays. Without a match the anchor column is empty.
        for (const SettingsCandidate& anchor : anchors) {
            if (Filtering::Quillix::sameSettings(anchor.settings, c.settings)) {
                l.stage = "anchor";
                l.anchor = anchor.name;
            } else if (c.name.rfind(anchor.name + " ", 0) == 0) {
                l.anchor = anchor.name;
            }
        }
        listed.push_back(l);
    }
    return listed;
}

void print(std::size_t index, const Listed& l) {
    std::printf("%zu\t%s\t%s\t%s\t%s\n", index, l.stage.c_str(), l.anchor.c_str(), l.candidate.name.c_str(),
                options(l.candidate.settings).c_str());
}

// One open input with a single frame buffer, which each next() overwrites. The reader is built on
// the source and the source on the descriptor, so they are made in that order, and the header is
// read at once because the frame takes its layout from it.
class Clip {
public:
    explicit Clip(const std::string& path) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            throw std::runtime_error("cannot open " + path);
        }
        source = std::make_unique<FdSource>(fd);
        reader = std::make_unique<Y4mReader>(*source);
        frame = Y4mFrame(reader->readHeader());
    }
    ~Clip() { ::close(fd); }
    // Any status but a whole frame gives false, so the caller's loop ends there.
    bool next() { return reader->readFrame(frame) == Y4mReader::Status::Frame; }
    const Y4mFormat& format() const { return reader->format(); }

    int fd = -1;
    std::unique_ptr<FdSource> source;
    std::unique_ptr<Y4mReader> reader;
    Y4mFrame frame;
};

// Adds to the running sums without clearing them, so the caller starts them at zero. The loops
// take their bounds from the first frame; the second must have the same planes and sizes.
template <typename Sample>
void addSquaredError(const Filtering::Frame<Sample>& a, const Filtering::Frame<Sample>& b, double (&sum)[3],
                     int64_t (&count)[3]) {
    for (int p = 0; p < a.planeCount(); ++p) {
        for (int32_t y = 0; y < a[p].height; ++y) {
            for (int32_t x = 0; x < a[p].width; ++x) {
                const double d = static_cast<double>(a[p].row(y)[x]) - static_cast<double>(b[p].row(y)[x]);
                sum[p] += d * d;
            }
        }
        count[p] += int64_t{a[p].width} * a[p].height;
    }
}

int score(int argc, char** argv, int64_t skip, int64_t until) {
    double sigma[3];
    for (int p = 0; p < 3; ++p) {
        sigma[p] = std::strtod(argv[p], nullptr);
    }
    // The probe's bit depth selects the sample type for every clip below, so all of them must
    // share its depth and dimensions.
    Clip probe(argv[3]), perturbed(argv[4]), output(argv[5]), perturbedOutput(argv[6]);
    std::unique_ptr<Clip> clean = argc > 7 ? std::make_unique<Clip>(argv[7]) : nullptr;
    const int depth = probe.format().bitDepth;
    Filtering::Quillix::RiskAccumulator risk(depth);
    double squared[3] = {0.0, 0.0, 0.0};
    int64_t count[3] = {0, 0, 0};
    // The clips advance together, one frame each per turn, and the loop ends as soon as one of
    // them has no further frame.
    for (int64_t n = 0; probe.next() && perturbed.next() && output.next() && perturbedOutput.next() &&
                        (!clean || clean->next());
         ++n) {
        // Frames left out are still read, which keeps the clips aligned. With --skip 2 --until 5,
        // frames 2, 3 and 4 count; an until of 0 sets no upper limit.
        if (n < skip || (until > 0 && n >= until)) {
            continue;
        }
        if (depth == 8) {
            risk.addFrame(probe.frame.framework(), perturbed.frame.framework(), output.frame.framework(),
                          perturbedOutput.frame.framework());
            if (clean) {
                addSquaredError(output.frame.framework(), clean->frame.framework(), squared, count);
            }
        } else {
            risk.addFrame(probe.frame.framework16(), perturbed.frame.framework16(),
                          output.frame.framework16(), perturbedOutput.frame.framework16());
            if (clean) {
                addSquaredError(output.frame.framework16(), clean->frame.framework16(), squared, count);
            }
        }
    }
    // One 8-bit level spans this many levels at the clip's depth: 4 at 10 bits. Squared errors are
    // therefore divided by its square, so a 10-bit difference of 4 gives 16 / 16 = 1.
    const double scale = std::ldexp(1.0, depth - 8);
    for (int p = 0; p < risk.planeCount(); ++p) {
        std::printf("%s%.6f", p == 0 ? "" : " ", risk.risk(p, sigma[p]));
    }
    if (clean) {
        for (int p = 0; p < risk.planeCount(); ++p) {
            // A plane with no samples counted, as when every frame was skipped, prints as not a
            // number instead of dividing by zero.
            std::printf(" %.6f", count[p] > 0 ? squared[p] / count[p] / (scale * scale) : NAN);
        }
    }
    std::printf("\n");
    return 0;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: sure_helper candidates normal|high PLANES SY SU SV\n"
        "       sure_helper chroma normal|high PLANES SY SU SV INDEX\n"
        "       sure_helper score [--skip K] [--until N] SY SU SV PROBE PERTURBED OUTPUT PERTURBED_OUTPUT "
        "[CLEAN]\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::string mode = argc > 1 ? argv[1] : "";
        if (mode == "candidates" && argc == 7) {
            const std::vector<Listed> listed = listFullSet(parseCandidateArguments(argv + 2));
            for (std::size_t i = 0; i < listed.size(); ++i) {
                print(i, listed[i]);
            }
            return 0;
        }
        if (mode == "chroma" && argc == 8) {
            const CandidateArguments a = parseCandidateArguments(argv + 2);
            const std::vector<Listed> listed = listFullSet(a);
            // The index refers to the list as built from these same arguments, so rule, planes and
            // sigmas must repeat those of the candidates call.
            const std::size_t index = std::strtoul(argv[7], nullptr, 10);
            if (index >= listed.size()) {
                return usage();
            }
            const std::vector<SettingsCandidate> chroma =
                Filtering::Quillix::chromaCandidates(listed[index].candidate, a.planeCount, a.rule);
            for (std::size_t i = 0; i < chroma.size(); ++i) {
                // The third column, which holds the anchor in the other listing, names the
                // candidate that the variants were made from.
                print(i, {chroma[i], "chroma", listed[index].candidate.name});
            }
            return 0;
        }
        int64_t skip = 0;
        int64_t until = 0;
        int first = 2;
        // Takes option pairs in either order while a value follows, moving first past them: after
        // one pair it goes from 2 to 4. A repeated option keeps its last value.
        while (mode == "score" && argc > first + 1 &&
               (std::string(argv[first]) == "--skip" || std::string(argv[first]) == "--until")) {
            (std::string(argv[first]) == "--skip" ? skip : until) =
                std::strtoll(argv[first + 1], nullptr, 10);
            first += 2;
        }
        // Three sigmas and four clips make seven arguments, and the clean clip an eighth. Other
        // counts fall through to the usage text and status 2, while exceptions give status 1.
        if (mode == "score" && (argc - first == 7 || argc - first == 8)) {
            return score(argc - first, argv + first, skip, until);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "sure_helper: %s\n", e.what());
        return 1;
    }
    return usage();
}
