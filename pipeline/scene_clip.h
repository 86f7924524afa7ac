#pragma once

#include <cstdint>

#include "framework/clip.h"
#include "framework/frame.h"
#include "framework/ref.h"

namespace Quillix::Pipeline {

// The source clip as the denoiser sees it with scene cuts: frame v asked for is source frame v - offset
// held into the current scene [first, last], so a scene's first and last frames repeat at its ends as
// a clip's do. The caller sets the scene before each frame it has denoised, and numbers its requests so
// that the first frame of a scene never follows the previous request by one (the denoiser then starts
// afresh instead of sliding its window over the cut).
class SceneClip : public Filtering::Clip {
public:
    static constexpr int64_t noEnd = INT64_MAX;

    explicit SceneClip(const Filtering::Ref<Filtering::Clip>& source);
    void setScene(int64_t first, int64_t last, int64_t offset);

    Filtering::Frame8 getFrame(int n) override;
    Filtering::Frame16 getFrame16(int n) override;
    Filtering::Frame8 getWritableFrame(int n) override { return source->getWritableFrame(n); }
    void releaseFrames() override { source->releaseFrames(); }

private:
    // The source frame that request n reads.
    int sourceFrame(int n) const;
    Filtering::Ref<Filtering::Clip> source;
    int64_t sceneFirst = 0;
    int64_t sceneLast = noEnd;
    int64_t requestOffset = 0;
};

}  // namespace Quillix::Pipeline
