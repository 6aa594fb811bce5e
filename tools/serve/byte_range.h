// The Range header of a GET, as the server of --serve takes it: one range
// of bytes or none. A list of ranges gets the whole file (as many servers
// do): building a multipart answer for a client-chosen number of ranges is
// how one request can make a server hold gigabytes.
#pragma once

#include <cstdint>
#include <string>

namespace ts188cli {

struct ByteRange {
    enum Kind { kWhole, kPart, kUnsatisfiable } kind = kWhole;
    uint64_t first = 0;  // kPart: the first byte and the length
    uint64_t length = 0;
};

// `header` is the Range value ("" when absent) and `size` the file's size.
// A header that is not one well-formed bytes range is ignored (the whole
// file), as RFC 9110 lets a server do.
ByteRange ParseByteRange(const std::string& header, uint64_t size);

}  // namespace ts188cli
