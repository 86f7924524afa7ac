// The host adapter driven directly (linked, not loaded): type strings, argument conversion, the clip
// adapter's frame views and the filter wrapper, over the test host and small filters of the test's own.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "framework/clip.h"
#include "framework/filter.h"
#include "framework/frame.h"
#include "framework/parameters.h"
#include "host/avisynth.h"
#include "host/host_clip.h"
#include "host/host_filter.h"
#include "host/registration.h"
#include "support/test_host.h"

namespace Filtering::Avisynth2x {
namespace {

using HostTesting::Host;
using HostTesting::ScriptError;
using HostTesting::SourceClip;
using HostTesting::videoInfo;

// Fills every row of every plane of a source frame with (n * 16 + plane * 4 + y + x) & 0xff, so that
// frames, planes and positions are told apart.
void fillSource(SourceClip& clip, int n) {
    // The fill uses the source's own layout and pitch, not the views under test, so it can serve
    // as independent ground truth. A frame that is not planar is treated as one plane.
    HostTesting::FrameMemory& memory = clip.frame(n);
    const int ids[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
    const int planes = memory.planar() ? 3 : 1;
    for (int p = 0; p < planes; ++p) {
        const HostTesting::PlaneLayout layout = memory.layout(ids[p]);
        for (int y = 0; y < layout.height; ++y) {
            for (int x = 0; x < layout.rowSize; ++x) {
                // Only rowSize bytes of a row are written, so the padding up to the pitch is left
                // alone. The cast wraps at 256; frame 1, plane 2, row 3, column 4 gives 16 + 8 + 7
                // = 31.
                memory.data(ids[p])[y * layout.pitch + x] = static_cast<uint8_t>(n * 16 + p * 4 + y + x);
            }
        }
    }
}

// A source clip of the given format whose frames are filled by fillSource; the PClip owns it.
struct Source {
    // The raw pointer lets tests inspect the source while reference owns it. It is declared first
    // because reference is initialised from it, and it stays valid as long as some PClip holds the
    // clip.
    SourceClip* clip;
    PClip reference;

    Source(int pixelType, int width, int height, int frames, int padding = 16)
        : clip(new SourceClip(videoInfo(pixelType, width, height, frames), padding)), reference(clip) {
        for (int n = 0; n < frames; ++n) {
            fillSource(*clip, n);
        }
    }
};

// Adds "offset" to every sample of source frame n; "other", an optional second clip, is read too.
class OffsetFilter : public ChildFilter {
public:
    // Without an offset parameter, find gives a zeroed Value and the offset is 0; the signature's
    // default of 1 comes in only when the list is built from host arguments.
    explicit OffsetFilter(const Parameters& p) : ChildFilter(p), offset(p.find("offset").intValue) {}

    static Signature signature() {
        Signature s("offset");
        // Host arguments are matched to these entries by position, so moving an entry changes what
        // each argument means.
        s.parameters.add(Parameter(Value(ValueType::Clip), ""));
        s.parameters.add(Parameter(Value(int32_t{1}), "offset"));
        s.parameters.add(Parameter(Value(ValueType::Clip), "other"));
        return s;
    }

    Frame8 process(int n, const Frame8& output) override {
        // Recorded before the child's getFrame clamps it, so a test can see the exact number the
        // wrapper passed.
        requests.push_back(n);
        const Frame8 source = children[0]->getFrame(n);
        // An omitted optional clip still takes a place in children as a null reference, so
        // checking the size is not enough. The frame is fetched only to make the second child hold
        // one.
        if (children.size() > 1 && children[1]) {
            children[1]->getFrame(n);
        }
        for (int p = 0; p < output.planeCount(); ++p) {
            for (int32_t y = 0; y < output[p].height; ++y) {
                for (int32_t x = 0; x < output[p].width; ++x) {
                    // The output is const but its planes are views, so writing through row()
                    // reaches the memory behind them. Sums wrap at 256.
                    output[p].row(y)[x] = static_cast<uint8_t>(source[p].row(y)[x] + offset);
                }
            }
        }
        // Thrown after the child frames are fetched, so that they are still held when the
        // exception leaves.
        if (failAfterFetching) {
            throw std::runtime_error("process failed");
        }
        return output;
    }

    int32_t offset;
    std::vector<int> requests;
    bool failAfterFetching = false;
};

// Refuses every parameter list with a fixed reason.
class RefusingFilter : public ChildFilter {
public:
    // Set after the base constructor has run, so it replaces whatever the base reported. The
    // percent sign shows whether the text gets used as a format string.
    explicit RefusingFilter(const Parameters& p) : ChildFilter(p) { error = "100% refused"; }
    static Signature signature() {
        Signature s("refuse");
        s.parameters.add(Parameter(Value(ValueType::Clip), ""));
        return s;
    }
    Frame8 process(int, const Frame8& output) override { return output; }
};

Parameters offsetParameters(const PClip& source, int32_t offset) {
    Parameters p;
    // Clip is the host adapter of this namespace, Filtering::Clip the framework's base. The
    // optional clip is left out altogether, so the filter gets a single child.
    p.add(Parameter(Value(Ref<Filtering::Clip>(new Clip(source))), ""));
    p.add(Parameter(Value(offset), "offset"));
    return p;
}

TEST(HostTypeString, OneEntryPerParameterByType) {
    struct Case {
        Value value;
        const char* name;
        const char* expected;
    };
    // A name goes in brackets before the type letter, and an empty name adds nothing. The letter
    // depends on the type alone, so a declaration without a default still gets one, while an
    // undefined or unknown type drops the whole entry, name included.
    const Case cases[] = {
        {Value(ValueType::Clip), "", "c"},
        {Value(ValueType::Clip), "source", "[source]c"},
        {Value(int32_t{5}), "iterations", "[iterations]i"},
        {Value(0.8f), "tstep", "[tstep]f"},
        {Value(0.8f), "", "f"},
        {Value("x"), "fedge", "[fedge]s"},
        {Value(true), "flag", "[flag]b"},
        {Value(ValueType::Int), "declaredWithoutDefault", "[declaredWithoutDefault]i"},
        {Value(), "ignored", ""},
        {Value(), "", ""},
        {Value(static_cast<ValueType>(17)), "bogus", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parameterTypeString(Parameter(c.value, c.name)), c.expected);
    }
}

TEST(HostTypeString, SignatureConcatenatesItsEntriesInOrder) {
    Signature s("f");
    s.parameters.add(Parameter(Value(ValueType::Clip), ""));
    s.parameters.add(Parameter(Value(), "skipped"));
    s.parameters.add(Parameter(Value(2.0f), "b"));
    s.parameters.add(Parameter(Value(int32_t{1}), "a"));
    EXPECT_EQ(signatureTypeString(s), "c[b]f[a]i");
    EXPECT_EQ(signatureTypeString(Signature("empty")), "");
}

TEST(HostValue, ArrayIndexingFallsBackToTheValueItself) {
    const AVSValue elements[2] = {AVSValue(7), AVSValue("text")};
    const AVSValue array(elements, 2);
    EXPECT_EQ(array.ArraySize(), 2);
    EXPECT_EQ(array[0].AsInt(), 7);
    EXPECT_STREQ(array[1].AsString(), "text");
    // An index outside the array gives back the array value itself, not an undefined value, so a
    // caller has to check ArraySize() first. A single value acts as an array of one that contains
    // itself.
    EXPECT_EQ(&array[2], &array);
    EXPECT_EQ(&array[-1], &array);
    const AVSValue single(3.5f);
    EXPECT_EQ(single.ArraySize(), 1);
    EXPECT_EQ(&single[0], &single);
    EXPECT_EQ(&single[5], &single);
    EXPECT_EQ(AVSValue().Type(), 'v');
}

TEST(HostArguments, ValuesTakeTheDeclaredType) {
    Source source(CS_YV12, 38, 22, 4);
    char text[] = "0 x edge / abs - exp";
    struct Case {
        const char* label;
        Value declared;
        AVSValue argument;
        ValueType type;
        int32_t intValue;
        double floatValue;
        const char* stringValue;
        bool boolValue;
    };
    // The declared type decides which field is filled, and the others stay at zero. An integer for
    // a float parameter passes through single precision: 16777217 is 2^24 + 1, which a float
    // cannot hold, so 16777216 comes out. With an undefined declaration the argument is ignored.
    const Case cases[] = {
        {"int", Value(int32_t{5}), AVSValue(-12), ValueType::Int, -12, 0.0, "", false},
        {"float in single precision", Value(0.8f), AVSValue(0.3f), ValueType::Float, 0, 0.30000001192092896,
         "", false},
        {"integer for a float", Value(0.8f), AVSValue(3), ValueType::Float, 0, 3.0, "", false},
        {"integer beyond 24 bits for a float", Value(0.8f), AVSValue(16777217), ValueType::Float, 0,
         16777216.0, "", false},
        {"string", Value("default"), AVSValue(text), ValueType::String, 0, 0.0, "0 x edge / abs - exp",
         false},
        {"bool", Value(false), AVSValue(true), ValueType::Bool, 0, 0.0, "", true},
        {"undefined declaration", Value(), AVSValue(4), ValueType::Undefined, 0, 0.0, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const Value v = valueFromHost(Parameter(c.declared, "name"), c.argument);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.defined, c.type != ValueType::Undefined);
        EXPECT_EQ(v.intValue, c.intValue);
        EXPECT_EQ(v.floatValue, c.floatValue);
        EXPECT_EQ(v.stringValue, c.stringValue);
        EXPECT_EQ(v.boolValue, c.boolValue);
        EXPECT_FALSE(v.clipValue);
    }
    // The string is a copy: the host may reuse its text afterwards.
    const Value copied = valueFromHost(Parameter(Value("d"), "s"), AVSValue(text));
    // A value that kept the host's pointer would now start with 9 instead of 0.
    text[0] = '9';
    EXPECT_EQ(copied.stringValue, "0 x edge / abs - exp");

    const Value clip = valueFromHost(Parameter(Value(ValueType::Clip), ""), AVSValue(source.reference));
    EXPECT_EQ(clip.type, ValueType::Clip);
    EXPECT_TRUE(clip.defined);
    auto* adapter = dynamic_cast<Clip*>(clip.clipValue.get());
    ASSERT_NE(adapter, nullptr);
    EXPECT_EQ(adapter->hostClip.get(), source.clip);
    EXPECT_EQ(adapter->width, 38);
    EXPECT_EQ(adapter->height, 22);
    EXPECT_EQ(adapter->frameCount, 4);
    EXPECT_EQ(adapter->colorspace, Colorspace::YV12);
}

TEST(HostArguments, OmittedArgumentIsTheDefaultNotDefined) {
    const Parameter declared(Value(0.8f), "tstep");
    // An undefined argument keeps the declared type and default but clears defined, so a filter
    // can tell an omitted argument from one given with the default's value.
    const Parameter omitted = parameterFromHost(declared, AVSValue());
    EXPECT_EQ(omitted.name, "tstep");
    EXPECT_EQ(omitted.value.type, ValueType::Float);
    EXPECT_FALSE(omitted.value.defined);
    EXPECT_EQ(omitted.value.floatValue, 0.800000011920929);

    const Parameter given = parameterFromHost(declared, AVSValue(2));
    EXPECT_EQ(given.name, "tstep");
    EXPECT_TRUE(given.value.defined);
    EXPECT_EQ(given.value.floatValue, 2.0);
}

TEST(HostArguments, ParametersFollowTheSignatureByPosition) {
    Source source(CS_I420, 20, 10, 2);
    // The last argument is undefined, as for an omitted optional clip. It still gets an entry,
    // with the Clip type and a null reference, so that positions and count match the signature.
    const AVSValue args[3] = {AVSValue(source.reference), AVSValue(9), AVSValue()};
    const Parameters p = parametersFromHost(AVSValue(args, 3), OffsetFilter::signature());
    ASSERT_EQ(p.count(), 3);
    EXPECT_EQ(p.at(0).name, "");
    EXPECT_EQ(p.at(0).value.type, ValueType::Clip);
    EXPECT_TRUE(p.at(0).value.clipValue);
    EXPECT_EQ(p.at(1).name, "offset");
    EXPECT_EQ(p.at(1).value.intValue, 9);
    EXPECT_EQ(p.at(2).name, "other");
    EXPECT_EQ(p.at(2).value.type, ValueType::Clip);
    EXPECT_FALSE(p.at(2).value.defined);
    EXPECT_FALSE(p.at(2).value.clipValue);
}

TEST(HostClip, PixelTypesMapToColorspaces) {
    // -1 has every bit set and would pass a test for single flag bits, yet it has to map to None.
    // The two planar types keep separate colorspaces.
    const std::pair<int, Colorspace> cases[] = {
        {CS_YV12, Colorspace::YV12},  {CS_I420, Colorspace::I420},  {CS_YUY2, Colorspace::YUY2},
        {CS_BGR24, Colorspace::None}, {CS_BGR32, Colorspace::None}, {CS_UNKNOWN, Colorspace::None},
        {-1, Colorspace::None},       {1 << 30, Colorspace::None},
    };
    for (const auto& [pixelType, colorspace] : cases) {
        SCOPED_TRACE(pixelType);
        EXPECT_EQ(colorspaceFromPixelType(pixelType), colorspace);
    }
}

TEST(HostClip, GetFrameClampsAndWritableFrameAsksAsGiven) {
    Source source(CS_YV12, 36, 20, 100);
    Clip clip(source.reference);
    struct Case {
        int asked;
        int readable;
    };
    const Case cases[] = {{-5, 0}, {-1, 0}, {0, 0}, {42, 42}, {99, 99}, {100, 99}, {250, 99}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.asked);
        source.clip->clearRequests();
        const Frame8 readable = clip.getFrame(c.asked);
        const Frame8 writable = clip.getWritableFrame(c.asked);
        // For 250 the log reads 99, 250: the readable path clamps before asking the host, and the
        // writable one passes the number on.
        EXPECT_EQ(source.clip->requests(), (std::vector<int>{c.readable, c.asked}));
        EXPECT_EQ(readable[0].data, source.clip->frame(c.readable).data(PLANAR_Y));
        // Source frames are not writable: the host gives no write pointers.
        EXPECT_EQ(writable.colorspace, Colorspace::YV12);
        EXPECT_EQ(writable[0].data, nullptr);
        // Both host frames are kept, even the one without usable pointers, because the returned
        // views do not own the memory they point to. After releaseFrames the views obtained above
        // must no longer be read.
        EXPECT_EQ(clip.heldFrames.size(), 2u);
        EXPECT_EQ(source.clip->framesOut(), 2);
        clip.releaseFrames();
        EXPECT_TRUE(clip.heldFrames.empty());
        EXPECT_EQ(source.clip->framesOut(), 0);
    }
}

TEST(HostClip, HoldsItsHostClipAndFramesUntilDestroyed) {
    Source source(CS_YUY2, 20, 6, 3);
    EXPECT_EQ(source.clip->referenceCount(), 1);
    {
        // The adapter adds its own reference to the one in source.reference. It holds both frames
        // although the returned views are dropped at once, and its destructor gives everything
        // back without a call to releaseFrames.
        Clip clip(source.reference);
        EXPECT_EQ(source.clip->referenceCount(), 2);
        clip.getFrame(1);
        clip.getFrame(2);
        EXPECT_EQ(source.clip->framesOut(), 2);
    }
    EXPECT_EQ(source.clip->framesOut(), 0);
    EXPECT_EQ(source.clip->referenceCount(), 1);
}

TEST(HostClip, PlanarViewsFollowTheHostPlanes) {
    for (const int pixelType : {CS_YV12, CS_I420}) {
        SCOPED_TRACE(pixelType);
        Source source(pixelType, 38, 22, 1, 32);
        Clip clip(source.reference);
        const Frame8 frame = clip.getFrame(0);
        HostTesting::FrameMemory& memory = source.clip->frame(0);
        ASSERT_EQ(frame.planeCount(), 3);
        const int ids[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(frame[p].data, memory.data(ids[p]));
            EXPECT_EQ(frame[p].pitch, memory.layout(ids[p]).pitch);
            // Chroma is halved both ways, 38 to 19 and 22 to 11. The sample read below, row 1,
            // column 2 of frame 0, was filled with 4p + 3: 3, 7 and 11 for planes 0 to 2.
            EXPECT_EQ(frame[p].width, p == 0 ? 38 : 19);
            EXPECT_EQ(frame[p].height, p == 0 ? 22 : 11);
            // Plane 1 is U whatever order the host keeps the chroma planes in.
            EXPECT_EQ(frame[p].row(1)[2], static_cast<uint8_t>(p * 4 + 1 + 2));
        }
    }
}

TEST(HostClip, Yuy2ViewsThreePlanesSideBySide) {
    struct Case {
        int padding;
        int pitch;
        int start[3];
    };
    // The chroma starts follow the pitch, not the width: plane 1 at half of it, plane 2 at three
    // quarters. With 32 bytes of padding the pitch is 672, giving 336 and 336 + 168 = 504. The
    // three widths add up to 640, the bytes of a row without padding.
    const Case cases[] = {{0, 640, {0, 320, 480}}, {32, 672, {0, 336, 504}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pitch);
        Source source(CS_YUY2, 320, 5, 1, c.padding);
        Clip clip(source.reference);
        const Frame8 frame = clip.getFrame(0);
        const uint8_t* base = source.clip->frame(0).data(0);
        ASSERT_EQ(source.clip->frame(0).layout(0).pitch, c.pitch);
        EXPECT_EQ(frame.colorspace, Colorspace::YUY2);
        const int32_t widths[3] = {320, 160, 160};
        for (int p = 0; p < 3; ++p) {
            SCOPED_TRACE(p);
            EXPECT_EQ(frame[p].data - base, c.start[p]);
            EXPECT_EQ(frame[p].pitch, c.pitch);
            EXPECT_EQ(frame[p].width, widths[p]);
            EXPECT_EQ(frame[p].height, 5);
        }
        // Without write access there are no planes, rather than planes at offsets from null.
        const Frame8 writable = clip.getWritableFrame(0);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(writable[p].data, nullptr);
        }
    }
}

TEST(HostClip, UnsupportedPixelTypeHasNoPlanes) {
    Source source(CS_BGR24, 16, 4, 2);
    Clip clip(source.reference);
    EXPECT_EQ(clip.colorspace, Colorspace::None);
    // The adapter accepts a format it cannot describe and answers with empty planes instead of
    // failing.
    const Frame8 frame = clip.getFrame(1);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(frame[p].data, nullptr);
        EXPECT_EQ(frame[p].width, 0);
    }
}

