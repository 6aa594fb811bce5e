/*
 * Runs one whole buffer through a fresh KeyFrameSearch.
 */
#include "read/key_frame_detect.h"

#include "read/key_frame_search.h"

namespace ts188 {

int32_t DetectKeyFrame(uint32_t streamType, ByteSpan data) {
    KeyFrameSearch search;
    // Without this, any type would be searched as H.264.
    search.Begin(streamType);
    search.Feed(data);
    return search.Settle();
}

}  // namespace ts188
