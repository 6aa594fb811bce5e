/*
 * Turns the text of a listening address into a host and a port, and a host and port back into the
 * part of a URL that names the server. Parsing works on a local copy and assigns it to the
 * caller's object only once host and port have both passed, so a refused text leaves that object
 * as it was. For a wildcard host, the URL side asks the network interfaces for an address that
 * players can reach.
 */
#include "serve_address.h"

#include <cstdlib>

#if defined(__unix__) || defined(__APPLE__)
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#endif

namespace ts188cli {
namespace {

// Five digits at most keep atoi far from overflow: 99999 still converts and is then refused by the
// range check. The caller's port is overwritten even then.
bool ParsePort(const std::string& text, int& port) {
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    port = std::atoi(text.c_str());
    return port <= 65535;
}

std::string MachineAddress() {
    // Starting from loopback gives a usable answer when the interface list can't be read or holds
    // no match.
    std::string found = kDefaultServeHost;
#if defined(__unix__) || defined(__APPLE__)
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return found;
    for (const ifaddrs* a = list; a; a = a->ifa_next) {
        // An interface may come without an address, so the pointer is tested before its family is
        // read.
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        if (!(a->ifa_flags & IFF_UP) || (a->ifa_flags & IFF_LOOPBACK)) continue;
        char text[INET_ADDRSTRLEN];
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) {
            found = text;
            break;
        }
    }
    ::freeifaddrs(list);
#endif
    return found;
}

}  // namespace

bool ParseServeAddress(const std::string& text, ServeAddress& out, std::string& error) {
    ServeAddress a;
    std::string port = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
            error = "wants [IPv6]:PORT, as in [::1]:8080";
            return false;
        }
        // For "[::1]:8080" the bracket closes at index 4: the host is the 3 characters from index
        // 1, the port starts at index 6.
        a.host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else if (const size_t colon = text.rfind(':'); colon != std::string::npos) {
        a.host = text.substr(0, colon);
        port = text.substr(colon + 1);
        // A bare "::1" splits at its last colon into ":" and "1"; the colon left in the host gives
        // it away.
        if (a.host.find(':') != std::string::npos) {
            error = "wants an IPv6 address in brackets, as in [::1]:8080";
            return false;
        }
    }
    // Without a colon the host is still the default, so an empty one here means text such as
    // ":8080".
    if (a.host.empty() || a.host.find_first_of(" /\t") != std::string::npos) {
        error = "wants [HOST:]PORT, as in 8080 or 0.0.0.0:8080";
        return false;
    }
    if (!ParsePort(port, a.port)) {
        error = "wants a port from 0 (any free one) to 65535, not '" + port + "'";
        return false;
    }
    out = a;
    return true;
}

bool IsWildcardHost(const std::string& host) { return host == "0.0.0.0" || host == "::"; }

std::string UrlHostFor(const std::string& host, int port) {
    std::string name = IsWildcardHost(host) ? MachineAddress() : host;
    if (name.find(':') != std::string::npos) name = "[" + name + "]";
    return name + ":" + std::to_string(port);
}

}  // namespace ts188cli
