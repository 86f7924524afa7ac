/*
 * Implements the host side of the plug-in interface on top of ordinary heap memory. FrameMemory
 * owns the bytes and plane layout of a frame, and MemoryFrame is a light handle that shares them.
 * SourceClip keeps one FrameMemory per frame and hands out read-only handles, while Host makes
 * fresh writable ones. A script call goes from the registered type string through parsing and
 * argument checks to the plug-in's apply function, so a function must be added before it is
 * called.
 */
#include "support/test_host.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

namespace HostTesting {

namespace {

// Works for any positive align: with 16, 20 becomes 32, while 32 and 0 stay as they are.
std::size_t alignUp(std::size_t value, std::size_t align) {
    return (value + align - 1) / align * align;
}

// Folds only the letters A to Z, independent of the locale.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) {
            return false;
        }
    }
    return true;
}

// Zero means the type is not one of the packed ones; FrameMemory relies on that to tell packed
// from unknown types.
int bytesPerPixel(int pixelType) {
    switch (pixelType) {
        case CS_YUY2:
            return 2;
        case CS_BGR24:
            return 3;
        case CS_BGR32:
            return 4;
        default:
            return 0;
    }
}

// One entry of a parameter-type string: an unnamed entry is positional and required.
struct ParameterEntry {
    std::string name;
    char type = 0;
};

// Each round reads an optional bracketed name and then one type letter. "c[x]i" gives an unnamed
// clip and an integer named x.
std::vector<ParameterEntry> parseTypeString(const std::string& functionName, const std::string& params) {
    std::vector<ParameterEntry> entries;
    std::size_t i = 0;
    while (i < params.size()) {
        ParameterEntry entry;
        if (params[i] == '[') {
            const std::size_t close = params.find(']', i);
            if (close == std::string::npos) {
                throw ScriptError(functionName + ": unterminated name in the parameter-type string");
            }
            entry.name = params.substr(i + 1, close - i - 1);
            i = close + 1;
        }
        // The length test also catches a name with no letter after it, such as "[x]" at the end of
        // the string.
        if (i >= params.size() || std::string_view("cifsb").find(params[i]) == std::string_view::npos) {
            throw ScriptError(functionName + ": bad type letter in the parameter-type string");
        }
        entry.type = params[i++];
        entries.push_back(entry);
    }
    return entries;
}

const char* typeName(char type) {
    switch (type) {
        case 'c':
            return "a clip";
        case 'i':
            return "an integer";
        case 'f':
            return "a float";
        case 's':
            return "a string";
        case 'b':
            return "a bool";
        default:
            return "a value";
    }
}

bool accepts(char type, const AVSValue& value) {
    switch (type) {
        case 'c':
            return value.IsClip();
        case 'i':
            return value.IsInt();
        case 'f':
            return value.IsFloat();  // an integer too
        case 's':
            return value.IsString();
        case 'b':
            return value.IsBool();
        default:
            return false;
    }
}

}  // namespace

FrameMemory::FrameMemory(const VideoInfo& vi, int align, int padding, uint8_t fill)
    : pixel_type(vi.pixel_type) {
    // A power of two shares no bits with the number below it: 16 & 15 is 0, but 24 & 23 is 16 and
    // is refused.
    if (align < 1 || (align & (align - 1)) != 0 || padding < 0 || vi.width < 0 || vi.height < 0) {
        throw std::invalid_argument("bad frame geometry");
    }
    // A row of 20 bytes with align 16 and padding 16 gets a pitch of 32 + 16 = 48. Later rows stay
    // aligned only if padding is itself a multiple of align.
    const auto plane = [&](int rowSize, int height) {
        PlaneLayout layout;
        layout.rowSize = rowSize;
        layout.height = height;
        layout.pitch =
            static_cast<int>(alignUp(static_cast<std::size_t>(rowSize), static_cast<std::size_t>(align))) +
            padding;
        return layout;
    };
    if (vi.pixel_type == CS_YV12 || vi.pixel_type == CS_I420) {
        planeCount = 3;
        planes[0] = plane(vi.width, vi.height);
        // Odd sizes round down, so a width of 5 gives chroma rows of 2 bytes.
        planes[1] = plane(vi.width / 2, vi.height / 2);
        planes[2] = planes[1];
    } else if (bytesPerPixel(vi.pixel_type) > 0) {
        planeCount = 1;
        planes[0] = plane(vi.width * bytesPerPixel(vi.pixel_type), vi.height);
    } else {
        throw std::invalid_argument("unknown pixel type");
    }
    // Memory order: Y, then V before U for YV12 and U before V for I420.
    const int order[3] = {0, vi.pixel_type == CS_YV12 ? 2 : 1, vi.pixel_type == CS_YV12 ? 1 : 2};
    // Layouts stay indexed Y, U, V; only the offsets follow memory order. For YV12 at 32 x 16 with
    // align 16 and no padding, Y starts at 0, V at 512 and U at 640, and the total is 768.
    std::size_t total = 0;
    for (int k = 0; k < planeCount; ++k) {
        PlaneLayout& p = planes[order[k]];
        p.offset = alignUp(total, static_cast<std::size_t>(align));
        total = p.offset + static_cast<std::size_t>(p.pitch) * static_cast<std::size_t>(p.height);
    }
    // The extra align bytes leave room to move the start forward, since the vector's own address
    // may not be aligned.
    storage.assign(total + static_cast<std::size_t>(align), fill);
    const auto address = reinterpret_cast<std::uintptr_t>(storage.data());
    // The shift is at most align - 1 bytes and fits this allocation only. A copied FrameMemory
    // would have another address but the old base, so frames share one object by pointer.
    base = alignUp(address, static_cast<std::size_t>(align)) - address;
}

