/*
 * Reads frames of a wrapped clip by shifting each getFrame or getFrame16 request by an offset and
 * holding it into the current scene, which setScene must fix beforehand.
 */
#include "pipeline/scene_clip.h"

#include <algorithm>

namespace Quillix::Pipeline {

SceneClip::SceneClip(const Filtering::Ref<Filtering::Clip>& clip) : source(clip) {
    width = clip->width;
    height = clip->height;
    frameCount = clip->frameCount;
    colorspace = clip->colorspace;
    bitDepth = clip->bitDepth;
}

void SceneClip::setScene(int64_t first, int64_t last, int64_t offset) {
    sceneFirst = first;
    sceneLast = last;
    requestOffset = offset;
}

int SceneClip::sourceFrame(int n) const {
    const int64_t asked = static_cast<int64_t>(n) - requestOffset;
    // The max keeps the upper bound from falling below the lower one, as std::clamp requires.
    const int64_t held = std::clamp(asked, sceneFirst, std::max(sceneFirst, sceneLast));
    return static_cast<int>(std::clamp<int64_t>(held, INT32_MIN, INT32_MAX));
}

Filtering::Frame8 SceneClip::getFrame(int n) {
    return source->getFrame(sourceFrame(n));
}

Filtering::Frame16 SceneClip::getFrame16(int n) {
    return source->getFrame16(sourceFrame(n));
}

}  // namespace Quillix::Pipeline
