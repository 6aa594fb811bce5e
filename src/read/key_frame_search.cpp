#include "read/key_frame_search.h"

#include "read/key_frame_detect.h"

namespace ts188 {

void KeyFrameSearch::Begin(uint32_t streamType) {
    streamType_ = streamType;
    state_ = KeySearch::kUndecided;
}

// The PES's first packet decides.
KeySearch KeyFrameSearch::Feed(ByteSpan data) {
    if (state_ != KeySearch::kUndecided) return state_;
    state_ = DetectKeyFrame(streamType_, data) ? KeySearch::kKey : KeySearch::kNotKey;
    return state_;
}

}  // namespace ts188