TEST(HostClip, WritableViewOfANewFrameUsesWritePointers) {
    Host host;
    for (const int pixelType : {CS_YV12, CS_I420, CS_YUY2}) {
        SCOPED_TRACE(pixelType);
        const VideoInfo vi = videoInfo(pixelType, 30, 14, 1);
        // An Avisynth frame gives write pointers only while nothing else shares it, which holds
        // for a new one. The source below merely supplies the adapter's format.
        const PVideoFrame frame = host.NewVideoFrame(vi, 16);
        Source source(pixelType, 30, 14, 1);
        Clip clip(source.reference);
        const Frame8 view = writableFrameFromHost(clip, frame);
        const Frame8 readable = frameFromHost(clip, frame);
        EXPECT_EQ(view[0].data, frame->GetWritePtr(pixelType == CS_YUY2 ? 0 : PLANAR_Y));
        for (int p = 0; p < 3; ++p) {
            EXPECT_NE(view[p].data, nullptr);
            EXPECT_EQ(view[p].data, readable[p].data);
            // The YUY2 chroma views start inside the row, where a pitch of 16k gives offsets 8k
            // and 12k, so they need not be aligned to 16; the modulus 1 turns the check off for
            // them.
            EXPECT_EQ(
                reinterpret_cast<std::uintptr_t>(view[p].data) % (pixelType == CS_YUY2 && p > 0 ? 1 : 16),
                0u);
        }
    }
}

