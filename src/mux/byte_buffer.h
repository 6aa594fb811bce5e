// An owned, fixed-size byte buffer that can grow keeping its contents.
// Allocation failures are reported, not thrown, so callers can refuse cleanly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

namespace ts188 {

class ByteBuffer {
public:
    bool Allocate(size_t size) {
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size]);
        if (!fresh) return false;
        data_ = std::move(fresh);
        size_ = size;
        return true;
    }

    // Grows to `size` bytes keeping the first `keep` bytes.
    bool Grow(size_t size, size_t keep) {
        if (size <= size_) return true;
        std::unique_ptr<uint8_t[]> fresh(new (std::nothrow) uint8_t[size]);
        if (!fresh) return false;
        if (keep > 0) std::memcpy(fresh.get(), data_.get(), keep < size_ ? keep : size_);
        data_ = std::move(fresh);
        size_ = size;
        return true;
    }

    void Release() {
        data_.reset();
        size_ = 0;
    }

    uint8_t* data() { return data_.get(); }
    const uint8_t* data() const { return data_.get(); }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }

private:
    std::unique_ptr<uint8_t[]> data_;
    size_t size_ = 0;
};

}  // namespace ts188
