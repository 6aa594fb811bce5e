/*
 * Serves HTTP with one polling thread and a fixed set of workers, which hand each connection back
 * and forth. The loop accepts sockets and gathers bytes until a request head is complete, then
 * queues the connection as a job; a worker answers it and either closes it or puts it on the
 * returned list and wakes the loop through a pipe. A connection has one owner at a time, so its
 * fields need no lock; the two lists between the threads do. Listen must succeed before Start, and
 * Stop ends the loop before the workers, then closes what is left.
 */
#include "http_server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <thread>

#include "tools/base/guarded_lock.h"

namespace ts188cli {
namespace {

using Clock = std::chrono::steady_clock;
// Also the size of each worker's buffer: with 4 workers, files of any length are streamed through
// 256 KiB in all.
constexpr size_t kChunk = 64 * 1024;

// Held by one place at a time: the loop's open list, a job or the returned list. An fd of -1 means
// closed or handed on. There is no closing destructor, so dropping a Connection without Close
// would leak its socket and its place in the count.
struct Connection {
    int fd = -1;
    std::string buffer;  // bytes of the next request head (and any after it)
    Clock::time_point deadline;
    int served = 0;
};

struct Job {
    Connection connection;
    HttpRequest request;
    int refusal = 0;  // a status to answer with, the request unread
    bool keepAlive = false;
};

const char* Reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 400: return "Bad Request";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Content Too Large";
        case 416: return "Range Not Satisfiable";
        case 431: return "Request Header Fields Too Large";
        case 501: return "Not Implemented";
        default: return status < 500 ? "Client Error" : "Server Error";
    }
}

std::string Lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

std::string Trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// The path of a request target, percent-decoded; false when it is not one
// (no leading '/', a bad escape, a NUL).
bool DecodePath(std::string target, std::string& path) {
    if (target.compare(0, 7, "http://") == 0) {  // absolute form
        const size_t slash = target.find('/', 7);
        target = slash == std::string::npos ? "/" : target.substr(slash);
    }
    // Cut before decoding, so an escaped question mark stays in the path: /a%3Fb?c becomes /a?b.
    target = target.substr(0, target.find_first_of("?#"));
    if (target.empty() || target[0] != '/') return false;
    path.clear();
    for (size_t i = 0; i < target.size(); ++i) {
        char c = target[i];
        if (c == '%') {
            // Both digits must lie inside the target: in /%4 the escape starts at 1 and the size
            // is 3, so it is refused.
            if (i + 2 >= target.size()) return false;
            const int hi = HexDigit(target[i + 1]), lo = HexDigit(target[i + 2]);
            if (hi < 0 || lo < 0) return false;
            c = static_cast<char>(hi * 16 + lo);
            i += 2;
        }
        if (c == '\0') return false;
        path += c;
    }
    return true;
}

// Reads the head in `text` (without its blank line) into `job`; a status to
// refuse with, or 0.
int ParseHead(const std::string& text, Job& job) {
    // With no header lines at is npos: substr takes the whole text as the request line and the
    // loop below doesn't run.
    size_t at = text.find("\r\n");
    const std::string line = text.substr(0, at);
    const size_t s1 = line.find(' '), s2 = line.rfind(' ');
    // The target is what lies between the first and the last space; a line with a single space has
    // no version and is refused.
    if (s1 == std::string::npos || s2 == s1) return 400;
    const std::string version = line.substr(s2 + 1);
    if (version.compare(0, 7, "HTTP/1.") != 0 || version.size() != 8) return 400;
    job.request.method = line.substr(0, s1);
    if (!DecodePath(line.substr(s1 + 1, s2 - s1 - 1), job.request.path)) return 400;
    // HTTP/1.1 keeps the connection unless told to close; other 1.x versions close it unless asked
    // to keep it. With both words in the header, keep-alive wins, as it is tested last.
    bool keepAlive = version == "HTTP/1.1";
    while (at != std::string::npos) {
        const size_t begin = at + 2;
        at = text.find("\r\n", begin);
        const std::string h = text.substr(begin, at == std::string::npos ? std::string::npos : at - begin);
        if (h.empty()) continue;
        const size_t colon = h.find(':');
        if (colon == std::string::npos || colon == 0) return 400;
        job.request.headers.emplace_back(Lower(Trim(h.substr(0, colon))), Trim(h.substr(colon + 1)));
    }
    const std::string connection = Lower(job.request.Header("connection"));
    if (connection.find("close") != std::string::npos) keepAlive = false;
    if (connection.find("keep-alive") != std::string::npos) keepAlive = true;
    job.keepAlive = keepAlive;
    // Nothing here takes a body; one that came along can't be skipped safely.
    if (!job.request.Header("transfer-encoding").empty()) return 501;
    const std::string length = job.request.Header("content-length");
    // Left in the buffer, body bytes would be parsed as the next request head. Any refusal makes
    // Answer close the connection, so they never are.
    if (!length.empty() && length != "0") return 413;
    return 0;
}

}  // namespace

