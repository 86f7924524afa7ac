#pragma once

#include "io/y4m.h"
#include "pipeline/frame_window.h"

namespace Quillix::Cli {

// The frame window over a Y4M stream, read on demand through its reader.
class StreamingClip final : public Pipeline::FrameWindow {
public:
    // Takes the format of the reader's header; no frame is read yet.
    explicit StreamingClip(Y4mReader& reader);

    // Frame n at the file's plane sizes; n must be a held frame.
    const Y4mFrame& fileFrame(int64_t n) const { return frame(n); }

private:
    ReadStatus readNext(Pipeline::VideoFrame& slot) override;

    Y4mReader& input;
};

}  // namespace Quillix::Cli