TEST(HostFilter, WritesEveryRequestIntoANewFrameOfTheSourceFormat) {
    for (const int pixelType : {CS_YV12, CS_I420, CS_YUY2}) {
        SCOPED_TRACE(pixelType);
        Host host;
        Source source(pixelType, 38, 22, 6);
        Filter<OffsetFilter> wrapper(source.reference, offsetParameters(source.reference, 3), &host);
        EXPECT_EQ(wrapper.GetVersion(), 2);
        // With six frames, -5 and 9 lie outside the clip and have to give the pictures of frames 0
        // and 5.
        const std::vector<int> requests = {0, 1, 5, -5, 9, 2};
        for (const int n : requests) {
            SCOPED_TRACE(n);
            const int created = host.framesCreated();
            const PVideoFrame frame = wrapper.GetFrame(n, &host);
            EXPECT_EQ(host.framesCreated(), created + 1);
            EXPECT_EQ(source.clip->framesOut(), 0);
            auto* child = dynamic_cast<Clip*>(wrapper.filter.children[0].get());
            ASSERT_NE(child, nullptr);
            EXPECT_EQ(child->environment, &host);
            EXPECT_TRUE(child->heldFrames.empty());

            // The output has the source's layout, and every sample of its planes is written.
            const int m = n < 0 ? 0 : (n > 5 ? 5 : n);
            // This frame counts as out until the loop body ends, so framesOut() has to be checked
            // before it is fetched.
            const PVideoFrame expectedFrame = source.clip->GetFrame(m, &host);
            const Colorspace c = colorspaceFromPixelType(pixelType);
            const Frame8 expected = hostFrameView(c, *expectedFrame, false);
            const Frame8 actual = hostFrameView(c, *frame, false);
            for (int p = 0; p < 3; ++p) {
                ASSERT_EQ(actual[p].width, expected[p].width);
                ASSERT_EQ(actual[p].height, expected[p].height);
                for (int32_t y = 0; y < actual[p].height; ++y) {
                    for (int32_t x = 0; x < actual[p].width; ++x) {
                        ASSERT_EQ(actual[p].row(y)[x], static_cast<uint8_t>(expected[p].row(y)[x] + 3))
                            << "plane " << p << " at " << x << "," << y;
                    }
                }
            }
        }
        // Frame numbers reach the filter as the host gave them.
        EXPECT_EQ(wrapper.filter.requests, requests);
        EXPECT_EQ(wrapper.GetVideoInfo().pixel_type, pixelType);
        EXPECT_EQ(wrapper.GetVideoInfo().num_frames, 6);
    }
}