// The comparison is exact, which works because ParseHead stores names in lower case. With
// duplicates the first one counts, and an absent header looks the same as an empty one.
std::string HttpRequest::Header(const std::string& lowerName) const {
    for (const auto& h : headers)
        if (h.first == lowerName) return h.second;
    return "";
}

// State shared by the loop, the workers and the caller of Stop. There are two stop flags: the
// atomic one is read without the lock by the loop and by sends under way, while stopping belongs
// to the condition the workers sleep on and so changes under the lock.
struct HttpServer::Impl {
    HttpLimits limits;
    HttpHandler handler;
    int listenFd = -1;
    int wake[2] = {-1, -1};
    std::thread loop;
    std::vector<std::thread> workers;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};  // open ones, wherever they are

    GuardedLock lock;
    GuardedWait jobsReady;
    std::deque<Job> jobs TS188CLI_GUARDED_BY(lock);
    std::vector<Connection> returned TS188CLI_GUARDED_BY(lock);  // kept alive, back to the loop
    bool stopping TS188CLI_GUARDED_BY(lock) = false;

    // Lowers the count only for an open fd, so a second call on the same Connection does nothing.
    // Loop, workers and Stop all call it, hence the atomic count.
    void Close(Connection& c) {
        if (c.fd >= 0) {
            ::close(c.fd);
            connections.fetch_sub(1);
        }
        c.fd = -1;
    }
    // The write's result doesn't matter: the pipe doesn't block, and if it is full there are
    // already bytes in it to wake the loop.
    void Wake() {
        const char b = 1;
        (void)!::write(wake[1], &b, 1);
    }
    void Loop();
    bool Dispatch(Connection& c);  // true when the connection went to the workers
    void Work();
    void Answer(Job& job, std::vector<char>& chunk);
    bool SendAll(int fd, const char* data, size_t size);
};

// A whole head in the buffer goes to the workers with the connection; a
// head that grows past the limit gets refused.
bool HttpServer::Impl::Dispatch(Connection& c) {
    const size_t end = c.buffer.find("\r\n\r\n");
    Job job;
    if (end == std::string::npos) {
        // Not complete yet, and still within the limit: the loop keeps the connection and reads
        // on.
        if (c.buffer.size() <= limits.maxHead) return false;
        job.refusal = 431;
    } else {
        job.refusal = ParseHead(c.buffer.substr(0, end), job);
        // Bytes after the blank line belong to the next request. They stay in the buffer, travel
        // with the connection and are looked at when it comes back.
        c.buffer.erase(0, end + 4);
    }
    job.connection = std::move(c);
    // Moving a Connection only copies its fd. Without this reset the loop would go on polling, and
    // could close, a socket that a worker now owns.
    c.fd = -1;
    {
        GuardedHold hold(lock);
        jobs.push_back(std::move(job));
    }
    jobsReady.NotifyOne();
    return true;
}

