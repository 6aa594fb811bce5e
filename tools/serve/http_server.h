// A small HTTP/1.1 server for a handful of viewers that no client can bring
// down. One thread waits, with poll, for the heads of requests on every open
// connection; only a complete request head reaches one of a fixed number of
// workers, which answer from memory or stream a file in chunks. So an idle
// or slow client costs a socket and a few kB, never a worker, and is dropped
// after its time limit; a slow reader holds a worker for at most the write
// limit per chunk. No request carries a body, no answer is built whole.
// POSIX only (--serve is not built for Windows).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace ts188cli {

struct HttpRequest {
    std::string method;
    std::string path;  // percent-decoded, without the query
    std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
    std::string Header(const std::string& lowerName) const;
};

struct HttpReply {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: `text`, or when `file` is open, `length` bytes of it from
    // `offset` (the server closes it). A HEAD answer sends the head only.
    std::string text;
    int file = -1;
    uint64_t offset = 0, length = 0;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpLimits {
    int workers = 4;
    int maxConnections = 512;       // beyond: new connections are closed at once
    int headSeconds = 5;            // for a request head to arrive whole
    int idleSeconds = 5;            // between requests on a kept connection
    int writeSeconds = 5;           // for each chunk of an answer to leave
    int requestsPerConnection = 100;
    size_t maxHead = 8192;
};

class HttpServer {
  public:
    explicit HttpServer(HttpLimits limits = HttpLimits());
    ~HttpServer();  // stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds and listens (port 0: a free one); false with `error`.
    bool Listen(const std::string& host, int port, std::string& error);
    int port() const { return port_; }
    // Answers with `handler` (called on the workers, concurrently) until Stop.
    void Start(HttpHandler handler);
    // Ends at once: connections are closed, answers being sent are cut.
    void Stop();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

}  // namespace ts188cli
