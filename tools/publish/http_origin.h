// The origin client of --publish over the system's HTTP library, or, in a
// build without it, none (Available() false).
#pragma once

#include <memory>

#include "publish_queue.h"
#include "publish_url.h"

namespace ts188cli {

bool HttpOriginAvailable();
// Requests to `url`'s host, for names under its folder.
std::unique_ptr<OriginClient> MakeHttpOrigin(const PublishUrl& url);

}  // namespace ts188cli
