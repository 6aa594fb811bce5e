#include "block_reader.h"

#include <cerrno>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace ts188cli {

BlockReader::~BlockReader() {
    if (file_ && file_ != stdin) std::fclose(file_);
}

bool BlockReader::Open(const std::string& path, std::string& error) {
    // "-": standard input, which may be a pipe; the reads never seek.
    if (path == "-") {
#if defined(_WIN32)
        _setmode(_fileno(stdin), _O_BINARY);
#endif
        file_ = stdin;
    } else {
        file_ = std::fopen(path.c_str(), "rb");
    }
    if (!file_) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    // Our own buffer takes whole blocks; stdio's would only add a copy.
    std::setvbuf(file_, nullptr, _IONBF, 0);
    capacity_ = maxWindow_ < 4 * blockSize_ ? maxWindow_ : 4 * blockSize_;
    buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
    if (!buffer_) {
        error = "out of memory";
        return false;
    }
    return true;
}

void BlockReader::Consume(size_t n) {
    const size_t inWindow = n < available() ? n : available();
    begin_ += inWindow;
    position_ += n;
    skip_ += n - inWindow;
    if (begin_ == end_) begin_ = end_ = 0;
}

bool BlockReader::ReadMore(std::string& error) {
    if (eof_) return true;
    // Keep the window at the front so that a block always fits behind it.
    if (capacity_ - end_ < blockSize_ && begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    if (capacity_ - end_ < blockSize_ && capacity_ < maxWindow_) {
        const size_t grown = capacity_ * 2 < maxWindow_ ? capacity_ * 2 : maxWindow_;
        std::unique_ptr<uint8_t[]> bigger(new (std::nothrow) uint8_t[grown]);
        if (!bigger) {
            error = "out of memory";
            return false;
        }
        std::memcpy(bigger.get(), buffer_.get(), end_);
        buffer_ = std::move(bigger);
        capacity_ = grown;
    }
    if (end_ == capacity_) {
        error = "a single frame is larger than " + std::to_string(maxWindow_ >> 20) + " MiB";
        return false;
    }
    for (;;) {
        const size_t room = capacity_ - end_;
        const size_t got =
            std::fread(buffer_.get() + end_, 1, room < blockSize_ ? room : blockSize_, file_);
        if (got == 0) {
            if (std::ferror(file_)) {
                error = std::string("read error: ") + std::strerror(errno);
                return false;
            }
            eof_ = true;
            return true;
        }
        if (skip_ >= got) {
            skip_ -= got;
            continue;
        }
        if (skip_ > 0) {
            std::memmove(buffer_.get() + end_, buffer_.get() + end_ + skip_, got - skip_);
        }
        end_ += got - skip_;
        skip_ = 0;
        return true;
    }
}

}  // namespace ts188cli
