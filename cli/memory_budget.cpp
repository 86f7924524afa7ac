#include "cli/memory_budget.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "denoiser/denoiser.h"
#include "framework/text.h"

namespace Quillix::Cli {
namespace {

using Filtering::Quillix::saturatingAdd;
using Filtering::Quillix::saturatingMultiply;

constexpr uint64_t unlimited = UINT64_MAX;
// The reader's buffer and what the run allocates besides its frames (thread stacks are reserved, not
// used, and grow only as deep as the calls go).
constexpr uint64_t smallAllocations = uint64_t{1} << 20;
// The first frame runs every iteration of every frame of the window: R (R + 1) / 2 passes. Past this
// many sample updates (hours on a whole machine, a day on one core) the count is taken as a mistake.
constexpr double firstFrameUpdateLimit = 17592186044416.0;  // 2^44
// What a pass over a frame costs besides its samples, in sample updates: the bands, the borders.
constexpr double passOverhead = 4096.0;

struct MemoryLimit {
    uint64_t bytes = unlimited;
    std::string what;           // "the 19.5 GiB available" is built from it
    bool addressSpace = false;  // limits reserved address space, not memory used; not --max-memory's
};

// A value in kB from meminfoText(), or -1.
int64_t meminfoValue(const std::string& text, const std::string& key) {
    const std::size_t at = text.find("\n" + key + ":");
    if (at == std::string::npos) {
        return -1;
    }
    long long kilobytes = -1;
    if (std::sscanf(text.c_str() + at + key.size() + 2, "%lld", &kilobytes) != 1) {
        return -1;
    }
    return kilobytes;
}

std::string fileText(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// /proc/meminfo after a newline, so that every key can be found as "\n" KEY ":". Built by appending:
// GCC 12 warns falsely (-Wrestrict) on a literal plus a temporary string at -O2.
std::string meminfoText() {
    std::string text(1, '\n');
    text += fileText("/proc/meminfo");
    return text;
}

// A byte count written in a control group file; "max" and absurd values mean no limit.
uint64_t cgroupValue(const std::string& path) {
    const std::string text = fileText(path);
    unsigned long long value = 0;
    if (text.empty() || std::sscanf(text.c_str(), "%llu", &value) != 1 || value >= (uint64_t{1} << 60)) {
        return unlimited;
    }
    return value;
}

// The value of key in a memory.stat file ("hierarchical_memory_limit 1073741824"), as cgroupValue reads
// it.
uint64_t memoryStatValue(const std::string& path, const std::string& key) {
    std::istringstream lines(fileText(path));
    std::string line;
    while (std::getline(lines, line)) {
        unsigned long long value = 0;
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == ' ' &&
            std::sscanf(line.c_str() + key.size() + 1, "%llu", &value) == 1 && value < (uint64_t{1} << 60)) {
            return value;
        }
    }
    return unlimited;
}

// The group and each of its ancestors up to the hierarchy's root ("/a/b": "/a/b", "/a", ""). A path that
// leaves the process's namespace ("/../x") stands for a group outside its view: only the root is seen.
std::vector<std::string> groupAndAncestors(std::string group) {
    std::vector<std::string> levels;
    const bool outside = (group + "/").find("/../") != std::string::npos;
    while (!outside && !group.empty() && group != "/") {
        if (group.back() == '/') {
            group.pop_back();
            continue;
        }
        levels.push_back(group);
        group.erase(group.rfind('/') == std::string::npos ? 0 : group.rfind('/'));
    }
    levels.emplace_back();
    return levels;
}

struct GroupRoom {
    uint64_t bytes = unlimited;
    std::string group;
};

// The tightest of the limits along a group's ancestry: at each level that has one, the limit less that
// level's use. A limit on an ancestor (a systemd slice, a container) caps every group under it, and a
// group of the process's own path that the mount does not show (a container's own view) is skipped.
GroupRoom tightestRoom(const std::string& mount, const std::string& group, const char* limitFile,
                       const char* usageFile, bool hierarchical) {
    GroupRoom room;
    const std::vector<std::string> levels = groupAndAncestors(group);
    for (const std::string& level : levels) {
        uint64_t cap = cgroupValue(mount + level + "/" + limitFile);
        if (hierarchical && &level == &levels.front()) {
            // The v1 controller's own sum of its ancestors' limits, for ancestors that are not visible.
            cap = std::min(cap, memoryStatValue(mount + level + "/memory.stat", "hierarchical_memory_limit"));
        }
        if (cap == unlimited) {
            continue;
        }
        const uint64_t usage = cgroupValue(mount + level + "/" + usageFile);
        const uint64_t left = usage != unlimited && usage < cap ? cap - usage : 0;
        if (left < room.bytes) {
            room.bytes = left;
            room.group = level.empty() ? "/" : level;
        }
    }
    return room;
}

// Room left in the process's memory control groups (cgroup v2, and the v1 memory controller), and the
// group whose limit it is.
GroupRoom cgroupRoom(const std::string& fileSystemRoot) {
    GroupRoom tightest;
    const std::string cgroupMount = fileSystemRoot + "/sys/fs/cgroup";
    // A unified hierarchy beside v1 controllers (hybrid mode) is mounted in a folder of its own.
    struct stat info {};
    const std::string unifiedMount = ::stat((cgroupMount + "/cgroup.controllers").c_str(), &info) == 0
                                         ? cgroupMount
                                         : cgroupMount + "/unified";
    std::istringstream lines(fileText(fileSystemRoot + "/proc/self/cgroup"));
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t first = line.find(':');
        const std::size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) {
            continue;
        }
        // Built by appending: GCC 12 warns falsely (-Wrestrict) on a literal plus a temporary at -O2.
        std::string controllers(1, ',');
        controllers.append(line, first + 1, second - first - 1).push_back(',');
        const std::string group = line.substr(second + 1);
        GroupRoom room;
        if (controllers == ",,") {
            room = tightestRoom(unifiedMount, group, "memory.max", "memory.current", false);
        } else if (controllers.find(",memory,") != std::string::npos) {
            room = tightestRoom(cgroupMount + "/memory", group, "memory.limit_in_bytes",
                                "memory.usage_in_bytes", true);
        }
        if (room.bytes < tightest.bytes) {
            tightest = room;
        }
    }
    return tightest;
}

