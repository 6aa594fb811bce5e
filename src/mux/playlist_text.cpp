/*
 * Turns texts with "\n" line ends into their CR LF form, and numbers into digits and back. Both
 * conversions and OnDiskLength count alike: one byte more for each "\n", while a "\r" already
 * present is copied unchanged.
 */
#include "mux/playlist_text.h"

#include <cctype>
#include <cstring>

namespace ts188 {

bool WritePlaylistText(std::FILE* file, const char* text, size_t length) {
    // Built in one buffer so that a text goes out in one write call.
    char buf[1024];
    size_t n = 0;
    for (size_t i = 0; i < length; ++i) {
        // Room for two bytes, since a "\n" becomes two; a CR LF pair is thus never split between
        // writes.
        if (n + 2 > sizeof buf) {
            if (std::fwrite(buf, 1, n, file) != n) return false;
            n = 0;
        }
        if (text[i] == '\n') buf[n++] = '\r';
        buf[n++] = text[i];
    }
    return std::fwrite(buf, 1, n, file) == n;
}

std::string OnDiskText(const std::string& text) {
    std::string out;
    out.reserve(OnDiskLength(text.data(), text.size()));
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

size_t OnDiskLength(const char* text, size_t length) {
    size_t n = length;
    for (size_t i = 0; i < length; ++i) n += text[i] == '\n';
    return n;
}

// Digits come out lowest first and are then reversed: 305 is gathered as 5, 0, 3. Zero still gives
// one digit, and no terminator is written.
size_t PutDecimal(char* out, uint32_t value) {
    char digits[10];
    size_t n = 0;
    do {
        digits[n++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    for (size_t i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
    return n;
}

long ParseLeadingInteger(const char* text) {
    while (std::isspace(static_cast<unsigned char>(*text))) ++text;
    bool negative = false;
    if (*text == '+' || *text == '-') negative = *text++ == '-';
    long value = 0;
    // A line of at most nine characters: no overflow is possible.
    while (std::isdigit(static_cast<unsigned char>(*text))) value = value * 10 + (*text++ - '0');
    return negative ? -value : value;
}

}  // namespace ts188
