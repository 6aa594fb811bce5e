/*
 * Takes a publish URL apart by hand, from the scheme to the port, and stops at the first part it
 * can't use with a phrase in error. Host and folder are stored only after every check has passed,
 * so a false return leaves them as they were.
 */
#include "publish_url.h"

#include <cctype>

namespace ts188cli {

bool ParsePublishUrl(const std::string& text, PublishUrl& out, std::string& error) {
    const std::string scheme = "http://";
    if (text.compare(0, 8, "https://") == 0) {
        error = "takes http:// URLs only (this ts188 sends without TLS)";
        return false;
    }
    if (text.compare(0, scheme.size(), scheme) != 0) {
        error = "wants an http:// URL";
        return false;
    }
    for (unsigned char c : text) {
        if (c <= 0x20 || c == 0x7F || c == '?' || c == '#') {
            error = "wants a URL without spaces, query or fragment";
            return false;
        }
    }
    const size_t slash = text.find('/', scheme.size());
    std::string authority = text.substr(scheme.size(), slash - scheme.size());
    std::string path = slash == std::string::npos ? "/" : text.substr(slash);
    if (path.back() != '/') path += '/';
    if (authority.find('@') != std::string::npos) {
        error = "takes no user or password in the URL";
        return false;
    }
    std::string host = authority, port;
    if (!authority.empty() && authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) {
            error = "has an unclosed [ in its host";
            return false;
        }
        host = authority.substr(1, close - 1);
        const std::string rest = authority.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') {
            error = "wants http://[IPv6]:PORT/";
            return false;
        }
        if (!rest.empty()) port = rest.substr(1);
    } else if (const size_t colon = authority.find(':'); colon != std::string::npos) {
        // The first colon splits, so IPv6 without brackets never passes: ::1 leaves an empty host,
        // and fe80::1 the port :1, which isn't a number.
        host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    }
    if (host.empty()) {
        error = "wants a host: http://HOST[:PORT]/PATH";
        return false;
    }
    out.port = 80;
    // A URL ending in a bare colon has an empty port too; its last character tells it from one
    // with no port, which keeps 80.
    if (!port.empty() || authority.back() == ':') {
        long value = 0;
        for (unsigned char c : port) {
            // The limit is tested before each digit is added, so value stays below 655360 and no
            // run of digits can overflow it.
            if (!std::isdigit(c) || value > 65535) {
                value = -1;
                break;
            }
            value = value * 10 + (c - '0');
        }
        if (port.empty() || value < 1 || value > 65535) {
            error = "wants a port from 1 to 65535";
            return false;
        }
        out.port = static_cast<int>(value);
    }
    out.host = host;
    out.folder = path;
    return true;
}

}  // namespace ts188cli
