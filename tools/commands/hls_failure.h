// A write that the muxer reports as failed names no output. When the run
// has HLS output, the command looks for itself: a recording that can still
// be written means the failure was the HLS output's, which the muxer retries
// at the next cut, so the run goes on.
#pragma once

#include <string>

namespace ts188cli {

// "" when the recording (`record`, "" for none) can't be written: the run
// must end. Otherwise what is wrong with the HLS folder `hlsDir`, in a few
// words, or a general kind when it looks fine now.
std::string HlsFailureKind(const std::string& record, const std::string& hlsDir);

}  // namespace ts188cli
