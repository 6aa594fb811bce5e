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

// The stream's own lock, the one that each stdio call on it takes (it is
// recursive): held across several calls, it keeps other threads' calls on the
// same stream out from between them.
void LockStream(std::FILE* file);
void UnlockStream(std::FILE* file);

// After a failed write: drops whatever the stream still buffers and cuts the
// file down to a whole number of `unit`-byte records, so that writes that
// follow continue at a record boundary. False when the file can't be sized or
// cut (a device, for one).
bool TrimToWholeRecords(std::FILE* file, size_t unit);

bool PathExists(const char* path);

// Puts `size` bytes in place of the file at `path` as a whole: they are
// written to `tempPath` (in the same folder), which is then renamed over
// `path`, so that a reader sees the old contents or the new, never a part.
// Where the platform refuses the rename (on Windows, a file held open without
// delete sharing), the file is rewritten in place instead. The temporary file
// never outlives the call. False when the bytes did not reach the file.
bool ReplaceFileContents(const char* path, const char* tempPath, const void* data, size_t size);

}  // namespace ts188