MemoryLimit cgroupLimit() {
    const GroupRoom room = cgroupRoom("");
    MemoryLimit limit;
    if (room.bytes != unlimited) {
        limit.bytes = room.bytes;
        limit.what = "left in the memory limit of control group " + room.group;
    }
    return limit;
}

// The memory the run may use without pushing the machine or its control group out of memory: what
// --max-memory replaces.
std::vector<MemoryLimit> memoryAvailable() {
    std::vector<MemoryLimit> limits;
    const std::string meminfo = meminfoText();
    const int64_t available = meminfoValue(meminfo, "MemAvailable");
    const int64_t swapFree = meminfoValue(meminfo, "SwapFree");
    if (available >= 0) {
        limits.push_back(
            {saturatingMultiply(
                 static_cast<uint64_t>(available) + static_cast<uint64_t>(swapFree > 0 ? swapFree : 0), 1024),
             "available (free memory and swap)", false});
    } else {
        const long pages = ::sysconf(_SC_PHYS_PAGES);
        const long pageSize = ::sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) {
            limits.push_back(
                {saturatingMultiply(static_cast<uint64_t>(pages), static_cast<uint64_t>(pageSize)),
                 "of physical memory", false});
        }
    }
    const MemoryLimit group = cgroupLimit();
    if (group.bytes != unlimited) {
        limits.push_back(group);
    }
    return limits;
}

// The address space the system lets the process reserve: an allocation beyond it fails, whatever
// --max-memory says.
std::vector<MemoryLimit> addressSpaceLimits() {
    std::vector<MemoryLimit> limits;
    const std::string meminfo = meminfoText();
    // What the kernel lets the process reserve: with its default heuristic no one allocation beyond the
    // machine's memory and swap, under strict accounting what is left of the commit limit.
    const std::string overcommit = fileText("/proc/sys/vm/overcommit_memory");
    if (!overcommit.empty() && overcommit[0] == '0') {
        const int64_t total = meminfoValue(meminfo, "MemTotal");
        const int64_t swapTotal = meminfoValue(meminfo, "SwapTotal");
        if (total > 0) {
            limits.push_back({saturatingMultiply(static_cast<uint64_t>(total) +
                                                     static_cast<uint64_t>(swapTotal > 0 ? swapTotal : 0),
                                                 1024),
                              "of memory and swap that this machine has", true});
        }
    } else if (!overcommit.empty() && overcommit[0] == '2') {
        const int64_t commitLimit = meminfoValue(meminfo, "CommitLimit");
        const int64_t committed = meminfoValue(meminfo, "Committed_AS");
        if (commitLimit > 0 && committed >= 0) {
            limits.push_back(
                {commitLimit > committed ? static_cast<uint64_t>(commitLimit - committed) * 1024 : 0,
                 "left to commit under strict overcommit accounting", true});
        }
    }
    struct rlimit space {};
    if (::getrlimit(RLIMIT_AS, &space) == 0 && space.rlim_cur != RLIM_INFINITY) {
        limits.push_back(
            {static_cast<uint64_t>(space.rlim_cur), "of address space that ulimit -v allows", true});
    }
    struct rlimit data {};
    if (::getrlimit(RLIMIT_DATA, &data) == 0 && data.rlim_cur != RLIM_INFINITY) {
        limits.push_back({static_cast<uint64_t>(data.rlim_cur), "of data that ulimit -d allows", true});
    }
    return limits;
}