TEST(HostFilter, ReleasesChildFramesWhenProcessThrows) {
    Host host;
    Source source(CS_YV12, 20, 10, 3);
    Filter<OffsetFilter> wrapper(source.reference, offsetParameters(source.reference, 0), &host);
    // The failure is armed after construction. The exception has to pass through GetFrame to the
    // caller, with the child's frames released on the way out.
    wrapper.filter.failAfterFetching = true;
    EXPECT_THROW(wrapper.GetFrame(1, &host), std::runtime_error);
    EXPECT_EQ(source.clip->framesOut(), 0);
}

TEST(HostFilter, ForwardsParityAndAudioAndKeepsTheVideoInfo) {
    Host host;
    Source source(CS_YUY2, 20, 10, 3);
    Filter<OffsetFilter> wrapper(source.reference, offsetParameters(source.reference, 0), &host);
    EXPECT_TRUE(wrapper.GetParity(2));
    EXPECT_FALSE(wrapper.GetParity(1));
    uint8_t audio[4] = {};
    // The start 7 and the count 4 must arrive in that order, and the source must fill the caller's
    // own buffer, which its last byte shows.
    wrapper.GetAudio(audio, 7, 4, &host);
    EXPECT_EQ(source.clip->audioRequests(), (std::vector<int64_t>{7, 4}));
    EXPECT_EQ(audio[3], 7);
    wrapper.SetCacheHints(1, 10);
    const VideoInfo& vi = wrapper.GetVideoInfo();
    EXPECT_EQ(vi.width, 20);
    EXPECT_EQ(vi.height, 10);
    EXPECT_EQ(vi.fps_numerator, 25u);
}

