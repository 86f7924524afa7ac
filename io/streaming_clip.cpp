/*
 * Feeds a frame window from a Y4M reader: the window is built on reader.format(), so the header
 * has to be read first, and each readNext fills one slot.
 */
#include "io/streaming_clip.h"

namespace Quillix::Cli {

StreamingClip::StreamingClip(Y4mReader& reader) : FrameWindow(reader.format()), input(reader) {}

Pipeline::FrameWindow::ReadStatus StreamingClip::readNext(Pipeline::VideoFrame& slot) {
    switch (input.readFrame(slot)) {
        case Y4mReader::Status::Frame:
            return ReadStatus::Frame;
        case Y4mReader::Status::Truncated:
            return ReadStatus::Truncated;
        case Y4mReader::Status::End:
            break;
    }
    return ReadStatus::End;
}

}  // namespace Quillix::Cli
