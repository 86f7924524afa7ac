/*
 * Draws a synthetic moving scene and adds Gaussian noise to it. Every sample is computed from its
 * position and the frame number alone, so a frame can be drawn without those before it. Luma and
 * chroma ask the same region test, which keeps colours and shapes aligned. The noise, by contrast,
 * comes from a generator with state: its values depend on how many were drawn before, so frames
 * must be processed in the same order to get the same noise.
 */
#include "cli/demo_clip.h"

#include <cmath>

namespace Quillix::Cli {

using Filtering::Frame8;
using Filtering::Plane8;
namespace {

// Mixes both coordinates into one well-scattered number. The work is unsigned, so overflow wraps
// by definition, and the same corner gives the same value for each cell that shares it, which
// keeps the noise continuous.
uint32_t hash2(int32_t x, int32_t y) {
    uint32_t h = static_cast<uint32_t>(x) * 0x8da6b343u ^ static_cast<uint32_t>(y) * 0xd8163841u;
    h ^= h >> 15;
    h *= 0x2c1b3c6du;
    h ^= h >> 12;
    h *= 0x297a2d39u;
    h ^= h >> 15;
    return h;
}

// Smooth value noise: a random level at every corner of a cell of 2^shift samples, blended bilinearly.
int32_t valueNoise(int32_t x, int32_t y, int32_t shift) {
    // Splits a position into cell and offset: with shift 3, x = 13 lies in cell 1 at offset 5, so
    // the right corner weighs 5 and the left 3. Callers add 1024 or 4096 to keep positions
    // positive.
    const int32_t cell = 1 << shift;
    const int32_t cx = x >> shift;
    const int32_t cy = y >> shift;
    const int32_t fx = x & (cell - 1);
    const int32_t fy = y & (cell - 1);
    const int32_t a = static_cast<int32_t>(hash2(cx, cy) & 255);
    const int32_t b = static_cast<int32_t>(hash2(cx + 1, cy) & 255);
    const int32_t c = static_cast<int32_t>(hash2(cx, cy + 1) & 255);
    const int32_t d = static_cast<int32_t>(hash2(cx + 1, cy + 1) & 255);
    const int32_t top = a * (cell - fx) + b * fx;
    const int32_t bottom = c * (cell - fx) + d * fx;
    // The weights of the four corners add up to cell * cell, which is 2^(2 * shift), so the shift
    // turns the sum back into a level.
    return (top * (cell - fy) + bottom * fy) >> (2 * shift);  // 0..255
}

struct Scene {
    int32_t width;
    int32_t height;
    int32_t frame;
    // Checkerboard rectangle, moving right and wrapping.
    int32_t boardLeft, boardTop, boardWidth, boardHeight;
    // Disc, moving along a diagonal that bounces off the frame's edges.
    int32_t discX, discY, discRadius;
};

// Folds a growing position into a back-and-forth path from 0 to range. With range 100, 130 comes
// back to 70 and 250 is at 50 again. The position must not be negative.
int32_t bounce(int32_t position, int32_t range) {
    if (range <= 0) {
        return 0;
    }
    const int32_t period = 2 * range;
    const int32_t p = position % period;
    return p < range ? p : period - p;
}

Scene makeScene(int32_t width, int32_t height, int32_t frame) {
    Scene s{};
    s.width = width;
    s.height = height;
    s.frame = frame;
    s.boardWidth = width / 4;
    s.boardHeight = height / 3;
    // Runs from fully hidden at the left to the right edge and starts over. At width 640 the board
    // is 160 wide and starts at -80, half in view.
    s.boardLeft = (width / 8 + 3 * frame) % (width + s.boardWidth) - s.boardWidth;
    s.boardTop = height / 10;
    s.discRadius = height / 7;
    // The range leaves out a radius at either side, so the whole disc stays inside the frame.
    s.discX = s.discRadius + bounce(4 * frame + width / 3, width - 2 * s.discRadius);
    s.discY = s.discRadius + bounce(2 * frame + height / 2, height - 2 * s.discRadius);
    return s;
}

enum class Region { Background, Board, Disc, DiscRim, Stripes };

// The order of the tests is the order of the layers: disc over board, board over stripes, stripes
// over background. The rim is the outermost 4 samples of the disc, compared in squares to avoid a
// root.
Region regionAt(const Scene& s, int32_t x, int32_t y) {
    const int64_t dx = x - s.discX;
    const int64_t dy = y - s.discY;
    const int64_t r2 = dx * dx + dy * dy;
    const int64_t radius = s.discRadius;
    if (r2 <= radius * radius) {
        return r2 >= (radius - 4) * (radius - 4) ? Region::DiscRim : Region::Disc;
    }
    if (x >= s.boardLeft && x < s.boardLeft + s.boardWidth && y >= s.boardTop &&
        y < s.boardTop + s.boardHeight) {
        return Region::Board;
    }
    if (y >= s.height - s.height / 6) {
        return Region::Stripes;
    }
    return Region::Background;
}

uint8_t lumaAt(const Scene& s, int32_t x, int32_t y) {
    switch (regionAt(s, x, y)) {
        case Region::Disc:
            // Coordinates relative to the centre make the texture travel with the disc. The level
            // lies between 150 and 213.
            return static_cast<uint8_t>(150 + valueNoise(x - s.discX + 4096, y - s.discY + 4096, 3) / 4);
        case Region::DiscRim:
            return 30;
        case Region::Board: {
            const int32_t square = 20;
            const bool light = (((x - s.boardLeft) / square) + ((y - s.boardTop) / square)) % 2 == 0;
            return light ? 200 : 45;
        }
        case Region::Stripes: {
            // The bars get wider every 160 samples: at width 640 the periods are 6, 8, 10 and 12.
            const int32_t period = 6 + (x / 160) * 2;  // bands of finer and coarser bars
            return (x % period) < period / 2 ? 180 : 70;
        }
        default: {
            // Panning clouds with some finer grain on top.
            const int32_t px = x + 2 * s.frame + 1024;
            const int32_t py = y + s.frame + 1024;
            const int32_t coarse = valueNoise(px, py, 5);
            const int32_t fine = valueNoise(px, py, 2);
            // The weights add up to 7 twelfths, so the level stays between 40 and 188 and fits a
            // byte.
            return static_cast<uint8_t>(40 + (coarse * 5 + fine * 2) / 12);
        }
    }
}

// Chroma at luma position (x, y).
void chromaAt(const Scene& s, int32_t x, int32_t y, uint8_t& u, uint8_t& v) {
    switch (regionAt(s, x, y)) {
        case Region::Disc:
        case Region::DiscRim:
            u = 90;
            v = 190;
            return;
        case Region::Board:
            u = 170;
            v = 110;
            return;
        case Region::Stripes:
            u = 128;
            v = 128;
            return;
        default:
            u = static_cast<uint8_t>(96 + (64 * x) / (s.width > 0 ? s.width : 1));
            // Uses the same offsets and cell size as the coarse luma clouds, so the colour pans
            // with them.
            v = static_cast<uint8_t>(112 + valueNoise(x + 2 * s.frame + 1024, y + s.frame + 1024, 5) / 8);
            return;
    }
}

}  // namespace

void renderDemoFrame(int32_t frameNumber, const Y4mFrame& frame) {
    const Frame8& planes = frame.file();
    const Plane8& luma = planes.planes[0];
    const Scene scene = makeScene(luma.width, luma.height, frameNumber);
    for (int32_t y = 0; y < luma.height; ++y) {
        uint8_t* row = luma.row(y);
        for (int32_t x = 0; x < luma.width; ++x) {
            row[x] = lumaAt(scene, x, y);
        }
    }
    if (planes.planeCount() < 3) {
        return;
    }
    // Chroma samples are looked up at their luma position: with 4:2:0, sample (100, 50) takes the
    // colour at (200, 100). Both chroma planes use the divisors and size of the first.
    const int32_t dx = Filtering::widthDivisor(planes.colorspace, 1);
    const int32_t dy = Filtering::heightDivisor(planes.colorspace, 1);
    for (int32_t y = 0; y < planes.planes[1].height; ++y) {
        uint8_t* uRow = planes.planes[1].row(y);
        uint8_t* vRow = planes.planes[2].row(y);
        for (int32_t x = 0; x < planes.planes[1].width; ++x) {
            chromaAt(scene, x * dx, y * dy, uRow[x], vRow[x]);
        }
    }
}

// The state moves on by a constant and the output is a scrambled copy of it, so the sequence
// depends only on the starting state.
uint64_t SplitMix64::next() {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
}

// Zero must not occur, because GaussianNoise takes the logarithm of the result.
double SplitMix64::nextOpenUnit() {
    // 53 random bits, shifted by one so that the result lies in (0, 1].
    return static_cast<double>((next() >> 11) + 1) * (1.0 / 9007199254740992.0);
}

// The Box-Muller transform turns two uniform numbers into two independent normal ones. The sine
// half is kept for the next call, so uniforms are drawn on every second call only.
double GaussianNoise::next() {
    if (haveSpare) {
        haveSpare = false;
        return spare;
    }
    constexpr double twoPi = 6.283185307179586476925286766559;
    const double radius = std::sqrt(-2.0 * std::log(random.nextOpenUnit()));
    const double angle = twoPi * random.nextOpenUnit();
    spare = radius * std::sin(angle);
    haveSpare = true;
    return radius * std::cos(angle);
}

void addNoise(const Y4mFrame& source, const Y4mFrame& noisy, double sigma, GaussianNoise& noise) {
    const uint8_t* in = source.data();
    uint8_t* out = noisy.data();
    for (std::size_t i = 0; i < source.size(); ++i) {
        // Adding 0.5 before floor rounds to the nearest level: 100 with noise -3.7 gives 96.
        // Clamping comes before the cast, since converting a double outside the byte's range is
        // undefined.
        const double value = std::floor(in[i] + sigma * noise.next() + 0.5);
        out[i] = static_cast<uint8_t>(value < 0.0 ? 0.0 : value > 255.0 ? 255.0 : value);
    }
}

}  // namespace Quillix::Cli
