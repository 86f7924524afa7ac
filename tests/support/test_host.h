#pragma once

// A frame server for tests: an implementation of the host interface in host/avisynth.h that does what a
// real host does for a plug-in, and no more. It registers functions, checks a script call's arguments
// against the registered parameter-type string, raises script errors as exceptions, hands out new
// writable frames, and serves source clips from memory.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/avisynth.h"

namespace HostTesting {

// Every script error of the test host: raised by ThrowError and for calls the host refuses.
class ScriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One plane inside a frame's memory: where it starts, its pitch and row size in bytes, its rows.
struct PlaneLayout {
    std::size_t offset = 0;
    int pitch = 0;
    int rowSize = 0;
    int height = 0;
};

// The memory of one frame of a pixel type. Every row starts at a multiple of align bytes, and each pitch
// is the row size rounded up to align plus padding bytes. YV12 keeps its planes in the order Y, V, U,
// I420 in the order Y, U, V; YUY2 and RGB have one packed plane. Fresh memory is filled with fill.
class FrameMemory {
public:
    FrameMemory(const VideoInfo& vi, int align, int padding, uint8_t fill);

    int pixelType() const { return pixel_type; }
    bool planar() const { return planeCount == 3; }
    // The layout of a host plane id (PLANAR_Y, PLANAR_U, PLANAR_V; 0 is the luma or packed plane);
    // an id the frame does not have gives an empty layout and a null pointer.
    PlaneLayout layout(int plane) const;
    uint8_t* data(int plane);
    const uint8_t* data(int plane) const;

private:
    int slot(int plane) const;

    std::vector<uint8_t> storage;
    std::size_t base = 0;
    PlaneLayout planes[3];
    int planeCount = 0;
    int pixel_type = CS_UNKNOWN;
};

// A frame handed out by the host: a reference to frame memory, writable or not. A frame that is not
// writable has null write pointers. liveFrames counts the frames of one owner that still exist.
class MemoryFrame : public VideoFrame {
public:
    MemoryFrame(std::shared_ptr<FrameMemory> memory, bool writable, std::shared_ptr<int> liveFrames);
    ~MemoryFrame() override;

    const uint8_t* GetReadPtr(int plane) const override;
    uint8_t* GetWritePtr(int plane) const override;
    int GetPitch(int plane) const override;
    int GetRowSize(int plane) const override;
    int GetHeight(int plane) const override;

private:
    std::shared_ptr<FrameMemory> memory;
    bool writable;
    std::shared_ptr<int> liveFrames;
};

// A source clip whose frames live in memory. Requests are clamped into the clip, as a source does, and
// recorded as asked; served frames are readable only.
class SourceClip : public IClip {
public:
    // vi.num_frames frames of vi's format, every sample 0.
    explicit SourceClip(const VideoInfo& vi, int padding = 16);

    int GetVersion() override { return 2; }
    PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;
    // Even frames are top field first.
    bool GetParity(int n) override { return n % 2 == 0; }
    // Writes count bytes of the value start & 0xff and records the request.
    void GetAudio(void* buffer, int64_t start, int64_t count, IScriptEnvironment* env) override;
    void SetCacheHints(int, int) override {}
    const VideoInfo& GetVideoInfo() override { return vi; }

    // The memory of frame n (0 <= n < num_frames), for filling the clip.
    FrameMemory& frame(int n);
    // Frame numbers as GetFrame was asked for them, in order.
    const std::vector<int>& requests() const { return requested; }
    void clearRequests() { requested.clear(); }
    // Frames served by GetFrame that are still referenced.
    int framesOut() const { return *live; }
    const std::vector<int64_t>& audioRequests() const { return audio; }

private:
    VideoInfo vi;
    std::vector<std::shared_ptr<FrameMemory>> frames;
    std::vector<int> requested;
    std::vector<int64_t> audio;
    std::shared_ptr<int> live = std::make_shared<int>(0);
};

class Host : public IScriptEnvironment {
public:
    struct Function {
        std::string name;
        std::string params;
        ApplyFunc apply = nullptr;
        void* userData = nullptr;
    };
    struct NamedArgument {
        std::string name;
        AVSValue value;
    };

    // Value every sample of a new frame starts with, so that samples a filter leaves unwritten show.
    static constexpr uint8_t newFrameFill = 0xa5;

    void AddFunction(const char* name, const char* params, ApplyFunc apply, void* userData) override;
    [[noreturn]] void ThrowError(const char* format, ...) override;
    // Frames of YV12, I420 and YUY2; rows aligned to align (at least 16) and padded by align bytes.
    PVideoFrame NewVideoFrame(const VideoInfo& vi, int align) override;

    const std::vector<Function>& functions() const { return registered; }
    // Calls a registered function (the latest of that name, ignoring case) as a script does. The
    // positional arguments fill the unnamed parameters, which are required; the named ones may come in
    // any order, with names ignoring case, each at most once. An integer is accepted for a float. Every
    // omitted named parameter is passed as a void value. A refused call raises ScriptError.
    AVSValue call(const std::string& name, const std::vector<AVSValue>& positional,
                  const std::vector<NamedArgument>& named = {});

    int framesCreated() const { return created; }

private:
    std::vector<Function> registered;
    int created = 0;
};

// A VideoInfo of the given format with a frame rate of 25 frames per second.
VideoInfo videoInfo(int pixelType, int width, int height, int frames);

}  // namespace HostTesting
