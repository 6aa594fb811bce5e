// Where `ts188 mux --serve [HOST:]PORT` listens, and which host the
// playlist's absolute URLs then name so that players reach that server.
#pragma once

#include <string>

namespace ts188cli {

// Test servers and a first look stay on this machine unless told otherwise.
constexpr const char* kDefaultServeHost = "127.0.0.1";

struct ServeAddress {
    std::string host = kDefaultServeHost;  // name or address; IPv6 without brackets
    int port = 0;                          // 0: any free port
};

// "8080", "0", "0.0.0.0:8080", "localhost:8080", "[::1]:8080". False with
// `error` (to follow "--serve ") for anything else.
bool ParseServeAddress(const std::string& text, ServeAddress& out, std::string& error);

// Whether `host` listens on every interface (0.0.0.0, ::).
bool IsWildcardHost(const std::string& host);

// The HOST[:PORT] of the URLs for a server listening on `host` at `port`:
// that host itself, or for a wildcard this machine's first IPv4 address that
// is not loopback (loopback when it has none). IPv6 in brackets.
std::string UrlHostFor(const std::string& host, int port);

}  // namespace ts188cli
