/*
 * Copies text byte by byte with ampersand, angle brackets and double quote replaced, so the result
 * fits element text and double-quoted attributes; single quotes pass unchanged.
 */
#include "markup_escape.h"

namespace ts188cli {

std::string MarkupEscaped(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            default:
                // Without the cast, UTF-8 bytes from 0x80 up would be negative where char is
                // signed and become '?'. Tabs and newlines do become '?'.
                out += static_cast<unsigned char>(c) < 0x20 ? '?' : c;
        }
    }
    return out;
}

}  // namespace ts188cli
