// The origin client where the build found no HTTP library: --publish is refused.
#include "http_origin.h"

namespace ts188cli {

bool HttpOriginAvailable() { return false; }
std::unique_ptr<OriginClient> MakeHttpOrigin(const PublishUrl&) { return nullptr; }

}  // namespace ts188cli
