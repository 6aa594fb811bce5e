// Reads a file into one reusable buffer and exposes the unconsumed bytes as a
// window; frames are handed out as pointers into it. Each read takes what the
// file or pipe has at that moment (up to a block), so that a live encoder's
// frame is in the window as soon as its bytes arrive.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace ts188cli {

class BlockReader {
  public:
    static constexpr size_t kBlockSize = 1 << 20;
    static constexpr size_t kDefaultMaxWindow = 64u << 20;

    // `blockSize` and `maxWindow` other than the defaults are for tests.
    explicit BlockReader(size_t maxWindow = kDefaultMaxWindow, size_t blockSize = kBlockSize)
        : maxWindow_(maxWindow), blockSize_(blockSize) {}
    ~BlockReader();
    BlockReader(const BlockReader&) = delete;
    BlockReader& operator=(const BlockReader&) = delete;

    // False with `error` set when the file can't be opened. "-" is standard
    // input.
    bool Open(const std::string& path, std::string& error);

    uint8_t* data() { return buffer_.get() + begin_; }
    size_t available() const { return end_ - begin_; }
    bool eof() const { return eof_; }
    // File offset of data()[0].
    uint64_t position() const { return position_; }

    // Drops n bytes from the front of the window; n may exceed the window,
    // the rest is skipped on the following reads.
    void Consume(size_t n);

    // Adds what one read gives to the window (up to a block; a pipe gives
    // what has arrived, waiting only while nothing has), growing the buffer
    // when the window fills it. False with `error` set on a read error, or
    // when the window would exceed its maximum.
    bool ReadMore(std::string& error);

  private:
    int fd_ = -1;
    bool ownFd_ = false;
    std::unique_ptr<uint8_t[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
    size_t skip_ = 0;  // bytes still to drop from the next reads
    uint64_t position_ = 0;
    bool eof_ = false;
    size_t maxWindow_;
    size_t blockSize_;
};

}  // namespace ts188cli
