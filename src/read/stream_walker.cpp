#include "read/stream_walker.h"

#include "platform/file_io.h"
#include "read/parse_pat.h"

namespace ts188 {

size_t StreamWalker::ReadBlock() {
    size_t got = 0;
    while (got < blockBytes_) {
        const size_t n = ReadUnlocked(block_ + got, blockBytes_ - got, file_);
        if (n == 0) break;
        got += n;
    }
    return got;
}

void StreamWalker::TakePat(ByteSpan section) {
    if (const auto pid = ParsePat(section)) pmtPid_ = *pid;
}

bool StreamWalker::AtError() const { return std::ferror(file_) != 0; }

}  // namespace ts188
