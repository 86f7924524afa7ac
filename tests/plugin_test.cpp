// The plug-in end to end, as a frame server uses it: the library is loaded with dlopen, its entry point
// registers "qx_denoise" with the test host, and scripts call it. Frames that come out of the plug-in
// must equal those of the denoiser driven directly over the same source, in the same request order.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "denoiser/spatial_filter.h"
#include "framework/frame_buffer.h"
#include "framework/memory_clip.h"
#include "framework/parameters.h"
#include "framework/text.h"
#include "host/avisynth.h"
#include "host/plugin.h"
#include "support/run.h"
#include "support/test_host.h"

namespace {

using Denoiser = Filtering::Quillix::Filters::Spatial::Filter;
using Filtering::Colorspace;
using Filtering::Frame8;
using Filtering::FrameBuffer;
using Filtering::Plane8;
using HostTesting::Host;
using HostTesting::ScriptError;
using HostTesting::SourceClip;

constexpr const char* description = "Quillix : a set of filter relying on anisotropic filtering";
constexpr const char* denoiserTypes =
    "c[tstep]f[sstep]f[edge]f[edgey]f[edgeu]f[edgev]f[motion]f[motiony]f[motionu]f[motionv]f[iterations]i"
    "[center]i[fedge]s[fedgey]s[fedgeu]s[fedgev]s[fmotion]s[fmotiony]s[fmotionu]s[fmotionv]s";

// The plug-in, loaded once for the whole program: clips it creates must not outlive its code.
struct Plugin {
    void* handle = nullptr;
    PluginInitFunction entry = nullptr;
    PluginInitFunction decoratedEntry = nullptr;
    std::string loadError;
};

const Plugin& plugin() {
    static const Plugin loaded = [] {
        Plugin p;
        p.handle = dlopen(QUILLIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
        if (p.handle == nullptr) {
            p.loadError = dlerror();
            return p;
        }
        p.entry = reinterpret_cast<PluginInitFunction>(dlsym(p.handle, "AvisynthPluginInit2"));
        p.decoratedEntry = reinterpret_cast<PluginInitFunction>(dlsym(p.handle, "_AvisynthPluginInit2@4"));
        return p;
    }();
    return loaded;
}

// The framework's view of a host frame, laid out as the plug-in lays it out: planar formats plane by
// plane, YUY2 as three planes side by side in each packed row.
Frame8 planesOf(const VideoFrame& frame, int pixelType, int32_t width, int32_t height) {
    Plane8 planes[3];
    if (pixelType == CS_YUY2) {
        auto* base = const_cast<uint8_t*>(frame.GetReadPtr(0));
        const int pitch = frame.GetPitch(0);
        planes[0] = Plane8(base, pitch, width, height);
        planes[1] = Plane8(base + pitch / 2, pitch, width / 2, height);
        planes[2] = Plane8(base + pitch * 3 / 4, pitch, width / 2, height);
        return Frame8(Colorspace::YUY2, planes);
    }
    const int ids[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    for (int p = 0; p < 3; ++p) {
        planes[p] = Plane8(const_cast<uint8_t*>(frame.GetReadPtr(ids[p])), frame.GetPitch(ids[p]),
                           p == 0 ? width : width / 2, p == 0 ? height : height / 2);
    }
    return Frame8(pixelType == CS_YV12 ? Colorspace::YV12 : Colorspace::I420, planes);
}

Colorspace colorspaceOf(int pixelType) {
    return pixelType == CS_YV12   ? Colorspace::YV12
           : pixelType == CS_I420 ? Colorspace::I420
                                  : Colorspace::YUY2;
}

// A smooth picture with noise, moving a little from frame to frame, so that both the spatial and the
// motion-compensated terms have work to do.
void paint(const Frame8& frame, int n) {
    uint32_t noise = 12345u + static_cast<uint32_t>(n) * 7919u;
    for (int p = 0; p < frame.planeCount(); ++p) {
        for (int32_t y = 0; y < frame[p].height; ++y) {
            for (int32_t x = 0; x < frame[p].width; ++x) {
                noise = noise * 1664525u + 1013904223u;
                const int smooth = 60 + p * 40 + 2 * (x + n) + y;
                const int value = smooth + static_cast<int>((noise >> 24) % 21) - 10;
                frame[p].row(y)[x] = static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value);
            }
        }
    }
}

// The same frames twice: as a host source clip and as an in-memory framework clip.
struct Sources {
    SourceClip* host = nullptr;
    PClip hostReference;
    Filtering::Ref<Filtering::Clip> memory;
};

Sources makeSources(int pixelType, int32_t width, int32_t height, int frames) {
    Sources s;
    s.host = new SourceClip(HostTesting::videoInfo(pixelType, width, height, frames));
    s.hostReference = s.host;
    // Reserved up front: a FrameBuffer that the vector copies while growing would view the old storage.
    std::vector<FrameBuffer> buffers;
    buffers.reserve(static_cast<std::size_t>(frames));
    for (int n = 0; n < frames; ++n) {
        buffers.emplace_back(colorspaceOf(pixelType), width, height);
        paint(buffers.back().frame(), n);
        // Source frames are read-only to the plug-in; the test writes them through a writable view.
        HostTesting::FrameMemory& memory = s.host->frame(n);
        const Frame8 target = [&] {
            Plane8 planes[3];
            if (pixelType == CS_YUY2) {
                uint8_t* base = memory.data(0);
                const int pitch = memory.layout(0).pitch;
                planes[0] = Plane8(base, pitch, width, height);
                planes[1] = Plane8(base + pitch / 2, pitch, width / 2, height);
                planes[2] = Plane8(base + pitch * 3 / 4, pitch, width / 2, height);
            } else {
                const int ids[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
                for (int p = 0; p < 3; ++p) {
                    planes[p] = Plane8(memory.data(ids[p]), memory.layout(ids[p]).pitch,
                                       p == 0 ? width : width / 2, p == 0 ? height : height / 2);
                }
            }
            return Frame8(colorspaceOf(pixelType), planes);
        }();
        const Frame8 painted = buffers.back().frame();
        for (int p = 0; p < 3; ++p) {
            for (int32_t y = 0; y < painted[p].height; ++y) {
                for (int32_t x = 0; x < painted[p].width; ++x) {
                    target[p].row(y)[x] = painted[p].row(y)[x];
                }
            }
        }
    }
    s.memory = new Filtering::MemoryClip(std::move(buffers));
    return s;
}

// The parameters the plug-in must hand the denoiser for a call with these named arguments: every
// declared entry, the given ones defined (floats in single precision), the others their defaults.
Filtering::Parameters directParameters(const Filtering::Ref<Filtering::Clip>& clip,
                                       const std::vector<Host::NamedArgument>& named) {
    const Filtering::Signature declared = Denoiser::signature();
    Filtering::Parameters p;
    for (int32_t i = 0; i < declared.parameters.count(); ++i) {
        Filtering::Parameter entry = declared.parameters.at(i);
        if (entry.name.empty()) {
            p.add(Filtering::Parameter(Filtering::Value(clip), ""));
            continue;
        }
        entry.value.defined = false;
        for (const Host::NamedArgument& argument : named) {
            if (Filtering::equalIgnoringAsciiCase(argument.name, entry.name)) {
                switch (entry.value.type) {
                    case Filtering::ValueType::Int:
                        entry.value = Filtering::Value(static_cast<int32_t>(argument.value.AsInt()));
                        break;
                    case Filtering::ValueType::Float:
                        entry.value = Filtering::Value(argument.value.AsFloat());
                        break;
                    default:
                        entry.value = Filtering::Value(std::string(argument.value.AsString()));
                        break;
                }
            }
        }
        p.add(entry);
    }
    return p;
}

// Where two frames of the same format first differ, for failure messages.
std::string firstDifference(const Frame8& a, const Frame8& b) {
    for (int p = 0; p < a.planeCount(); ++p) {
        for (int32_t y = 0; y < a[p].height; ++y) {
            for (int32_t x = 0; x < a[p].width; ++x) {
                if (a[p].row(y)[x] != b[p].row(y)[x]) {
                    return "plane " + std::to_string(p) + " at " + std::to_string(x) + "," +
                           std::to_string(y) + ": " + std::to_string(a[p].row(y)[x]) + " against " +
                           std::to_string(b[p].row(y)[x]);
                }
            }
        }
    }
    return "no sample differs";
}

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(plugin().handle, nullptr) << plugin().loadError;
        ASSERT_NE(plugin().entry, nullptr);
        ASSERT_STREQ(plugin().entry(&host), description);
    }

    Host host;
};

TEST(PluginLibrary, ExportsThePluginInitFunctionUnderBothNamesAndNothingElse) {
    void* handle = dlopen(QUILLIX_PLUGIN_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    void* entry = dlsym(handle, "AvisynthPluginInit2");
    void* decorated = dlsym(handle, "_AvisynthPluginInit2@4");
    EXPECT_NE(entry, nullptr);
    EXPECT_EQ(decorated, entry);
    // Neither the placeholder the alias is linked under nor the code inside is visible.
    EXPECT_EQ(dlsym(handle, "_AvisynthPluginInit2_4"), nullptr);
    EXPECT_EQ(dlsym(handle, "_ZN9Filtering12samplesEqualERKNS_5FrameIhEES3_"), nullptr);
    EXPECT_EQ(dlsym(handle, "_ZN9Filtering10Avisynth2x19parameterTypeStringERKNS_9ParameterE"), nullptr);
    dlclose(handle);
}

TEST_F(PluginTest, RegistersQxDenoiseWithItsTypeString) {
    ASSERT_EQ(host.functions().size(), 1u);
    EXPECT_EQ(host.functions()[0].name, "qx_denoise");
    EXPECT_EQ(host.functions()[0].params, denoiserTypes);
    EXPECT_EQ(host.functions()[0].userData, nullptr);
    // The decorated name is the same entry point: it registers the function again.
    ASSERT_NE(plugin().decoratedEntry, nullptr);
    EXPECT_STREQ(plugin().decoratedEntry(&host), description);
    ASSERT_EQ(host.functions().size(), 2u);
    EXPECT_EQ(host.functions()[1].params, denoiserTypes);
    EXPECT_EQ(host.functions()[1].apply, host.functions()[0].apply);
}

TEST_F(PluginTest, RefusedArgumentsRaiseTheFunctionsScriptError) {
    const PClip source = new SourceClip(HostTesting::videoInfo(CS_YV12, 38, 22, 3));
    struct Case {
        std::vector<Host::NamedArgument> named;
        const char* message;
    };
    const Case cases[] = {
        {{{"iterations", AVSValue(-1)}}, "qx_denoise : iteration must be superior or equal to 0"},
        {{{"center", AVSValue(0)}}, "qx_denoise : center must be superior or equal to 1"},
        {{{"center", AVSValue(-3)}, {"iterations", AVSValue(-2)}},
         "qx_denoise : iteration must be superior or equal to 0"},
        {{{"fmotion", AVSValue("x +")}}, "qx_denoise : invalid formula for fmotion"},
        {{{"fmotionv", AVSValue("+")}}, "qx_denoise : invalid formula for fmotion"},
        {{{"fedge", AVSValue("edge /")}}, "qx_denoise : invalid formula for fedge"},
        {{{"fedgeu", AVSValue("1 +")}}, "qx_denoise : invalid formula for fedgeu"},
        {{{"fedgev", AVSValue("")}}, "qx_denoise : invalid formula for fedgev"},
        // The temporal formulas are compiled first.
        {{{"fedgey", AVSValue("*")}, {"fmotionu", AVSValue("*")}},
         "qx_denoise : invalid formula for fmotion"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            host.call("qx_denoise", {AVSValue(source)}, c.named);
            ADD_FAILURE() << "no error raised";
        } catch (const ScriptError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
    // Every refused filter was destroyed, with its references to the source.
    EXPECT_EQ(source->referenceCount(), 1);
}

TEST_F(PluginTest, RgbSourceIsAnUnsupportedColorspace) {
    for (const int pixelType : {CS_BGR24, CS_BGR32}) {
        const PClip source = new SourceClip(HostTesting::videoInfo(pixelType, 32, 16, 2));
        try {
            host.call("qx_denoise", {AVSValue(source)});
            ADD_FAILURE() << "no error raised";
        } catch (const ScriptError& e) {
            EXPECT_STREQ(e.what(), "qx_denoise : unsupported colorspace");
        }
    }
}

TEST_F(PluginTest, HostRefusesCallsThatDoNotMatchTheTypeString) {
    const PClip source = new SourceClip(HostTesting::videoInfo(CS_YV12, 38, 22, 3));
    struct Case {
        std::vector<AVSValue> positional;
        std::vector<Host::NamedArgument> named;
    };
    const Case refused[] = {
        {{}, {}},                                           // no source clip
        {{AVSValue(3)}, {}},                                // not a clip
        {{AVSValue(source), AVSValue(2)}, {}},              // a second positional argument
        {{AVSValue(source)}, {{"edges", AVSValue(1.0f)}}},  // no such name
        {{AVSValue(source)}, {{"iterations", AVSValue(2.5f)}}},
        {{AVSValue(source)}, {{"fedge", AVSValue(1)}}},
        {{AVSValue(source)}, {{"edge", AVSValue("1")}}},
        {{AVSValue(source)}, {{"edge", AVSValue(1.0f)}, {"EDGE", AVSValue(2.0f)}}},
    };
    for (const Case& c : refused) {
        EXPECT_THROW(host.call("qx_denoise", c.positional, c.named), ScriptError);
    }
    // Names ignore case, and an integer is a float.
    const AVSValue clip =
        host.call("QX_Denoise", {AVSValue(source)}, {{"EdgeU", AVSValue(2)}, {"tStep", AVSValue(1)}});
    EXPECT_TRUE(clip.IsClip());
}

struct DenoiseCase {
    const char* label;
    int pixelType;
    int32_t width;
    int32_t height;
    int frames;
    std::vector<Host::NamedArgument> named;
    std::vector<int> requests;
    bool iterates = true;  // false with 0 iterations: the output is then the input
};

std::vector<int> inOrder(int frames) {
    std::vector<int> requests;
    for (int n = 0; n < frames; ++n) {
        requests.push_back(n);
    }
    return requests;
}

// Out of order: jumps back and forth, before the first frame and past the last, then runs in order.
const std::vector<int> outOfOrder = {3, 0, -5, 1, 2, 9, 30, 6, 7, 8, 2, 3, -1};

TEST_F(PluginTest, DenoisesLikeTheDenoiserDrivenDirectly) {
    const std::vector<DenoiseCase> cases = {
        {"YV12 in order", CS_YV12, 38, 22, 9, {}, inOrder(9)},
        {"YV12 out of order", CS_YV12, 38, 22, 9, {}, outOfOrder},
        {"I420 in order", CS_I420, 50, 30, 9, {}, inOrder(9)},
        {"I420 out of order", CS_I420, 50, 30, 9, {}, outOfOrder},
        {"YUY2 in order", CS_YUY2, 42, 18, 9, {}, inOrder(9)},
        {"YUY2 out of order", CS_YUY2, 42, 18, 9, {}, outOfOrder},
        {"YV12 with arguments",
         CS_YV12,
         70,
         34,
         9,
         {{"iterations", AVSValue(2)},
          {"center", AVSValue(1)},
          {"sstep", AVSValue(1)},
          {"tstep", AVSValue(0.3f)},
          {"edge", AVSValue(6)},
          {"edgeu", AVSValue(2.5f)},
          {"motionv", AVSValue(9.0f)},
          {"fedgev", AVSValue("1 x edge / abs 1 + /")},
          {"fmotion", AVSValue("0 x motion / 2 ^ - exp")}},
         outOfOrder},
        {"YUY2 with arguments",
         CS_YUY2,
         26,
         14,
         9,
         {{"Iterations", AVSValue(7)}, {"motion", AVSValue(3)}, {"FEDGEY", AVSValue("1")}},
         inOrder(9)},
        {"I420 without iterations", CS_I420, 18, 10, 4, {{"iterations", AVSValue(0)}}, outOfOrder, false},
    };
    for (const DenoiseCase& c : cases) {
        SCOPED_TRACE(c.label);
        Sources sources = makeSources(c.pixelType, c.width, c.height, c.frames);
        const AVSValue result = host.call("qx_denoise", {AVSValue(sources.hostReference)}, c.named);
        ASSERT_TRUE(result.IsClip());
        const PClip denoised = result.AsClip();

        // The output clip has the source's format.
        const VideoInfo& vi = denoised->GetVideoInfo();
        EXPECT_EQ(vi.pixel_type, c.pixelType);
        EXPECT_EQ(vi.width, c.width);
        EXPECT_EQ(vi.height, c.height);
        EXPECT_EQ(vi.num_frames, c.frames);
        EXPECT_EQ(vi.fps_numerator, 25u);
        EXPECT_EQ(denoised->GetVersion(), 2);

        Denoiser direct(directParameters(sources.memory, c.named));
        ASSERT_EQ(direct.error, "");
        FrameBuffer expected(colorspaceOf(c.pixelType), c.width, c.height);
        bool changed = false;
        for (const int n : c.requests) {
            SCOPED_TRACE(n);
            const PVideoFrame frame = denoised->GetFrame(n, &host);
            EXPECT_EQ(sources.host->framesOut(), 0) << "a child still holds host frames";
            // Every plane of the new frame has the source's size, and its rows are aligned.
            const PVideoFrame sourceFrame = sources.host->GetFrame(0, &host);
            const int planeIds[3] = {0, PLANAR_U, PLANAR_V};
            for (const int id : planeIds) {
                if (c.pixelType == CS_YUY2 && id != 0) {
                    continue;
                }
                EXPECT_EQ(frame->GetRowSize(id), sourceFrame->GetRowSize(id));
                EXPECT_EQ(frame->GetHeight(id), sourceFrame->GetHeight(id));
                EXPECT_EQ(reinterpret_cast<std::uintptr_t>(frame->GetReadPtr(id)) % 16, 0u);
            }

            Filtering::Quillix::Filters::processFrame(direct, n, expected);
            const Frame8 actual = planesOf(*frame, c.pixelType, c.width, c.height);
            ASSERT_TRUE(Filtering::samplesEqual(actual, expected.frame()))
                << firstDifference(actual, expected.frame());
            const int clamped = n < 0 ? 0 : n >= c.frames ? c.frames - 1 : n;
            const Frame8 input =
                planesOf(*sources.host->GetFrame(clamped, &host), c.pixelType, c.width, c.height);
            changed = changed || !Filtering::samplesEqual(actual, input);
        }
        // Frames were asked of the source clamped into it, never before the first or past the last.
        for (const int asked : sources.host->requests()) {
            EXPECT_GE(asked, 0);
            EXPECT_LT(asked, c.frames);
        }
        EXPECT_EQ(changed, c.iterates)
            << "the output differs from the input exactly when the denoiser iterates";
    }
}

TEST_F(PluginTest, ArgumentsChangeTheOutput) {
    Sources sources = makeSources(CS_YV12, 38, 22, 6);
    const PClip plain = host.call("qx_denoise", {AVSValue(sources.hostReference)}).AsClip();
    const PClip strong =
        host.call("qx_denoise", {AVSValue(sources.hostReference)}, {{"edge", AVSValue(8)}}).AsClip();
    const PVideoFrame a = plain->GetFrame(2, &host);
    const PVideoFrame b = strong->GetFrame(2, &host);
    EXPECT_FALSE(Filtering::samplesEqual(planesOf(*a, CS_YV12, 38, 22), planesOf(*b, CS_YV12, 38, 22)));
}

}  // namespace
