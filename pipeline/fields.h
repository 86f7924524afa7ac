#pragma once

#include <cstdint>
#include <string>

#include "framework/clip.h"
#include "framework/frame.h"
#include "framework/ref.h"
#include "pipeline/settings.h"

namespace Quillix::Pipeline {

// How a Y4M stream says its frames were scanned: the header's I field.
enum class Interlace { Progressive, TopFirst, BottomFirst, Mixed, Unknown };

// The I field of a header's fields (" W720 H576 It ..."), the last one when given twice; Progressive
// when there is none.
Interlace interlaceOf(const std::string& headerFields);
// Whether frames are denoised as two fields: top-first and bottom-first interlaced video unless the mode
// is Off, any video with On; never frames lower than two rows.
bool fieldsWanted(FieldMode mode, Interlace interlace, int32_t frameHeight);
// "top field first (It)" and the like, for messages.
const char* interlaceLabel(Interlace interlace);

// The rows of one field of a frame: parity 0 the even rows (the top field), 1 the odd rows. The field
// of a frame H rows high is (H + 1) / 2 rows high for parity 0 and H / 2 for parity 1.
int32_t fieldHeight(int32_t frameHeight, int parity);

// The field of frame at its framework plane sizes for a clip fieldHeight(height, parity) high: views
// of every other row, no samples copied.
Filtering::Frame8 fieldView(const Filtering::Frame8& frame, int parity, int32_t frameHeight);
Filtering::Frame16 fieldView(const Filtering::Frame16& frame, int parity, int32_t frameHeight);

// Every sample of from's planes into to's (the same format).
void copySamples(const Filtering::Frame8& from, const Filtering::Frame8& to);
void copySamples(const Filtering::Frame16& from, const Filtering::Frame16& to);

// One field of every frame of a source clip, as a clip of its own: frame n is field parity of source
// frame n, so the top fields and the bottom fields are denoised as two half-height clips.
class FieldClip : public Filtering::Clip {
public:
    FieldClip(const Filtering::Ref<Filtering::Clip>& source, int parity);

    Filtering::Frame8 getFrame(int n) override;
    Filtering::Frame16 getFrame16(int n) override;
    Filtering::Frame8 getWritableFrame(int n) override;
    void releaseFrames() override { source->releaseFrames(); }

private:
    Filtering::Ref<Filtering::Clip> source;
    int fieldParity;
};

}  // namespace Quillix::Pipeline