std::string geometryText(const Y4mFormat& format, int32_t iterations) {
    return std::to_string(format.width) + "x" + std::to_string(format.height) + " " +
           colorspaceLabel(format.colorspace) + " with " + std::to_string(iterations) +
           (iterations == 1 ? " iteration" : " iterations");
}

}  // namespace

std::optional<uint64_t> controlGroupMemoryRoom(const std::string& fileSystemRoot) {
    const uint64_t bytes = cgroupRoom(fileSystemRoot).bytes;
    return bytes == unlimited ? std::nullopt : std::optional<uint64_t>(bytes);
}

uint64_t RunMemory::used() const {
    return saturatingAdd(denoiser.used(), saturatingAdd(sourceFrames, otherFrames));
}

uint64_t RunMemory::reserved() const {
    return saturatingAdd(denoiser.reserved(), saturatingAdd(sourceFrames, otherFrames));
}

namespace {

// The estimate with each source sample taking bytesPerSample bytes in the window.
RunMemory estimateWithSampleSize(const Y4mFormat& format, const Pipeline::PipelinePlan& plan,
                                 int bytesPerSample, bool withPreview) {
    RunMemory memory;
    memory.denoiser = plan.total().denoiser;
    memory.windowFrames = plan.windowFrames();
    // The format's frame bytes already count its own sample size.
    const uint64_t frameSamples = format.frameBytes() / static_cast<uint64_t>(format.bytesPerSample());
    const uint64_t frameBytes =
        saturatingMultiply(frameSamples, static_cast<uint64_t>(bytesPerSample > 0 ? bytesPerSample : 1));
    memory.sourceFrames = saturatingMultiply(frameBytes, static_cast<uint64_t>(memory.windowFrames));
    memory.otherFrames = saturatingAdd(saturatingAdd(frameBytes, smallAllocations), plan.total().otherBytes);
    if (withPreview) {
        const uint64_t picture = saturatingMultiply(
            saturatingMultiply(2 * static_cast<uint64_t>(format.width), static_cast<uint64_t>(format.height)),
            3);
        memory.otherFrames = saturatingAdd(memory.otherFrames, picture);
        if (format.bitDepth > 8) {
            memory.otherFrames = saturatingAdd(memory.otherFrames, frameSamples);  // the 8-bit copy it shows
        }
    }
    return memory;
}

}  // namespace

RunMemory estimateRunMemory(const Y4mFormat& format, const Pipeline::PipelinePlan& plan, bool withPreview) {
    return estimateWithSampleSize(format, plan, format.bytesPerSample(), withPreview);
}

RunMemory estimateRunMemory(const Y4mFormat& format, int32_t iterations, int bytesPerSample,
                            int32_t extraWindowFrames, bool withPreview, uint64_t extraBytes) {
    // The denoise stage, and a stage that reads extraWindowFrames further ahead and allocates extraBytes.
    Pipeline::StageNeeds denoise;
    denoise.framesBefore = Filtering::Quillix::Denoiser::framesBeforeRequest;
    denoise.framesAfter = iterations > 0 ? iterations : 0;
    denoise.denoiser = Filtering::Quillix::Denoiser::memoryNeeded(format.colorspace, format.width,
                                                                  format.height, iterations, format.bitDepth);
    Pipeline::StageNeeds extra;
    extra.framesAfter = extraWindowFrames > 0 ? extraWindowFrames : 0;
    extra.otherBytes = extraBytes;
    return estimateWithSampleSize(format, Pipeline::PipelinePlan({denoise, extra}), bytesPerSample,
                                  withPreview);
}

