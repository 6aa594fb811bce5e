/*
 * Asks the resolver for the IPv4 addresses of the machine's own host name and gives the first as
 * text; a failed step yields the loopback address, so callers get no separate error.
 */
#include "platform/local_address.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ts188 {

namespace {
constexpr const char* kLoopback = "127.0.0.1";

std::string LookUpOwnName() {
    char name[256] = {};
    // One byte less than the array is offered, so the zeroed last byte still ends a name cut to
    // fit.
    if (gethostname(name, sizeof name - 1) != 0) return kLoopback;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    addrinfo* found = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &found) != 0 || !found) return kLoopback;
    std::string text = kLoopback;
    for (addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family != AF_INET || !a->ai_addr) continue;
        char buf[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) text = buf;
        break;
    }
    freeaddrinfo(found);
    return text;
}
}  // namespace

std::string FindLocalAddress() {
#if defined(_WIN32)
    WSADATA data;
    // Winsock must be started before either name call works.
    if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return kLoopback;
    std::string text = LookUpOwnName();
    WSACleanup();
    return text;
#else
    return LookUpOwnName();
#endif
}

}  // namespace ts188
