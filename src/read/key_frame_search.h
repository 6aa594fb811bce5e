// Whether a video PES starts a key frame, judged from its elementary stream
// bytes as they arrive packet by packet: the bytes of one PES are fed in file
// order until the search is decided.
#pragma once

#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

enum class KeySearch : uint8_t { kUndecided, kKey, kNotKey };

class KeyFrameSearch {
  public:
    // At each video PES start, before its first bytes.
    void Begin(uint32_t streamType);
    // The next elementary stream bytes of the PES; once decided, the same
    // answer is returned and the bytes are not looked at.
    KeySearch Feed(ByteSpan data);
    KeySearch State() const { return state_; }
    // At the next PES start of the stream or the end of the file: 1 for a key
    // frame, 0 otherwise (an undecided search is no key frame).
    int32_t Settle() const { return state_ == KeySearch::kKey ? 1 : 0; }

  private:
    uint32_t streamType_ = 0;
    KeySearch state_ = KeySearch::kUndecided;
};

}  // namespace ts188
