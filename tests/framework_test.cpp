/*
 * Checks plane geometry per colorspace, frames as sets of plane views, reference-counted clips,
 * parameter lists and the construction of filters, without real video. CountingClip acts as the
 * source and reports its own destruction through an int that belongs to the test, while
 * TrivialFilter exposes what ChildFilter does with a parameter list. The lifetime tests follow a
 * clip from a raw pointer through its owners and read its count only while it exists; afterwards
 * only the test's deletion counter may be read.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "framework/clip.h"
#include "framework/colorspace.h"
#include "framework/filter.h"
#include "framework/frame.h"
#include "framework/parameters.h"

namespace Filtering {
namespace {

// A clip that counts its deletions and answers every request with an empty frame numbered by plane 0's
// width, so tests can see which frame was served.
class CountingClip : public Clip {
public:
    // The destructor writes to the counter, so a test declares it before anything that can keep
    // the clip alive. The filter tests expect the 64x48 YV12 format to be taken over.
    explicit CountingClip(int* deletions, int frames = 100) : deletions(deletions) {
        width = 64;
        height = 48;
        frameCount = frames;
        colorspace = Colorspace::YV12;
    }
    ~CountingClip() override { ++*deletions; }
    Frame8 getWritableFrame(int n) override { return served(n); }
    // Only this path clamps, using frameCount; getWritableFrame passes the number on untouched.
    Frame8 getFrame(int n) override { return served(clampFrameNumber(n)); }
    void releaseFrames() override {}

private:
    // The frame number travels as the plane width and the data pointer is null, so samples of a
    // served frame must not be read.
    static Frame8 served(int n) { return Frame8(Plane8(nullptr, 0, n, 0)); }
    int* deletions;
};

class TrivialFilter : public ChildFilter {
public:
    explicit TrivialFilter(const Parameters& p) : ChildFilter(p) {}
    Frame8 process(int, const Frame8& output) override { return output; }
};

TEST(Colorspace, TablesGiveTruncatedPlaneSizes) {
    struct Case {
        Colorspace c;
        int planes;
        int32_t w[3];
        int32_t h[3];
    };
    // Both dimensions are odd so that rounding shows: 721 / 2 gives 360 and 577 / 2 gives 288.
    // Planes that a colorspace lacks have size 0.
    const Case cases[] = {
        {Colorspace::None, 0, {0, 0, 0}, {0, 0, 0}},
        {Colorspace::Gray, 1, {721, 0, 0}, {577, 0, 0}},
        {Colorspace::YV12, 3, {721, 360, 360}, {577, 288, 288}},
        {Colorspace::I420, 3, {721, 360, 360}, {577, 288, 288}},
        {Colorspace::YUY2, 3, {721, 360, 360}, {577, 577, 577}},
        {Colorspace::YV16, 3, {721, 360, 360}, {577, 577, 577}},
        {Colorspace::YV24, 3, {721, 721, 721}, {577, 577, 577}},
        {Colorspace::Planar444, 3, {721, 721, 721}, {577, 577, 577}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.c));
        EXPECT_EQ(planeCount(c.c), c.planes);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(planeWidth(c.c, i, 721), c.w[i]);
            EXPECT_EQ(planeHeight(c.c, i, 577), c.h[i]);
        }
    }
    // An absent plane has divisor 0, so a caller must not divide by it unchecked. Values outside
    // the enumeration count as having no planes.
    EXPECT_EQ(widthDivisor(Colorspace::Gray, 1), 0);
    EXPECT_EQ(planeCount(static_cast<Colorspace>(99)), 0);
    EXPECT_EQ(planeCount(static_cast<Colorspace>(-1)), 0);
}

TEST(Frame, CopiesOnlyThePlanesOfItsColorspace) {
    uint8_t samples[4] = {};
    const Plane8 p(samples, 2, 2, 2);
    const Plane8 three[3] = {p, p, p};

    const Frame8 yv12(Colorspace::YV12, three);
    EXPECT_EQ(yv12.planes[2].data, samples);

    const Frame8 gray(Colorspace::Gray, three);
    EXPECT_EQ(gray.planes[0].data, samples);
    EXPECT_EQ(gray.planes[1].data, nullptr);
    EXPECT_EQ(gray.planes[2].width, 0);

    // A frame whose invariant was broken by hand is repaired by copying.
    Frame8 broken(p);
    broken.planes[1] = p;
    broken.planes[2] = p;
    Frame8 copy(broken);
    EXPECT_EQ(copy.planes[1].data, nullptr);
    EXPECT_EQ(copy.planes[2].pitch, 0);
    // The target starts with three filled planes, so the assignment has to clear its old chroma
    // views as well as skip those of the source.
    Frame8 assigned(Colorspace::YV24, three);
    assigned = broken;
    EXPECT_EQ(assigned.colorspace, Colorspace::Gray);
    EXPECT_EQ(assigned.planes[1].data, nullptr);

    broken.colorspace = Colorspace::None;
    const Frame8 none(broken);
    for (const Plane8& q : none.planes) {
        EXPECT_EQ(q.data, nullptr);
        EXPECT_EQ(q.width, 0);
    }
}

TEST(Clip, RequestsAreClampedIntoTheClip) {
    int deletions = 0;
    Ref<Clip> clip(new CountingClip(&deletions));
    const int cases[][2] = {{-5, 0}, {0, 0}, {42, 42}, {99, 99}, {100, 99}, {250, 99}};
    for (const auto& c : cases) {
        EXPECT_EQ(clip->getFrame(c[0]).planes[0].width, c[1]) << c[0];
    }
    EXPECT_EQ(clip->getWritableFrame(250).planes[0].width, 250);
}

// Every release below may delete the clip as far as the optimiser can tell; it cannot see that the
// count stays positive, and warns about the reads of the count that follow.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
#endif
TEST(Ref, CountsFollowCopiesAndTheLastReleaseDeletes) {
    int deletions = 0;
    Clip* raw = new CountingClip(&deletions);
    // A new clip has no owner and a count of 0; the first Ref brings it to 1, and the clip is
    // deleted when the last one lets go.
    EXPECT_EQ(raw->referenceCount, 0);
    {
        Ref<Clip> a(raw);
        EXPECT_EQ(raw->referenceCount, 1);
        Ref<Clip> b = a;
        EXPECT_EQ(raw->referenceCount, 2);
        b = b;  // self-assignment keeps the count
        EXPECT_EQ(raw->referenceCount, 2);
        b.reset();
        EXPECT_EQ(raw->referenceCount, 1);
        // Moving hands over a's reference without raising the count, so moved is the sole owner
        // when the block ends.
        Ref<Clip> moved(std::move(a));
        EXPECT_EQ(raw->referenceCount, 1);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ >= 12
#pragma GCC diagnostic pop
#endif

TEST(Parameters, CopiesShareClipsAndFilterReleasesThem) {
    int deletions = 0;
    Clip* raw = new CountingClip(&deletions);
    {
        Parameters p;
        // The temporaries are gone by the end of the statement, which leaves the one reference
        // stored in p.
        p.add(Parameter(Value(raw), ""));
        EXPECT_EQ(raw->referenceCount, 1);
        {
            Parameters copy = p;
            EXPECT_EQ(raw->referenceCount, 2);
        }
        EXPECT_EQ(raw->referenceCount, 1);
        {
            TrivialFilter f(p);  // its own parameter copy and its child list
            EXPECT_EQ(raw->referenceCount, 3);
        }
        EXPECT_EQ(raw->referenceCount, 1);
        EXPECT_EQ(deletions, 0);
    }
    EXPECT_EQ(deletions, 1);
}

TEST(Parameters, FindMatchesWholeNamesIgnoringAsciiCase) {
    Parameters p;
    p.add(Parameter(Value(ValueType::Clip), ""));
    p.add(Parameter(Value(5), "iterations"));
    // These names differ only in case. The earlier entry wins, so both edge and EDGE find 1.
    p.add(Parameter(Value(1), "Edge"));
    p.add(Parameter(Value(2), "edge"));
    // Case folding stops at ASCII: the bytes C9 and E9 differ by 0x20, just as A and a do, yet
    // must not match.
    p.add(Parameter(Value(3), "\xC9t\xE9"));

    struct Case {
        const char* name;
        ValueType type;
        int32_t intValue;
    };
    const Case cases[] = {
        {"ITERATIONS", ValueType::Int, 5},
        {"iterations", ValueType::Int, 5},
        {"edge", ValueType::Int, 1},
        {"EDGE", ValueType::Int, 1},
        {"edg", ValueType::Undefined, 0},
        {"edges", ValueType::Undefined, 0},
        {"", ValueType::Clip, 0},
        {"\xC9t\xE9", ValueType::Int, 3},
        {"\xE9t\xE9", ValueType::Undefined, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An unmatched name gives an undefined, zeroed Value rather than an error, and the empty
        // name finds the unnamed clip.
        const Value v = p.find(c.name);
        EXPECT_EQ(v.type, c.type);
        EXPECT_EQ(v.intValue, c.intValue);
    }
    const Value missing = p.find("nothing");
    EXPECT_FALSE(missing.defined);
    EXPECT_FALSE(missing.clipValue);
    EXPECT_TRUE(missing.stringValue.empty());
}

TEST(Parameters, AtChecksItsIndex) {
    Parameters p;
    p.add(Parameter(Value(1), "a"));
    EXPECT_EQ(p.at(0).name, "a");
    EXPECT_THROW(p.at(1), std::out_of_range);
    EXPECT_THROW(p.at(-1), std::out_of_range);
}

TEST(Value, FloatsEnterInSinglePrecision) {
    // Widening 0.8f to double keeps its single-precision error, so the stored value is not the
    // double 0.8.
    EXPECT_EQ(Value(0.8f).floatValue, 0.800000011920929);
    EXPECT_DOUBLE_EQ(Value(0.8f).floatValue, static_cast<double>(0.8f));
    const Value declared(ValueType::Float);
    EXPECT_FALSE(declared.defined);
    EXPECT_EQ(declared.floatValue, 0.0);
    // A string literal converts to bool more readily than to std::string, so this guards against
    // text ending up as a Bool.
    EXPECT_EQ(Value("text").type, ValueType::String);
    EXPECT_EQ(Value(true).type, ValueType::Bool);
}

TEST(Filter, TakesChildrenAndFormatFromTheFirstClipValue) {
    int deletions = 0;
    Ref<Clip> first(new CountingClip(&deletions));
    CountingClip* second = new CountingClip(&deletions);
    // A width unlike the first clip's 64 shows whether the format came from the wrong child.
    second->width = 8;
    Parameters p;
    p.add(Parameter(Value(3), "a"));
    p.add(Parameter(Value("s"), "b"));
    p.add(Parameter(Value(first), "c"));
    p.add(Parameter(Value(second), "d"));
    TrivialFilter f(p);
    EXPECT_TRUE(f.error.empty());
    ASSERT_EQ(f.children.size(), 2u);
    EXPECT_EQ(f.children[0], first);
    EXPECT_EQ(f.children[1].get(), second);
    EXPECT_EQ(f.width, 64);
    EXPECT_EQ(f.height, 48);
    EXPECT_EQ(f.colorspace, Colorspace::YV12);
}

TEST(Filter, RefusesParametersWithoutASourceClip) {
    Parameters noClip;
    noClip.add(Parameter(Value(5), "iterations"));
    Parameters nullClip;
    nullClip.add(Parameter(Value(ValueType::Clip), ""));
    // A missing clip parameter and a declared clip without a value are refused alike. The
    // constructor reports through error instead of throwing.
    for (const Parameters* p : {&noClip, &nullClip}) {
        TrivialFilter f(*p);
        EXPECT_EQ(f.error, "a source clip is required");
        EXPECT_EQ(f.width, -1);
        EXPECT_EQ(f.height, -1);
        EXPECT_EQ(f.colorspace, Colorspace::None);
    }
}

}  // namespace
}  // namespace Filtering
