// The HTTP server of `ts188 mux --serve`: the stream's own files from the
// HLS folder as it is being written (nothing else there), the watch page at
// "/" and hls.js, for as long as the command runs. On Windows Available() is
// false and Start() fails.
#pragma once

#include <memory>
#include <string>

#include "serve_address.h"
#include "stream_files.h"

namespace ts188cli {

struct ServeSetup {
    std::string folder;     // the HLS folder
    std::string urlFolder;  // where it appears on the server: "" for the root, else "/cam"
    StreamFiles files;      // the names it may serve
    std::string urlStem;    // the segments' stem as the playlist's URLs spell it
    std::string hlsJs;      // hls.min.js to offer, or empty
    int segmentMaxAge = 3600;  // seconds a listed segment may be cached
};

class HlsHttpServer {
  public:
    static bool Available();

    explicit HlsHttpServer(ServeSetup setup);
    ~HlsHttpServer();  // stops
    HlsHttpServer(const HlsHttpServer&) = delete;
    HlsHttpServer& operator=(const HlsHttpServer&) = delete;

    // Listens (port 0: on any free port) and answers from threads of its
    // own. False with `error` when the address can't be listened on.
    bool Start(const ServeAddress& address, std::string& error);
    int port() const { return port_; }
    void Stop();

  private:
    struct Impl;
    ServeSetup setup_;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace ts188cli