// Each pass takes back kept connections, polls until something happens or the nearest deadline,
// reads what has arrived, then accepts. Only this thread touches the open list.
void HttpServer::Impl::Loop() {
    std::vector<Connection> open;
    std::vector<pollfd> fds;
    char buffer[4096];
    while (!stop.load()) {
        {
            GuardedHold hold(lock);
            for (Connection& c : returned) open.push_back(std::move(c));
            returned.clear();
        }
        // A kept connection may hold the next head already.
        for (Connection& c : open)
            if (c.fd >= 0 && !c.buffer.empty()) Dispatch(c);
        // Dispatched entries have fd -1 and must go before the poll array is built from this list.
        open.erase(std::remove_if(open.begin(), open.end(), [](const Connection& c) { return c.fd < 0; }),
                   open.end());

        Clock::time_point now = Clock::now();
        auto wait = std::chrono::milliseconds(1000);
        for (const Connection& c : open) {
            // The cast drops fractions of a millisecond, so one is added: with 4.2 ms left the
            // poll lasts 5 and ends past the deadline, not just short of it. The wait is at most a
            // second.
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(c.deadline - now);
            wait = std::max(std::chrono::milliseconds(0), std::min(wait, left + std::chrono::milliseconds(1)));
        }
        // Slot 0 is the pipe, slot 1 the listener, and open[i] sits at i + 2. The list therefore
        // keeps its size and order until the results have been read; closed entries are erased and
        // new ones added only afterwards.
        fds.assign({{wake[0], POLLIN, 0}, {listenFd, POLLIN, 0}});
        for (const Connection& c : open) fds.push_back({c.fd, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), static_cast<int>(wait.count())) < 0 && errno != EINTR) break;
        if (stop.load()) break;
        if (fds[0].revents & POLLIN) {
            // Empties the pipe, or poll would return at once on every pass. Several wakes may
            // merge into one, as the next pass takes the whole returned list.
            while (::read(wake[0], buffer, sizeof buffer) > 0) {
            }
        }
        now = Clock::now();
        for (size_t i = 0; i < open.size(); ++i) {
            Connection& c = open[i];
            // Errors and hang-ups count as well as data: recv then reports them and the connection
            // is closed.
            if (fds[i + 2].revents) {
                for (;;) {
                    const ssize_t n = ::recv(c.fd, buffer, sizeof buffer, 0);
                    if (n > 0) {
                        c.buffer.append(buffer, static_cast<size_t>(n));
                        // Stops a fast sender from growing the buffer without end: with the
                        // default limit it holds at most 8192 + 4096 bytes.
                        if (c.buffer.size() > limits.maxHead) break;
                        continue;
                    }
                    if (n < 0 && errno == EINTR) continue;
                    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) Close(c);
                    break;
                }
                if (c.fd >= 0) Dispatch(c);
            }
            // Received bytes don't move the deadline, so a client sending its head a byte at a
            // time is dropped as well. Dispatched connections have fd -1 and are passed over.
            if (c.fd >= 0 && now >= c.deadline) Close(c);  // idle or slow: dropped
        }
        open.erase(std::remove_if(open.begin(), open.end(), [](const Connection& c) { return c.fd < 0; }),
                   open.end());
        if (fds[1].revents & POLLIN) {
            for (;;) {
                const int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
                if (fd < 0) break;
                // Accepted and then closed, not left waiting: a pending connection would keep the
                // listener readable and make poll return at once each time.
                if (connections.load() >= limits.maxConnections) {
                    ::close(fd);
                    continue;
                }
                connections.fetch_add(1);
                Connection c;
                c.fd = fd;
                c.deadline = now + std::chrono::seconds(limits.headSeconds);
                open.push_back(std::move(c));
            }
        }
    }
    for (Connection& c : open) Close(c);
}

// A worker's life: wait for a job, take it under the lock, answer it with the lock released so
// that the others can work meanwhile.
void HttpServer::Impl::Work() {
    std::vector<char> chunk(kChunk);  // one per worker, for its whole life
    for (;;) {
        Job job;
        {
            GuardedHold hold(lock);
            jobsReady.Wait(lock, [this]() TS188CLI_REQUIRES(lock) { return stopping || !jobs.empty(); });
            // Checked before the queue, so jobs still waiting go unanswered; Stop closes their
            // connections.
            if (stopping) return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        Answer(job, chunk);
    }
}

bool HttpServer::Impl::SendAll(int fd, const char* data, size_t size) {
    const Clock::time_point deadline = Clock::now() + std::chrono::seconds(limits.writeSeconds);
    while (size > 0) {
        // Without MSG_NOSIGNAL, sending to a client that has gone would raise SIGPIPE, which ends
        // the process by default.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (stop.load() || left.count() <= 0) return false;
            // Waits in slices of at most 200 ms, so that Stop is noticed long before the write
            // limit.
            pollfd p{fd, POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 200)));
            continue;
        }
        return false;
    }
    return true;
}

