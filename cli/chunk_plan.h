#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Quillix::Cli {

// One chunk of a planned run: frames seek .. seek + frames - 1, and whether it starts at a scene cut
// (where the denoiser starts afresh, so the chunk needs no warm-up to equal the full run).
struct Chunk {
    int64_t seek = 0;
    int64_t frames = 0;
    bool startsAtCut = false;
};

// Splits frameCount frames into at most count chunks, each starting at the scene start (cuts: the first
// frames of scenes after the first, ascending) nearest its even split, or at the even split itself where
// no scene start lies within half a chunk of it. Chunks are never empty.
std::vector<Chunk> planChunks(int64_t frameCount, const std::vector<int64_t>& cuts, int count);

// The chunk as options of a run: "--scene-cuts --seek S --frames F" and, at a cut, "--warmup 0".
std::string chunkArguments(const Chunk& chunk);

// --plan-chunks N: reads INPUT once through the scene-cut detector (no denoising) and prints one line of
// options per chunk on standard output. Returns the exit status; throws ToolError.
int runChunkPlan(const std::string& input, int count);

}  // namespace Quillix::Cli
