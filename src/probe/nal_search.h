// The search of one PES packet's H.264 data for its first prefix NAL unit.
#pragma once

#include <cstddef>
#include <optional>

#include "read/packet_view.h"

namespace ts188 {

// A search that resumes where it stopped, so that the data of a PES packet
// can be searched while they are gathered (and still in the cache). Its
// answer is the same as one search over the whole data at the end.
class PrefixNalSearch {
  public:
    void Reset() {
        position_ = 0;
        answer_.reset();
    }
    // `data`: everything gathered so far, the same bytes as in earlier calls
    // plus what came since. With `complete` false the search stops short of
    // the last bytes, whose reading depends on whether more follow; with
    // `complete` true the data are whole and the search runs to their end.
    //
    // 1 when the first prefix NAL unit (nal_unit_type 14) announces multiview
    // video (svc_extension_flag 0), 0 when it announces scalable video;
    // nothing while no prefix NAL unit with a readable flag has been found. A
    // start code that begins in the last four bytes is not looked at.
    std::optional<int> Run(ByteSpan data, bool complete);

  private:
    size_t position_ = 0;
    std::optional<int> answer_;
};

// The search over whole data in one go.
std::optional<int> SearchPrefixNal(ByteSpan data);

}  // namespace ts188
