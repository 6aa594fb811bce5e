// The origin of `--publish URL`: http://HOST[:PORT][/PATH]; the files go
// under PATH by their own names.
#pragma once

#include <string>

namespace ts188cli {

struct PublishUrl {
    std::string host;  // IPv6 without brackets
    int port = 80;
    std::string folder;  // "/" or "/a/b/": always ends in '/'
};

// False with `error` (to follow "--publish ") for anything else, https
// included: the HTTP library is used without TLS.
bool ParsePublishUrl(const std::string& text, PublishUrl& out, std::string& error);

}  // namespace ts188cli