TEST(HostFilter, RefusedParametersRaiseTheScriptErrorWithTheFunctionName) {
    Host host;
    Source source(CS_YV12, 20, 10, 3);
    Parameters p;
    p.add(Parameter(Value(Ref<Filtering::Clip>(new Clip(source.reference))), ""));
    try {
        // The error leaves the constructor, so no wrapper exists afterwards. Its text joins the
        // signature's name and the filter's reason with a spaced colon.
        Filter<RefusingFilter> wrapper(source.reference, p, &host);
        FAIL() << "no error raised";
    } catch (const ScriptError& e) {
        // The host formats the text: a '%' of the message must come out as it stands.
        EXPECT_STREQ(e.what(), "refuse : 100% refused");
    }
    // Everything built before the error has been destroyed again.
    EXPECT_EQ(source.clip->referenceCount(), 2);
    // The two references were the test's own PClip and the adapter stored in p. Emptying p
    // destroys that adapter and leaves one.
    p = Parameters();
    EXPECT_EQ(source.clip->referenceCount(), 1);
}

TEST(HostRegistration, RegistersAndCreatesThroughTheHost) {
    Host host;
    registerFilter<OffsetFilter>(&host);
    ASSERT_EQ(host.functions().size(), 1u);
    EXPECT_EQ(host.functions()[0].name, "offset");
    EXPECT_EQ(host.functions()[0].params, "c[offset]i[other]c");
    EXPECT_EQ(host.functions()[0].userData, nullptr);

    Source source(CS_YV12, 20, 10, 3);
    Source other(CS_YV12, 20, 10, 3);
    {
        // The enclosing block limits the life of the cases, whose arguments refer to the second
        // source; otherwise its count could not fall to one afterwards.
        struct Case {
            std::vector<Host::NamedArgument> named;
            int32_t offset;
            bool otherGiven;
        };
        // No named argument leaves the default 1. OFFSET shows that the host matches names without
        // regard to case, and the last case gives its names in the reverse of the signature's
        // order.
        const Case cases[] = {
            {{}, 1, false},
            {{{"OFFSET", AVSValue(4)}}, 4, false},
            {{{"other", AVSValue(other.reference)}, {"offset", AVSValue(-2)}}, -2, true},
        };
        for (const Case& c : cases) {
            const AVSValue result = host.call("offset", {AVSValue(source.reference)}, c.named);
            ASSERT_TRUE(result.IsClip());
            // The raw pointer outlives the temporary PClip because result still holds a reference
            // to the wrapper.
            auto* wrapper = dynamic_cast<Filter<OffsetFilter>*>(result.AsClip().get());
            ASSERT_NE(wrapper, nullptr);
            EXPECT_EQ(wrapper->filter.offset, c.offset);
            // There are two children even when the optional clip is omitted; the second is then
            // null.
            ASSERT_EQ(wrapper->filter.children.size(), 2u);
            EXPECT_EQ(static_cast<bool>(wrapper->filter.children[1]), c.otherGiven);
            EXPECT_EQ(wrapper->filterSignature.name, "offset");

            // Both children are bound to the request and released after it; an omitted clip is skipped.
            const PVideoFrame frame = result.AsClip()->GetFrame(1, &host);
            // Frame 1 starts with the sample 1 * 16 = 16, so the offsets 1, 4 and -2 give 17, 20
            // and 14.
            EXPECT_EQ(frame->GetReadPtr(PLANAR_Y)[0], static_cast<uint8_t>(16 + c.offset));
            EXPECT_EQ(source.clip->framesOut(), 0);
            EXPECT_EQ(other.clip->framesOut(), 0);
            if (c.otherGiven) {
                EXPECT_EQ(dynamic_cast<Clip*>(wrapper->filter.children[1].get())->environment, &host);
                // The filter discards the second clip's samples, so the request log is what shows
                // that it was read.
                EXPECT_FALSE(other.clip->requests().empty());
            }
        }
    }
    // The host dropped every wrapper (and the arguments every value), and with them every reference to
    // the sources.
    EXPECT_EQ(source.clip->referenceCount(), 1);
    EXPECT_EQ(other.clip->referenceCount(), 1);
}

}  // namespace
}  // namespace Filtering::Avisynth2x
