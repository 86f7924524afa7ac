// Adds independent, seeded Gaussian noise to a Y4M clip, or the risk estimate's +-1-level perturbation.
//
//   add_noise --sigma S --seed N IN OUT   every sample + S (8-bit levels, scaled to the depth) x a
//                                         Gaussian sample, rounded and clipped to the sample range
//   add_noise --perturb [--levels K] --seed N IN OUT   every sample +-K levels (1) as
//   analysis/risk_estimate.h
//                                                      draws it
//   add_noise --widen IN OUT   an 8-bit clip as 16-bit samples s << 8: the same levels, at a depth
//                              whose output keeps the denoiser's fractional bits
//
// IN and OUT are Y4M files or - (standard input or output). Unlike a noise table repeated row after row,
// every sample draws its own value, so a denoiser cannot learn the noise.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "analysis/risk_estimate.h"
#include "cli/demo_clip.h"
#include "io/byte_io.h"
#include "io/y4m.h"

namespace {

using namespace Quillix::Cli;

int openOrStandard(const std::string& path, bool output) {
    if (path == "-") {
        return output ? STDOUT_FILENO : STDIN_FILENO;
    }
    const int fd = output ? ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                          : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        throw std::runtime_error("cannot open " + path);
    }
    return fd;
}

// Noise on every sample of the file's planes (the rounded-up chroma included), in file order.
void addGaussian(const Y4mFrame& in, const Y4mFrame& out, double sigma, GaussianNoise& noise) {
    if (in.bitDepth() == 8) {
        addNoise(in, out, sigma, noise);
        return;
    }
    const double scale = std::ldexp(1.0, in.bitDepth() - 8);
    const double largest = std::ldexp(1.0, in.bitDepth()) - 1.0;
    for (int p = 0; p < in.file16().planeCount(); ++p) {
        const Filtering::Plane16& source = in.file16()[p];
        const Filtering::Plane16& target = out.file16()[p];
        for (int32_t y = 0; y < source.height; ++y) {
            for (int32_t x = 0; x < source.width; ++x) {
                const double v = std::floor(source.row(y)[x] + sigma * scale * noise.next() + 0.5);
                target.row(y)[x] = static_cast<uint16_t>(v < 0.0 ? 0.0 : v > largest ? largest : v);
            }
        }
    }
}

// The header of the 16-bit clip: the chroma tag's subsampling with "p16".
Y4mFormat widenedFormat(const Y4mFormat& format) {
    std::string fields;
    bool tagged = false;
    std::size_t start = 0;
    while (start < format.fields.size()) {
        std::size_t end = format.fields.find(' ', start + 1);
        end = end == std::string::npos ? format.fields.size() : end;
        std::string token = format.fields.substr(start, end - start);
        if (token.rfind(" C", 0) == 0) {
            const std::size_t digits = token.find_first_not_of("0123456789", 2);
            token = token.substr(0, digits) + "p16";
            tagged = true;
        }
        fields += token;
        start = end;
    }
    return parseY4mHeader("YUV4MPEG2" + fields + (tagged ? "" : " C420p16"));
}

int usage() {
    std::fprintf(stderr,
                 "usage: add_noise --sigma S --seed N IN OUT\n       add_noise --perturb [--levels K] --seed "
                 "N IN OUT\n       add_noise --widen IN OUT\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    double sigma = -1.0;
    bool perturb = false;
    bool widening = false;
    int32_t levels = 1;
    uint64_t seed = 1;
    std::string paths[2];
    int positional = 0;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--sigma" && i + 1 < argc) {
            sigma = std::strtod(argv[++i], nullptr);
        } else if (arg == "--seed" && i + 1 < argc) {
            seed = std::strtoull(argv[++i], nullptr, 10);
        } else if (arg == "--widen") {
            widening = true;
        } else if (arg == "--perturb") {
            perturb = true;
        } else if (arg == "--levels" && i + 1 < argc) {
            levels = static_cast<int32_t>(std::strtol(argv[++i], nullptr, 10));
        } else if (positional < 2 && (arg == "-" || arg.rfind("--", 0) != 0)) {
            paths[positional++] = arg;
        } else {
            return usage();
        }
    }
    if (positional != 2 || (!widening && ((perturb == (sigma >= 0.0)) || !std::isfinite(sigma)))) {
        return usage();
    }
    try {
        FdSource source(openOrStandard(paths[0], false));
        FdSink sink(openOrStandard(paths[1], true));
        Y4mReader reader(source);
        const Y4mFormat& format = reader.readHeader();
        Y4mWriter writer(sink);
        if (widening) {
            if (format.bitDepth != 8) {
                throw std::runtime_error("--widen takes an 8-bit clip");
            }
            const Y4mFormat wide = widenedFormat(format);
            writer.writeHeader(wide);
            Y4mFrame in(format), out(wide);
            while (reader.readFrame(in) == Y4mReader::Status::Frame) {
                Quillix::Pipeline::widenToSixteenBits(in, out);
                writer.writeFrame(out);
            }
            return 0;
        }
        writer.writeHeader(format);
        Y4mFrame in(format), out(format);
        GaussianNoise noise(seed);
        for (int64_t n = 0; reader.readFrame(in) == Y4mReader::Status::Frame; ++n) {
            out.setParameters(in.parameters());
            if (!perturb) {
                addGaussian(in, out, sigma, noise);
            } else if (format.bitDepth == 8) {
                Filtering::Quillix::perturbFrame(in.file(), out.file(), seed, n, levels);
            } else {
                Filtering::Quillix::perturbFrame(in.file16(), out.file16(), format.bitDepth, seed, n, levels);
            }
            writer.writeFrame(out);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "add_noise: %s\n", e.what());
        return 1;
    }
    return 0;
}
