// 64-bit positioning and single-reader reads on stdio streams, the same on
// every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace ts188 {

// Opens a file for binary reading; null on failure or a null path.
std::FILE* OpenForReading(const char* path);

// Gives the stream a buffer of `size` bytes; call before the first read. The
// C library may ignore the size (glibc does); the overload with a buffer of
// the caller's, which must outlive the stream, always takes effect.
void SetStreamBuffer(std::FILE* file, size_t size);
void SetStreamBuffer(std::FILE* file, char* buffer, size_t size);

// Seek from the start of the file / from its end; true on success.
bool SeekTo(std::FILE* file, int64_t offset);
bool SeekToEnd(std::FILE* file);
// Current position, or -1.
int64_t Tell(std::FILE* file);

// fread without the stream's own locking, for a stream that only one thread
// ever touches at a time.
size_t ReadUnlocked(void* buffer, size_t size, std::FILE* file);

bool AtEnd(std::FILE* file);

}  // namespace ts188