// Maps a host plane id to an index into planes, or -1. Packed frames accept only 0 and PLANAR_Y.
int FrameMemory::slot(int plane) const {
    if (planeCount == 3) {
        switch (plane) {
            case 0:
            case PLANAR_Y:
                return 0;
            case PLANAR_U:
                return 1;
            case PLANAR_V:
                return 2;
            default:
                return -1;
        }
    }
    return plane == 0 || plane == PLANAR_Y ? 0 : -1;
}

PlaneLayout FrameMemory::layout(int plane) const {
    const int s = slot(plane);
    return s < 0 ? PlaneLayout() : planes[s];
}

uint8_t* FrameMemory::data(int plane) {
    const int s = slot(plane);
    return s < 0 ? nullptr : storage.data() + base + planes[s].offset;
}

const uint8_t* FrameMemory::data(int plane) const {
    const int s = slot(plane);
    return s < 0 ? nullptr : storage.data() + base + planes[s].offset;
}

MemoryFrame::MemoryFrame(std::shared_ptr<FrameMemory> memory_, bool writable_,
                         std::shared_ptr<int> liveFrames_)
    : memory(std::move(memory_)), writable(writable_), liveFrames(std::move(liveFrames_)) {
    // The counter is null for frames without an owner that counts them. Sharing it keeps it valid
    // for frames that outlive their clip. It is a plain int, so handles of one clip must not be
    // created and destroyed on several threads at once.
    if (liveFrames) {
        ++*liveFrames;
    }
}

MemoryFrame::~MemoryFrame() {
    if (liveFrames) {
        --*liveFrames;
    }
}

const uint8_t* MemoryFrame::GetReadPtr(int plane) const {
    return memory->data(plane);
}

uint8_t* MemoryFrame::GetWritePtr(int plane) const {
    return writable ? memory->data(plane) : nullptr;
}

int MemoryFrame::GetPitch(int plane) const {
    return memory->layout(plane).pitch;
}

int MemoryFrame::GetRowSize(int plane) const {
    return memory->layout(plane).rowSize;
}

int MemoryFrame::GetHeight(int plane) const {
    return memory->layout(plane).height;
}

SourceClip::SourceClip(const VideoInfo& vi_, int padding) : vi(vi_) {
    // A frame count of zero or less leaves the clip empty, and GetFrame then throws.
    for (int n = 0; n < vi.num_frames; ++n) {
        frames.push_back(std::make_shared<FrameMemory>(vi, 16, padding, uint8_t{0}));
    }
}

PVideoFrame SourceClip::GetFrame(int n, IScriptEnvironment*) {
    // Recorded before the empty check and the clamping, so tests see the number exactly as asked,
    // even for a request that fails.
    requested.push_back(n);
    if (frames.empty()) {
        throw ScriptError("the clip has no frames");
    }
    const int last = static_cast<int>(frames.size()) - 1;
    // In a clip of 10 frames, 12 becomes 9 and -3 becomes 0.
    const int m = n < 0 ? 0 : (n > last ? last : n);
    // The handle refers to the clip's stored memory, so later writes through frame(n) also show in
    // frames already served.
    return new MemoryFrame(frames[static_cast<std::size_t>(m)], false, live);
}

void SourceClip::GetAudio(void* buffer, int64_t start, int64_t count, IScriptEnvironment*) {
    // Each request adds two entries, start and then count, so the list is read in pairs. It is
    // recorded even when nothing is written.
    audio.push_back(start);
    audio.push_back(count);
    if (buffer != nullptr && count > 0) {
        // Only the low byte of start is used: 300 fills the buffer with 44.
        std::memset(buffer, static_cast<int>(start & 0xff), static_cast<std::size_t>(count));
    }
}

FrameMemory& SourceClip::frame(int n) {
    // Unlike GetFrame this does not clamp; a number outside the clip throws std::out_of_range.
    return *frames.at(static_cast<std::size_t>(n));
}

