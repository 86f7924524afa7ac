#pragma once

#include <string>

#include "framework/clip.h"
#include "framework/colorspace.h"
#include "framework/frame.h"
#include "framework/parameters.h"
#include "host/avisynth.h"
#include "host/host_clip.h"

namespace Filtering::Avisynth2x {

// The text for IScriptEnvironment::ThrowError: it is a printf format, so a '%' is doubled to come out
// as it stands.
std::string errorFormat(const std::string& text);

// The host clip that a script receives for a framework filter T. T is built from the call's parameters
// and held by value; every frame request runs T into a new host frame.
template <typename T>
class Filter : public GenericVideoFilter {
public:
    // Throws the host's script error "<function> : <reason>" when T refuses its parameters.
    Filter(const PClip& source, const Parameters& parameters, IScriptEnvironment* env)
        : GenericVideoFilter(source), filter(parameters), filterSignature(T::signature()) {
        if (!filter.error.empty()) {
            env->ThrowError(errorFormat(filterSignature.name + " : " + filter.error).c_str());
        }
    }

    int GetVersion() override { return 2; }

    PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
        PVideoFrame destination = env->NewVideoFrame(vi, 16);
        for (const Ref<Filtering::Clip>& child : filter.children) {
            if (auto* clip = dynamic_cast<Clip*>(child.get())) {
                clip->environment = env;
            }
        }
        // Child frames are dropped when process returns, and also when it throws.
        const FrameRelease release{filter};
        const Colorspace layout = filter.children.empty() || !filter.children.front()
                                      ? colorspaceFromPixelType(vi.pixel_type)
                                      : filter.children.front()->colorspace;
        filter.process(n, hostFrameView(layout, *destination, true));
        return destination;
    }

    T filter;
    Signature filterSignature;

private:
    struct FrameRelease {
        T& owner;
        ~FrameRelease() {
            for (const Ref<Filtering::Clip>& child : owner.children) {
                if (child) {
                    child->releaseFrames();
                }
            }
        }
    };
};

}  // namespace Filtering::Avisynth2x
