/*
 * Turns a Range header and a file size into the whole file, one part of it or an unsatisfiable
 * range. Malformed headers fall back to the whole file; only a well-formed range that covers no
 * byte of the file is unsatisfiable.
 */
#include "byte_range.h"

#include <cctype>

namespace ts188cli {
namespace {

// Digits at `at` (at least one, no sign, no overflow); false otherwise.
bool Number(const std::string& s, size_t& at, uint64_t& value) {
    const size_t begin = at;
    value = 0;
    while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at]))) {
        const uint64_t digit = static_cast<uint64_t>(s[at] - '0');
        // Tested before multiplying, as the result could wrap. A number too large leaves at on a
        // digit, so the caller's check of the next character fails and the whole file is sent.
        if (value > (UINT64_MAX - digit) / 10) return false;
        value = value * 10 + digit;
        ++at;
    }
    return at > begin;
}

}  // namespace

ByteRange ParseByteRange(const std::string& header, uint64_t size) {
    ByteRange whole;
    std::string h;
    for (char c : header)
        if (c != ' ' && c != '\t') h += c;
    const std::string unit = "bytes=";
    if (h.compare(0, unit.size(), unit) != 0) return whole;
    if (h.find(',') != std::string::npos) return whole;  // a list: the whole file
    size_t at = unit.size();
    uint64_t first = 0, last = 0;
    const bool hasFirst = Number(h, at, first);
    if (at >= h.size() || h[at] != '-') return whole;
    ++at;
    const bool hasLast = Number(h, at, last);
    if (at != h.size() || (!hasFirst && !hasLast)) return whole;
    if (hasFirst && hasLast && last < first) return whole;

    ByteRange r;
    if (!hasFirst) {  // the last `last` bytes
        if (last == 0 || size == 0) return ByteRange{ByteRange::kUnsatisfiable};
        r.kind = ByteRange::kPart;
        r.length = last < size ? last : size;
        r.first = size - r.length;
        return r;
    }
    if (first >= size) return ByteRange{ByteRange::kUnsatisfiable};
    r.kind = ByteRange::kPart;
    r.first = first;
    // last is inclusive: 200-499 of 1000 gives 500 - 200 = 300 bytes. Comparing before adding 1
    // keeps the largest last from wrapping to 0.
    r.length = (hasLast && last < size ? last + 1 : size) - first;
    return r;
}

}  // namespace ts188cli
