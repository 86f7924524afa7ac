// The adapter over the real denoiser, linked into the test: what a script call's arguments become
// inside the denoiser.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "denoiser/spatial_filter.h"
#include "framework/parameters.h"
#include "host/avisynth.h"
#include "host/host_filter.h"
#include "host/registration.h"
#include "support/filter_inspector.h"
#include "support/test_host.h"

namespace Filtering::Avisynth2x {
namespace {

using Denoiser = Filtering::Quillix::Filters::Spatial::Filter;
using HostTesting::Host;
using HostTesting::SourceClip;

class HostDenoiser : public ::testing::Test {
protected:
    HostDenoiser() : source(new SourceClip(HostTesting::videoInfo(CS_YV12, 38, 22, 4))) {
        registerFilter<Denoiser>(&host);
    }

    // The wrapper that a call of qx_denoise with these named arguments creates; result keeps it alive.
    Filter<Denoiser>& call(const std::vector<Host::NamedArgument>& named) {
        result = host.call("qx_denoise", {AVSValue(source)}, named);
        auto* wrapper = dynamic_cast<Filter<Denoiser>*>(result.AsClip().get());
        if (wrapper == nullptr) {
            throw std::runtime_error("qx_denoise did not return its wrapper");
        }
        return *wrapper;
    }

    Host host;
    PClip source;
    AVSValue result;
};

TEST_F(HostDenoiser, CallWithOnlyTheClipGivesTheDefaultsNotDefined) {
    const Filter<Denoiser>& wrapper = call({});
    const Parameters& p = wrapper.filter.parameters;
    const Signature declared = Denoiser::signature();
    ASSERT_EQ(p.count(), 21);
    ASSERT_EQ(declared.parameters.count(), 21);
    EXPECT_EQ(p.at(0).value.type, ValueType::Clip);
    EXPECT_TRUE(p.at(0).value.defined);
    EXPECT_TRUE(p.at(0).value.clipValue);
    for (int32_t i = 1; i < 21; ++i) {
        const Parameter given = p.at(i);
        const Parameter expected = declared.parameters.at(i);
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(given.name, expected.name);
        EXPECT_FALSE(given.value.defined);
        EXPECT_EQ(given.value.type, expected.value.type);
        EXPECT_EQ(given.value.intValue, expected.value.intValue);
        EXPECT_EQ(given.value.floatValue, expected.value.floatValue);
        EXPECT_EQ(given.value.stringValue, expected.value.stringValue);
    }
    EXPECT_EQ(wrapper.filter.error, "");
    EXPECT_EQ(inspect(wrapper.filter).iterationCount(), 5);
    EXPECT_EQ(inspect(wrapper.filter).centerWeightValue(), 4);
    // 0.800000011920929 * 256, rounded.
    EXPECT_EQ(inspect(wrapper.filter).spatialStepOf(0), 205);
    EXPECT_EQ(inspect(wrapper.filter).temporalStepOf(2), 205);
}

TEST_F(HostDenoiser, NamedArgumentsReachTheDenoiser) {
    const Filter<Denoiser>& wrapper = call({{"Iterations", AVSValue(2)},
                                            {"center", AVSValue(1)},
                                            {"sstep", AVSValue(1)},
                                            {"TSTEP", AVSValue(0.3f)},
                                            {"edge", AVSValue(2)},
                                            {"edgeu", AVSValue(3.0f)}});
    const Parameters& p = wrapper.filter.parameters;
    EXPECT_EQ(inspect(wrapper.filter).iterationCount(), 2);
    EXPECT_EQ(inspect(wrapper.filter).centerWeightValue(), 1);
    // An integer for a float arrives as a float; floats in single precision.
    EXPECT_EQ(p.find("sstep").type, ValueType::Float);
    EXPECT_EQ(p.find("sstep").floatValue, 1.0);
    EXPECT_EQ(p.find("tstep").floatValue, 0.30000001192092896);
    EXPECT_EQ(inspect(wrapper.filter).spatialStepOf(0), 256);
    EXPECT_EQ(inspect(wrapper.filter).temporalStepOf(0), 77);
    EXPECT_TRUE(p.find("edgeu").defined);
    EXPECT_FALSE(p.find("edgev").defined);
    // edge 2 for planes 0 and 2, edgeu 3 for plane 1: at a difference of 2 levels (256 working units)
    // the conduction is exp(-1) of full for planes 0 and 2 and more for plane 1.
    EXPECT_EQ(inspect(wrapper.filter).edgeTableOf(0)[256], inspect(wrapper.filter).edgeTableOf(2)[256]);
    EXPECT_NEAR(inspect(wrapper.filter).edgeTableOf(0)[256], 32768 * 0.36787944117144233, 1.0);
    EXPECT_GT(inspect(wrapper.filter).edgeTableOf(1)[256],
              inspect(wrapper.filter).edgeTableOf(0)[256] + 1000);
}

}  // namespace
}  // namespace Filtering::Avisynth2x
