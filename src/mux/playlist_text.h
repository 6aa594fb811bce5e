// Playlist texts are held with "\n" line ends and written with CR LF on
// every platform; byte positions in the files count both bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace ts188 {

// Writes `length` bytes of `text`, each "\n" as CR LF. False on a short write.
bool WritePlaylistText(std::FILE* file, const char* text, size_t length);

// The bytes of a text on disk: each "\n" as CR LF.
std::string OnDiskText(const std::string& text);

// Bytes that `length` bytes of `text` take on disk.
size_t OnDiskLength(const char* text, size_t length);

// Appends the decimal digits of `value` at `out`; returns the digit count.
size_t PutDecimal(char* out, uint32_t value);

// The leading decimal integer of a text (leading white space and a sign
// allowed; 0 when there are no digits), as the C library's atoi reads it.
long ParseLeadingInteger(const char* text);

}  // namespace ts188