std::string memoryRefusal(const RunMemory& need, const Y4mFormat& format, int32_t iterations,
                          uint64_t maxMemory) {
    std::vector<MemoryLimit> limits =
        maxMemory > 0 ? std::vector<MemoryLimit>{{maxMemory, "that --max-memory allows", false}}
                      : memoryAvailable();
    for (const MemoryLimit& limit : addressSpaceLimits()) {
        limits.push_back(limit);
    }
    for (const MemoryLimit& limit : limits) {
        const uint64_t needed = limit.addressSpace ? need.reserved() : need.used();
        if (needed <= limit.bytes) {
            continue;
        }
        const uint64_t working =
            limit.addressSpace ? need.denoiser.workStoreReserved : need.denoiser.workStoreUsed;
        const uint64_t rest = saturatingAdd(saturatingAdd(need.denoiser.motionFields, need.denoiser.tables),
                                            saturatingAdd(need.denoiser.records, need.otherFrames));
        return "denoising " + geometryText(format, iterations) + " needs about " + formatByteSize(needed) +
               (limit.addressSpace ? " of address space" : " of memory") + " (working frames " +
               formatByteSize(working) + ", " + std::to_string(need.windowFrames) + " source frames " +
               formatByteSize(need.sourceFrames) + ", the rest " + formatByteSize(rest) +
               "), more than the " + formatByteSize(limit.bytes) + " " + limit.what +
               (limit.addressSpace ? "" : "; --max-memory SIZE sets the limit");
    }
    return "";
}

std::string iterationsRefusal(const Y4mFormat& format, int32_t iterations, const RunMemory& need) {
    const double samples = static_cast<double>(format.frameBytes()) + passOverhead;
    const double passes = 0.5 * static_cast<double>(iterations) * (static_cast<double>(iterations) + 1.0);
    const double updates = passes * samples;
    if (iterations <= 0 || updates <= firstFrameUpdateLimit) {
        return "";
    }
    // The largest count whose first frame stays within the limit: R (R + 1) / 2 <= limit / samples.
    const double largest = std::floor((std::sqrt(1.0 + 8.0 * firstFrameUpdateLimit / samples) - 1.0) / 2.0);
    char text[256];
    std::snprintf(text, sizeof text,
                  "--iterations %d is too many for %dx%d frames: the first frame alone takes %.0f diffusion "
                  "passes (%.1e sample updates, more than the %.1e accepted) and the run needs about %s of "
                  "memory; at most --iterations %.0f here",
                  iterations, format.width, format.height, passes, updates, firstFrameUpdateLimit,
                  formatByteSize(need.used()).c_str(), largest);
    return text;
}

std::optional<uint64_t> parseByteSize(std::string_view text) {
    std::size_t digitsEnd = 0;
    while (digitsEnd < text.size() &&
           ((text[digitsEnd] >= '0' && text[digitsEnd] <= '9') || text[digitsEnd] == '.')) {
        ++digitsEnd;
    }
    const std::string number(text.substr(0, digitsEnd));
    std::string unit;
    for (char c : text.substr(digitsEnd)) {
        unit += Filtering::asciiLower(c);
    }
    if (number.empty() || number == "." || std::count(number.begin(), number.end(), '.') > 1) {
        return std::nullopt;
    }
    static const std::pair<const char*, int> units[] = {
        {"", 0},    {"b", 0}, {"k", 1},  {"kb", 1},  {"kib", 1}, {"m", 2},  {"mb", 2},
        {"mib", 2}, {"g", 3}, {"gb", 3}, {"gib", 3}, {"t", 4},   {"tb", 4}, {"tib", 4},
    };
    int power = -1;
    for (const auto& [name, exponent] : units) {
        if (unit == name) {
            power = exponent;
        }
    }
    if (power < 0) {
        return std::nullopt;
    }
    const double value = std::strtod(number.c_str(), nullptr) * std::ldexp(1.0, 10 * power);
    if (!(value >= 1.0) || value >= 18446744073709551615.0) {
        return std::nullopt;
    }
    return static_cast<uint64_t>(value);
}

std::string formatByteSize(uint64_t bytes) {
    static const char* const names[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    if (bytes < 1024) {
        return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    }
    double value = static_cast<double>(bytes) / 1024.0;
    int unit = 0;
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, value < 100.0 ? "%.1f %s" : "%.0f %s", value, names[unit]);
    return text;
}

}  // namespace Quillix::Cli
