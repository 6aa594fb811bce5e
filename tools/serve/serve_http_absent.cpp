// The server where the build found no HTTP library: --serve is refused.
#include <utility>

#include "serve_http.h"

namespace ts188cli {

struct HlsHttpServer::Impl {};

bool HlsHttpServer::Available() { return false; }
HlsHttpServer::HlsHttpServer(ServeSetup setup) : setup_(std::move(setup)) {}
HlsHttpServer::~HlsHttpServer() = default;

bool HlsHttpServer::Start(const ServeAddress&, std::string& error) {
    error = "this ts188 was built without an HTTP server (libcpp-httplib-dev)";
    return false;
}

void HlsHttpServer::Stop() {}

}  // namespace ts188cli
