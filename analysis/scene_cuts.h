#pragma once

#include <cstdint>
#include <vector>

#include "framework/clip.h"
#include "framework/frame.h"
#include "framework/ref.h"

namespace Quillix::Analysis {

// Finds hard cuts in a stream of luma planes given in order, deciding each boundary a few frames later.
//
// Each frame is reduced to a thumbnail of cell means (about 96 cells across) with its mean removed, so
// that a change of brightness alone scores nothing. The score of two frames is the mean absolute
// difference of their thumbnails after each group of 4x4 cells has been shifted by up to 3 cells to
// its best match, so that motion scores little. A cut lies between frames m and m + 1 when every frame
// of m - reach + 1 .. m differs from every frame of m + 1 .. m + reach (the smallest of those scores)
// by more than minimumScore and by more than contrast times the median score of the consecutive
// frames before m. A flash of fewer than reach frames, after which the picture returns, never passes
// the first test; a fade or a pan changes every frame alike and never passes the second.
class SceneCutDetector {
public:
    static constexpr int reach = 4;
    static constexpr double minimumScore = 8.0;
    static constexpr double contrast = 3.0;

    // history: how many boundaries behind the newest decided one stay answerable (at least 1).
    SceneCutDetector(int32_t lumaWidth, int32_t lumaHeight, int32_t history);

    // Adds the next frame's luma (of the size given to the constructor).
    void addFrame(const Filtering::Plane8& luma);
    // The input has ended: decides the boundaries that were waiting for frames beyond its end.
    void finish();
    int64_t framesAdded() const { return added; }
    // Boundaries 0 .. decided() - 1 are decided; boundary m lies between frames m and m + 1.
    int64_t decided() const { return decidedCount; }

    // Whether a cut lies between frames m and m + 1 (m decided and within the history; others: false).
    bool cutAfter(int64_t m) const;
    // The first frame of frame n's scene and how many cuts come before it (boundary n - 1 decided).
    int64_t sceneStart(int64_t n) const;
    int64_t sceneIndex(int64_t n) const;
    // Score of frames a and b (a < b, both among the last 2 * reach frames added; others: 0).
    double score(int64_t a, int64_t b) const;

private:
    void decide(int64_t m);
    double compare(const float* a, const float* b) const;
    const float* thumbnail(int64_t n) const;
    float* thumbnail(int64_t n);

    int32_t cellSize = 0;
    int32_t cellColumns = 0;
    int32_t cellRows = 0;
    int32_t groupColumns = 0;
    int32_t groupRows = 0;
    int32_t historySize = 1;
    int64_t added = 0;
    int64_t decidedCount = 0;
    int64_t cutCount = 0;
    int64_t lastStart = 0;
    // Thumbnails of the last 2 * reach frames.
    std::vector<float> thumbnails;
    // Per decided boundary, in a ring of historySize: cut or not, cuts up to it, the scene start after it.
    std::vector<uint8_t> cutFlags;
    std::vector<int64_t> cutsThrough;
    std::vector<int64_t> startAfter;
    std::vector<double> medianScratch;
    // Scores of consecutive frames per boundary: the first test of a cut and the motion level.
    static constexpr int consecutiveKept = 16;
    double consecutive[consecutiveKept] = {};
};

}  // namespace Quillix::Analysis
