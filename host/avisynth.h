#pragma once

// The frame server's plug-in interface (version 2), declared as far as this plug-in uses it. It is the
// contract between a host and the plug-in: the host implements IScriptEnvironment, its clips and its
// frames; the plug-in implements clips of its own (through GenericVideoFilter). Clips and frames are
// shared through intrusive reference counts, and the last reference deletes the object through its
// virtual destructor, so an object is always freed by the module that created it.

#include <cstdint>
#include <utility>

// Plane identifiers for VideoFrame's accessors. 0 names the single plane of a packed frame (and the luma
// plane of a planar one).
enum { PLANAR_Y = 1, PLANAR_U = 2, PLANAR_V = 4 };

// Pixel types of VideoInfo::pixel_type.
enum {
    CS_UNKNOWN = 0,
    CS_BGR24 = 1,  // packed, 3 bytes per pixel
    CS_BGR32 = 2,  // packed, 4 bytes per pixel
    CS_YUY2 = 3,   // packed 4:2:2, 2 bytes per pixel
    CS_YV12 = 4,   // planar 4:2:0, planes Y, V, U in memory
    CS_I420 = 5,   // planar 4:2:0, planes Y, U, V in memory
};

// Format of a clip: picture size, pixel type, frame count and rate, and the audio beside the video.
struct VideoInfo {
    int width = 0;
    int height = 0;
    unsigned fps_numerator = 0;
    unsigned fps_denominator = 1;
    int num_frames = 0;
    int pixel_type = CS_UNKNOWN;
    int audio_samples_per_second = 0;
    int sample_type = 0;
    int64_t num_audio_samples = 0;
    int nchannels = 0;
};

// Base of the reference-counted host objects. The count starts at 0; see HostReference.
class HostCounted {
public:
    HostCounted() = default;
    HostCounted(const HostCounted&) = delete;
    HostCounted& operator=(const HostCounted&) = delete;
    virtual ~HostCounted() = default;

    int referenceCount() const { return references; }

private:
    template <typename T>
    friend class HostReference;
    int references = 0;
};

// The smart pointer of host objects: copying takes a reference, destroying drops one, the last one
// deletes the object.
template <typename T>
class HostReference {
public:
    HostReference() = default;
    HostReference(T* target) : pointer(target) { retain(); }  // NOLINT: implicit like a plain pointer
    HostReference(const HostReference& other) : pointer(other.pointer) { retain(); }
    HostReference(HostReference&& other) noexcept : pointer(std::exchange(other.pointer, nullptr)) {}
    ~HostReference() { release(pointer); }

    HostReference& operator=(HostReference other) noexcept {
        std::swap(pointer, other.pointer);
        return *this;
    }

    T* operator->() const { return pointer; }
    T& operator*() const { return *pointer; }
    T* get() const { return pointer; }
    explicit operator bool() const { return pointer != nullptr; }

private:
    void retain() const {
        if (pointer != nullptr) {
            ++pointer->references;
        }
    }
    static void release(T* target) {
        if (target != nullptr && --target->references <= 0) {
            delete target;
        }
    }

    T* pointer = nullptr;
};

// One frame of a clip. Pointers, pitches (bytes from a row to the next), row sizes (bytes of samples per
// row) and heights are given per plane; see PLANAR_Y. The write pointer is null for a frame that is not
// writable.
class VideoFrame : public HostCounted {
public:
    virtual const uint8_t* GetReadPtr(int plane) const = 0;
    virtual uint8_t* GetWritePtr(int plane) const = 0;
    virtual int GetPitch(int plane) const = 0;
    virtual int GetRowSize(int plane) const = 0;
    virtual int GetHeight(int plane) const = 0;
};

using PVideoFrame = HostReference<VideoFrame>;

class IScriptEnvironment;

// A clip as the host and the scripts see it.
class IClip : public HostCounted {
public:
    virtual int GetVersion() = 0;
    virtual PVideoFrame GetFrame(int n, IScriptEnvironment* env) = 0;
    virtual bool GetParity(int n) = 0;
    virtual void GetAudio(void* buffer, int64_t start, int64_t count, IScriptEnvironment* env) = 0;
    virtual void SetCacheHints(int hints, int frameRange) = 0;
    virtual const VideoInfo& GetVideoInfo() = 0;
};