void Host::AddFunction(const char* name, const char* params, ApplyFunc apply, void* userData) {
    // Name and type string are copied, but userData is kept as a bare pointer and must stay valid
    // for later calls. An earlier entry of the same name remains in the list.
    registered.push_back(Function{name, params, apply, userData});
}

void Host::ThrowError(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    // The text is formatted twice, first only to measure it. That pass uses up its argument list,
    // so it works on a copy.
    va_list counting;
    va_copy(counting, arguments);
    const int length = std::vsnprintf(nullptr, 0, format, counting);
    va_end(counting);
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    if (length > 0) {
        // The size includes the terminating zero, which lands on the string's own terminator. A
        // length of zero or a formatting error leaves the message empty.
        std::vsnprintf(text.data(), text.size() + 1, format, arguments);
    }
    va_end(arguments);
    throw ScriptError(text);
}

PVideoFrame Host::NewVideoFrame(const VideoInfo& vi, int align) {
    if (vi.pixel_type != CS_YV12 && vi.pixel_type != CS_I420 && vi.pixel_type != CS_YUY2) {
        ThrowError("NewVideoFrame: unsupported pixel type %d", vi.pixel_type);
    }
    // Small values are raised to 16, but one such as 24 passes here and makes FrameMemory throw
    // std::invalid_argument.
    if (align < 16) {
        align = 16;
    }
    ++created;
    // Using align as the padding too keeps every row aligned and leaves filled bytes after each
    // row. These frames have no live counter.
    return new MemoryFrame(std::make_shared<FrameMemory>(vi, align, align, newFrameFill), true, nullptr);
}

AVSValue Host::call(const std::string& name, const std::vector<AVSValue>& positional,
                    const std::vector<NamedArgument>& named) {
    const Function* function = nullptr;
    // The search runs to the end instead of stopping at a match, which lets the latest
    // registration win.
    for (const Function& f : registered) {
        if (equalIgnoringCase(f.name, name)) {
            function = &f;
        }
    }
    if (function == nullptr) {
        throw ScriptError("there is no function named \"" + name + "\"");
    }
    const std::vector<ParameterEntry> entries = parseTypeString(function->name, function->params);
    std::vector<AVSValue> arguments(entries.size());
    // Tracks which entries were filled, for the missing and duplicate checks below.
    std::vector<bool> given(entries.size(), false);

    std::size_t next = 0;
    for (std::size_t k = 0; k < positional.size(); ++k) {
        // Named entries are skipped, so with "c[x]ii" a clip and an integer fill entries 0 and 2,
        // and x can only be set by name.
        while (next < entries.size() && !entries[next].name.empty()) {
            ++next;
        }
        if (next == entries.size()) {
            throw ScriptError(function->name + ": too many arguments");
        }
        if (!accepts(entries[next].type, positional[k])) {
            throw ScriptError(function->name + ": argument " + std::to_string(k + 1) + " must be " +
                              typeName(entries[next].type));
        }
        arguments[next] = positional[k];
        given[next] = true;
        ++next;
    }
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].name.empty() && !given[i]) {
            throw ScriptError(function->name + ": missing argument: " + typeName(entries[i].type));
        }
    }
    for (const NamedArgument& argument : named) {
        std::size_t i = 0;
        // Unnamed entries are passed over, so even an empty argument name cannot reach a
        // positional parameter.
        while (i < entries.size() &&
               (entries[i].name.empty() || !equalIgnoringCase(entries[i].name, argument.name))) {
            ++i;
        }
        if (i == entries.size()) {
            throw ScriptError(function->name + " does not have a named argument \"" + argument.name + "\"");
        }
        // Positional values never fill a named entry, so this catches two named arguments with the
        // same name, also when they differ in case.
        if (given[i]) {
            throw ScriptError(function->name + ": argument \"" + entries[i].name + "\" is given twice");
        }
        if (!accepts(entries[i].type, argument.value)) {
            throw ScriptError(function->name + ": argument \"" + entries[i].name + "\" must be " +
                              typeName(entries[i].type));
        }
        arguments[i] = argument.value;
        given[i] = true;
    }
    // The vector lives until apply returns, and an exception from apply reaches the caller
    // unchanged.
    return function->apply(AVSValue(arguments.data(), static_cast<int>(arguments.size())), function->userData,
                           this);
}

// Nothing is checked here; a negative size is refused only when a FrameMemory is built from the
// result.
VideoInfo videoInfo(int pixelType, int width, int height, int frames) {
    VideoInfo vi;
    vi.width = width;
    vi.height = height;
    vi.pixel_type = pixelType;
    vi.num_frames = frames;
    vi.fps_numerator = 25;
    vi.fps_denominator = 1;
    return vi;
}

}  // namespace HostTesting
