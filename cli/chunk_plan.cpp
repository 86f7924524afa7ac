/*
 * Splits a video into chunks that can be denoised as separate runs, preferring to split at scene
 * cuts. One pass feeds the luma of each frame to the cut detector and gathers the scene starts;
 * only at the end is the frame count known, so planning follows the pass. Each chunk is then
 * printed as a line of options. The planning itself works on numbers alone and needs the cuts in
 * ascending order.
 */
#include "cli/chunk_plan.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "analysis/scene_cuts.h"
#include "cli/input_stream.h"
#include "cli/tool_error.h"
#include "denoiser/denoiser.h"

namespace Quillix::Cli {

std::vector<Chunk> planChunks(int64_t frameCount, const std::vector<int64_t>& cuts, int count) {
    std::vector<Chunk> chunks;
    if (frameCount <= 0 || count <= 0) {
        return chunks;
    }
    // No more parts than frames, so the even splits are distinct and lie past frame 0.
    const int64_t parts = std::min<int64_t>(count, frameCount);
    std::vector<int64_t> starts = {0};
    std::vector<bool> atCut = {false};
    // With 100 frames, 4 parts and cuts at 30 and 52, the even splits 25, 50 and 75 become 30, 52
    // and 75: the last stays, as 52 is 23 frames away and the limit is 12.5.
    for (int64_t k = 1; k < parts; ++k) {
        const int64_t even = k * frameCount / parts;
        int64_t start = even;
        bool cut = false;
        // The scene start nearest the even split, if it lies within half a chunk of it.
        const auto after = std::lower_bound(cuts.begin(), cuts.end(), even);
        int64_t best = -1;
        // Only the neighbours on either side of the split can be nearest. The later one is tried
        // first and wins a tie; with no cuts both are end() and best stays -1.
        for (auto at : {after, after == cuts.begin() ? cuts.end() : after - 1}) {
            if (at != cuts.end() && (best < 0 || std::llabs(*at - even) < std::llabs(best - even))) {
                best = *at;
            }
        }
        if (best > 0 && std::llabs(best - even) * 2 * parts <= frameCount) {
            start = best;
            cut = true;
        }
        // Two splits can pick the same cut: with 80 frames, 4 parts and a cut at 30, both 20 and
        // 40 do. The second is dropped, leaving fewer chunks but none empty.
        if (start > starts.back() && start < frameCount) {
            starts.push_back(start);
            atCut.push_back(cut);
        }
    }
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const int64_t end = i + 1 < starts.size() ? starts[i + 1] : frameCount;
        chunks.push_back({starts[i], end - starts[i], atCut[i]});
    }
    return chunks;
}

std::string chunkArguments(const Chunk& chunk) {
    // The chunks are cut where the run's scene split starts afresh, so every chunk runs with scene cuts.
    return "--scene-cuts --seek " + std::to_string(chunk.seek) + " --frames " + std::to_string(chunk.frames) +
           (chunk.startsAtCut ? " --warmup 0" : "");
}

int runChunkPlan(const std::string& path, int count) {
    InputStream input(path);
    const Y4mFormat& format = input.readHeader();
    // The window holds one frame: each is measured as it is read, and nothing is denoised.
    const Filtering::Ref<Pipeline::FrameWindow>& window = input.window();
    window->allocateWindow(1);
    input.startReadingAhead();
    // The cuts a run finds: its detector decides each boundary from the same frames.
    Analysis::SceneCutDetector detector(format.width, format.height, 4 * Analysis::SceneCutDetector::reach);
    std::vector<uint8_t> narrowed(format.bitDepth > 8 ? static_cast<std::size_t>(format.width) * format.height
                                                      : 0);
    std::vector<int64_t> cuts;
    int64_t frames = 0;
    int64_t decided = 0;
    // Picks up the boundaries decided since the last call. A cut after frame 29 means a scene
    // starting at 30, and moving forward only keeps the list ascending.
    const auto collect = [&] {
        for (; decided < detector.decided(); ++decided) {
            if (detector.cutAfter(decided)) {
                cuts.push_back(decided + 1);
            }
        }
    };
    for (;;) {
        namingErrors(input.name(), [&] { window->readThrough(frames); });
        if (frames >= window->framesRead()) {
            break;
        }
        const Pipeline::VideoFrame& frame = window->frame(frames);
        if (frame.bitDepth() > 8) {
            const Filtering::Plane16& luma = frame.framework16().planes[0];
            const Filtering::Plane8 eight(narrowed.data(), luma.width, luma.width, luma.height);
            Filtering::Quillix::narrowToEightBits(luma, eight, frame.bitDepth());
            detector.addFrame(eight);
        } else {
            detector.addFrame(frame.framework().planes[0]);
        }
        ++frames;
        collect();
    }
    // Boundaries still open at the end of the stream are settled here, so the cuts are collected
    // once more.
    detector.finish();
    collect();
    std::string text;
    for (const Chunk& chunk : planChunks(frames, cuts, count)) {
        text += chunkArguments(chunk) + "\n";
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) != 0) {
        throw ToolError(exitFailure, "cannot write to standard output");
    }
    // A truncated input still gets its plan, covering the complete frames, but the status reports
    // failure.
    if (input.clip().truncated()) {
        printLine(std::string(programName) + ": " + input.name() + ": " + input.cutText() +
                  "; the plan covers the " + std::to_string(frames) + " complete frames");
        return exitFailure;
    }
    return exitSuccess;
}

}  // namespace Quillix::Cli