using PClip = HostReference<IClip>;

// A script value. Type() is its tag: 'v' void (an omitted argument), 'c' clip, 'b' bool, 'i' integer,
// 'f' float, 's' string, 'a' array. Strings and array elements are not owned: the host keeps them alive
// for as long as it hands the value out.
class AVSValue {
public:
    AVSValue() = default;
    AVSValue(const PClip& c) : type('c'), clip(c) {}
    AVSValue(IClip* c) : type('c'), clip(c) {}
    AVSValue(bool b) : type('b'), boolean(b) {}
    AVSValue(int i) : type('i'), integer(i) {}
    AVSValue(float f) : type('f'), number(f) {}
    AVSValue(const char* s) : type('s'), string(s != nullptr ? s : "") {}
    AVSValue(const AVSValue* elements, int size) : type('a'), array(elements), arraySize(size) {}

    char Type() const { return type; }
    bool Defined() const { return type != 'v'; }
    bool IsClip() const { return type == 'c'; }
    bool IsBool() const { return type == 'b'; }
    bool IsInt() const { return type == 'i'; }
    // An integer is a number too: it converts wherever a float is asked for.
    bool IsFloat() const { return type == 'f' || type == 'i'; }
    bool IsString() const { return type == 's'; }
    bool IsArray() const { return type == 'a'; }

    // The content of each kind; a value of another kind gives a null clip, false, 0 or "".
    PClip AsClip() const { return type == 'c' ? clip : PClip(); }
    bool AsBool() const { return type == 'b' && boolean; }
    int AsInt() const { return type == 'i' ? integer : 0; }
    float AsFloat() const {
        if (type == 'i') {
            return static_cast<float>(integer);
        }
        return type == 'f' ? number : 0.0f;
    }
    const char* AsString() const { return type == 's' ? string : ""; }

    // The element count of an array; 1 for any other value.
    int ArraySize() const { return type == 'a' ? arraySize : 1; }
    // Element index of an array when 0 <= index < ArraySize(); the value itself otherwise.
    const AVSValue& operator[](int index) const {
        return type == 'a' && index >= 0 && index < arraySize ? array[index] : *this;
    }

private:
    char type = 'v';
    PClip clip;
    bool boolean = false;
    int integer = 0;
    float number = 0.0f;
    const char* string = "";
    const AVSValue* array = nullptr;
    int arraySize = 0;
};

// Called by the host for every script call of a registered function: args holds one value per entry of
// the function's parameter-type string, in its order, void for each optional argument left out.
using ApplyFunc = AVSValue (*)(AVSValue args, void* userData, IScriptEnvironment* env);

// The host as the plug-in sees it.
class IScriptEnvironment {
public:
    virtual ~IScriptEnvironment() = default;

    // Registers a script function. params is the parameter-type string: a type letter per parameter
    // (c, i, f, s, b), behind "[name]" for an optional named one.
    virtual void AddFunction(const char* name, const char* params, ApplyFunc apply, void* userData) = 0;
    // Raises the script error; format is a printf format (this plug-in passes no arguments after it).
    [[noreturn]] virtual void ThrowError(const char* format, ...) = 0;
    // A new writable frame of vi's format; every row starts on a multiple of align bytes.
    virtual PVideoFrame NewVideoFrame(const VideoInfo& vi, int align) = 0;
};

// A clip that passes everything on to its child; filters derive from it and override what they change.
class GenericVideoFilter : public IClip {
public:
    explicit GenericVideoFilter(const PClip& source) : child(source) {
        if (child) {
            vi = child->GetVideoInfo();
        }
    }

    int GetVersion() override { return 2; }
    PVideoFrame GetFrame(int n, IScriptEnvironment* env) override { return child->GetFrame(n, env); }
    bool GetParity(int n) override { return child->GetParity(n); }
    void GetAudio(void* buffer, int64_t start, int64_t count, IScriptEnvironment* env) override {
        child->GetAudio(buffer, start, count, env);
    }
    void SetCacheHints(int, int) override {}
    const VideoInfo& GetVideoInfo() override { return vi; }

protected:
    PClip child;
    VideoInfo vi;
};
