/*
 * Reads a file or standard input through a sliding window in one buffer, with the unread bytes
 * between begin_ and end_. Open must succeed before ReadMore, which appends at most one block per
 * read and moves or enlarges the buffer when room runs short. Consume drops bytes from the front
 * and may run past the window; the excess is kept in skip_ and discarded as later reads bring it
 * in.
 */
#include "block_reader.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <new>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

namespace ts188cli {

namespace {

#if defined(_WIN32)
int OpenForReading(const char* path) { return ::_open(path, _O_RDONLY | _O_BINARY); }
long ReadSome(int fd, uint8_t* to, size_t n) {
    return ::_read(fd, to, static_cast<unsigned>(n < (1u << 30) ? n : (1u << 30)));
}
void CloseFd(int fd) { ::_close(fd); }
constexpr int kStdin = 0;
#else
int OpenForReading(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }
long ReadSome(int fd, uint8_t* to, size_t n) { return static_cast<long>(::read(fd, to, n)); }
void CloseFd(int fd) { ::close(fd); }
constexpr int kStdin = STDIN_FILENO;
#endif

}  // namespace

BlockReader::~BlockReader() {
    if (ownFd_) CloseFd(fd_);
}

bool BlockReader::Open(const std::string& path, std::string& error) {
    // "-": standard input, which may be a pipe; the reads never seek.
    if (path == "-") {
#if defined(_WIN32)
        _setmode(kStdin, _O_BINARY);
#endif
        fd_ = kStdin;
    } else {
        fd_ = OpenForReading(path.c_str());
        // Set just for a descriptor opened here, so the destructor leaves standard input open.
        ownFd_ = fd_ >= 0;
    }
    if (fd_ < 0) {
        error = "cannot open '" + path + "': " + std::strerror(errno);
        return false;
    }
    capacity_ = maxWindow_ < 4 * blockSize_ ? maxWindow_ : 4 * blockSize_;
    buffer_.reset(new (std::nothrow) uint8_t[capacity_]);
    if (!buffer_) {
        error = "out of memory";
        return false;
    }
    return true;
}

void BlockReader::Consume(size_t n) {
    // With 100 bytes in the window, Consume(267) empties it, advances position_ by 267 and leaves
    // 167 in skip_.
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
    // Reached with room still short after the move to the front, so the unread data itself fills
    // the buffer. Doubling stops at maxWindow_.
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
    // The window is at its largest and full of unread bytes, so a read would have no room.
    if (end_ == capacity_) {
        error = "a single frame is larger than " + std::to_string(maxWindow_ >> 20) + " MiB";
        return false;
    }
    for (;;) {
        const size_t room = capacity_ - end_;
        const long n = ReadSome(fd_, buffer_.get() + end_, room < blockSize_ ? room : blockSize_);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = std::string("read error: ") + std::strerror(errno);
            return false;
        }
        if (n == 0) {
            // The end of input returns true with no bytes added; false is kept for failures that
            // set error.
            eof_ = true;
            return true;
        }
        const size_t got = static_cast<size_t>(n);
        // The block lies wholly within the skipped range: end_ stays put and the next read
        // overwrites it. With 167 to skip, a read of 100 leaves 67.
        if (skip_ >= got) {
            skip_ -= got;
            continue;
        }
        if (skip_ > 0) {
            // Only the tail of this block is wanted, so it slides down to end_ to keep the window
            // contiguous; source and target can overlap, hence memmove.
            std::memmove(buffer_.get() + end_, buffer_.get() + end_ + skip_, got - skip_);
        }
        end_ += got - skip_;
        skip_ = 0;
        return true;
    }
}

}  // namespace ts188cli
