// The machine's own IPv4 address as dotted-decimal text, for playlist URLs.
#pragma once

#include <string>

namespace ts188 {

// The first IPv4 address that a lookup of the machine's own host name
// returns; "127.0.0.1" when there is none.
std::string FindLocalAddress();

}  // namespace ts188