void HttpServer::Impl::Answer(Job& job, std::vector<char>& chunk) {
    HttpReply reply;
    if (job.refusal) {
        reply.status = job.refusal;
        reply.text = std::string(Reason(job.refusal)) + "\n";
        job.keepAlive = false;
    } else {
        // An exception that escaped a worker's thread would end the whole process, so it becomes a
        // 500.
        try {
            reply = handler(job.request);
        } catch (...) {
            reply = HttpReply();
            reply.status = 500;
            reply.text = "internal error\n";
        }
    }
    Connection& c = job.connection;
    const bool head = job.request.method == "HEAD";
    // served counts earlier answers: at a limit of 100 the last one has served 99, and 99 + 1 <
    // 100 fails, so that answer already says close.
    const bool keep = job.keepAlive && c.served + 1 < limits.requestsPerConnection && !stop.load();
    std::string text = "HTTP/1.1 " + std::to_string(reply.status) + " " + Reason(reply.status) + "\r\n";
    for (const auto& h : reply.headers) text += h.first + ": " + h.second + "\r\n";
    // Also sent for HEAD, where it states the length of the body that GET would bring.
    const uint64_t length = reply.file >= 0 ? reply.length : reply.text.size();
    if (reply.status != 204) text += "Content-Length: " + std::to_string(length) + "\r\n";
    text += keep ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head && reply.file < 0) text += reply.text;
    bool ok = SendAll(c.fd, text.data(), text.size());
    if (!head && reply.file >= 0) {
        uint64_t at = reply.offset, left = reply.length;
        while (ok && left > 0) {
            const size_t want = static_cast<size_t>(std::min<uint64_t>(left, chunk.size()));
            // pread takes its own offset and leaves the file position alone. It may return fewer
            // bytes than wanted, so the loop moves on by n.
            const ssize_t n = ::pread(reply.file, chunk.data(), want, static_cast<off_t>(at));
            if (n <= 0) {
                ok = false;  // the file shrank: the answer can't be completed
                break;
            }
            ok = SendAll(c.fd, chunk.data(), static_cast<size_t>(n));
            at += static_cast<uint64_t>(n);
            left -= static_cast<uint64_t>(n);
        }
    }
    // Reached after HEAD and failed sends too: once the handler has returned an open file, this is
    // where it gets closed.
    if (reply.file >= 0) ::close(reply.file);
    if (!ok || !keep) {
        Close(c);
        return;
    }
    ++c.served;
    c.deadline = Clock::now() + std::chrono::seconds(limits.idleSeconds);
    {
        GuardedHold hold(lock);
        returned.push_back(std::move(c));
    }
    // Only after the push: the other way round the loop could empty the pipe, find nothing
    // returned and sleep up to a second with a request waiting.
    Wake();
}

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>()) {
    impl_->limits = limits;
}

HttpServer::~HttpServer() { Stop(); }

// Tries the addresses found for host in turn and keeps the first that can be bound and listened
// on. If none can, error tells of the last one that got a socket.
bool HttpServer::Listen(const std::string& host, int port, std::string& error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int e = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); e != 0) {
        error = gai_strerror(e);
        return false;
    }
    int fd = -1;
    error = "no address";
    for (addrinfo* a = found; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
        const int on = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (::bind(fd, a->ai_addr, a->ai_addrlen) == 0 && ::listen(fd, 511) == 0) break;
        error = std::strerror(errno);
        ::close(fd);
        fd = -1;
    }
    ::freeaddrinfo(found);
    if (fd < 0) return false;
    // Asks the system for the port actually bound, which is how port 0 turns into a real number.
    sockaddr_storage bound{};
    socklen_t size = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &size);
    port_ = ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    // Both ends must not block: the loop reads until the pipe is empty, and a worker's wake must
    // not wait on a full one.
    if (::pipe2(impl_->wake, O_NONBLOCK | O_CLOEXEC) != 0) {
        error = std::strerror(errno);
        ::close(fd);
        return false;
    }
    impl_->listenFd = fd;
    error.clear();
    return true;
}

void HttpServer::Start(HttpHandler handler) {
    Impl& s = *impl_;
    // Stored before any thread starts, so the workers can read it without a lock.
    s.handler = std::move(handler);
    s.loop = std::thread([&s] { s.Loop(); });
    for (int i = 0; i < s.limits.workers; ++i) s.workers.emplace_back([&s] { s.Work(); });
}

// The loop ends first, so no new jobs appear; then the workers, then whatever they left. A second
// call, such as the destructor's, finds nothing to join or close.
void HttpServer::Stop() {
    Impl& s = *impl_;
    s.stop.store(true);
    if (s.wake[1] >= 0) s.Wake();
    if (s.loop.joinable()) s.loop.join();
    {
        GuardedHold hold(s.lock);
        // Set under the lock, or a worker between its check and its sleep could miss the
        // notification and never be joined.
        s.stopping = true;
    }
    s.jobsReady.NotifyAll();
    for (std::thread& t : s.workers) t.join();
    s.workers.clear();
    {
        // The loop and the workers have ended: the hold costs nothing and
        // keeps the rule without an exception.
        GuardedHold hold(s.lock);
        for (Job& j : s.jobs) s.Close(j.connection);
        s.jobs.clear();
        for (Connection& c : s.returned) s.Close(c);
        s.returned.clear();
    }
    // Closed last, since a worker finishing an answer may write to the pipe until it is joined.
    for (int* fd : {&s.listenFd, &s.wake[0], &s.wake[1]}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

}  // namespace ts188cli
