#include "serve_http.h"

#include <httplib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "serve_watch_page.h"

namespace ts188cli {
namespace {

bool EndsWith(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() &&
           s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

std::string ReadWhole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

}  // namespace

struct HlsHttpServer::Impl {
    httplib::Server server;
    std::thread thread;
    std::string page, hlsJs;
};

bool HlsHttpServer::Available() { return true; }

HlsHttpServer::HlsHttpServer(ServeSetup setup) : setup_(std::move(setup)) {}

HlsHttpServer::~HlsHttpServer() { Stop(); }

bool HlsHttpServer::Start(const ServeAddress& address, std::string& error) {
    impl_ = std::make_unique<Impl>();
    Impl& s = *impl_;
    if (!setup_.hlsJs.empty()) s.hlsJs = ReadWhole(setup_.hlsJs);
    s.page = WatchPage(setup_.urlFolder + "/" + setup_.playlist, !s.hlsJs.empty());

    httplib::Server& http = s.server;
    if (!http.set_mount_point(setup_.urlFolder.empty() ? "/" : setup_.urlFolder, setup_.folder)) {
        error = "cannot serve the folder '" + setup_.folder + "'";
        return false;
    }
    http.set_file_extension_and_mimetype_mapping("m3u8", "application/vnd.apple.mpegurl");
    http.set_file_extension_and_mimetype_mapping("ts", "video/mp2t");
    // The muxer rewrites the playlist in place: every read must reach the file.
    http.set_file_request_handler([](const httplib::Request& req, httplib::Response& res) {
        if (EndsWith(req.path, ".m3u8")) res.set_header("Cache-Control", "no-cache");
        res.set_header("Accept-Ranges", "bytes");
    });
    // Players on other pages may read the stream too.
    http.set_default_headers({{"Access-Control-Allow-Origin", "*"},
                              {"Access-Control-Expose-Headers", "Content-Length, Content-Range"}});
    http.Options(".*", [](const httplib::Request&, httplib::Response& res) {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, HEAD, OPTIONS");
        res.set_header("Access-Control-Allow-Headers", "Range");
        res.set_header("Access-Control-Max-Age", "86400");
    });
    // The folder's own files come first (a mount point is looked at before
    // the handlers), so an index.html kept there replaces the page.
    http.Get("/", [&s](const httplib::Request&, httplib::Response& res) {
        res.set_header("Cache-Control", "no-cache");
        res.set_content(s.page, "text/html; charset=utf-8");
    });
    if (!s.hlsJs.empty()) {
        http.Get(kHlsJsPath, [&s](const httplib::Request&, httplib::Response& res) {
            res.set_content(s.hlsJs, "text/javascript");
        });
    }

    errno = 0;
    const int port = address.port == 0
                         ? http.bind_to_any_port(address.host)
                         : (http.bind_to_port(address.host, address.port) ? address.port : -1);
    if (port < 0) {
        error = "cannot listen on " + UrlHostFor(address.host, address.port) +
                (errno ? std::string(": ") + std::strerror(errno) : std::string());
        impl_.reset();
        return false;
    }
    port_ = port;
    s.thread = std::thread([&http] { http.listen_after_bind(); });
    // stop() only ends a server that is already listening.
    for (int i = 0; i < 2000 && !http.is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return true;
}

void HlsHttpServer::Stop() {
    if (!impl_) return;
    impl_->server.stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    impl_.reset();
}

}  // namespace ts188cli
