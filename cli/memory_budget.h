#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "denoiser/memory_estimate.h"
#include "io/y4m.h"
#include "pipeline/plan.h"

namespace Quillix::Cli {

// What one run of the tool needs in memory, in bytes: the denoiser's own allocations and the tool's
// frames around them.
struct RunMemory {
    Filtering::Quillix::DenoiserMemory denoiser;
    int64_t windowFrames = 0;   // source frames held at once
    uint64_t sourceFrames = 0;  // their bytes
    uint64_t otherFrames = 0;   // the output frame, the preview picture, the read buffer

    uint64_t used() const;
    uint64_t reserved() const;
};

// The estimate for a stream of this format through a pipeline of this plan: the window of source frames
// and every stage's allocations as the plan sums them, with the output frame and the preview picture.
RunMemory estimateRunMemory(const Y4mFormat& format, const Pipeline::PipelinePlan& plan, bool withPreview);

// The estimate for a stream of this format denoised with this many iterations, its source samples
// taking bytesPerSample bytes each in the tool's window. The window holds the frames a request reads
// (the one before, the frame, the iterations after) plus extraWindowFrames of look-ahead (and of delay);
// extraBytes (the temporal average's store) count with the other frames.
RunMemory estimateRunMemory(const Y4mFormat& format, int32_t iterations, int bytesPerSample,
                            int32_t extraWindowFrames, bool withPreview, uint64_t extraBytes = 0);

// Why a run must not start, as one line (empty when it may). maxMemory (0: none given) replaces the
// limits of the machine and the process: the memory available (free and reclaimable memory and swap),
// the control group's memory limit, and the process's address-space and data limits (ulimit -v, -d).
std::string memoryRefusal(const RunMemory& need, const Y4mFormat& format, int32_t iterations,
                          uint64_t maxMemory);

// The memory the process may still use before a control group's limit stops it: the least, over the
// groups of /proc/self/cgroup and each of their ancestors, of the group's limit less its use (cgroup v2
// memory.max and memory.current; v1 memory.limit_in_bytes, hierarchical_memory_limit and
// memory.usage_in_bytes). Nothing when no group has a limit. fileSystemRoot ("" for "/") is where /proc
// and /sys are read, so that a test can give a tree of its own.
std::optional<uint64_t> controlGroupMemoryRoom(const std::string& fileSystemRoot = "");

// Why these iterations are too many for frames of this format: the first frame alone would take an
// absurd time (it runs every iteration of every frame of the window). Empty when they are not.
std::string iterationsRefusal(const Y4mFormat& format, int32_t iterations, const RunMemory& need);

// A size as --max-memory takes it: a number, possibly with a fraction, then an optional K, M, G or T
// (multiples of 1024, "KiB" and "KB" spellings too). Nothing for anything else, 0 or an overflow.
std::optional<uint64_t> parseByteSize(std::string_view text);
// "20.1 GiB", "512 KiB", "77 bytes", "1 byte".
std::string formatByteSize(uint64_t bytes);

}  // namespace Quillix::Cli
