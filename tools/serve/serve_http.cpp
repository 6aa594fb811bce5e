/*
 * Answers HTTP requests for a live HLS stream from its folder. Starting opens the folder, builds
 * the watch page, binds the address and hands the server one handler, which checks the method,
 * then tries the page, the script and finally the stream's names. Playlists are read into memory
 * as text, while segments and the script go out as open descriptors; both kinds pass through the
 * same range cutting. The handler refers to the setup, the page and the folder descriptor without
 * owning them, so the server has to stop before they go.
 */
#include "serve_http.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "byte_range.h"
#include "http_server.h"
#include "serve_watch_page.h"

namespace ts188cli {
namespace {

// Playlists are a few hundred bytes; anything far larger is not ours.
constexpr uint64_t kMaxPlaylist = 1 << 20;

HttpReply Text(int status, std::string text, const char* type = "text/plain; charset=utf-8") {
    HttpReply r;
    r.status = status;
    r.text = std::move(text);
    r.headers.emplace_back("Content-Type", type);
    return r;
}

HttpReply NotFound() { return Text(404, "not found\n"); }

// The reply's body cut to the request's range: 206 with Content-Range, 416
// with the size, or the whole as it is.
void ApplyRange(const HttpRequest& req, uint64_t size, HttpReply& r) {
    // Added before the range is looked at, so that whole and partial replies both carry it.
    r.headers.emplace_back("Accept-Ranges", "bytes");
    const ByteRange range = ParseByteRange(req.Header("range"), size);
    if (range.kind == ByteRange::kWhole) {
        r.length = size;
        return;
    }
    if (range.kind == ByteRange::kUnsatisfiable) {
        // A 416 sends no file, so the descriptor opened for the reply is closed here, and -1 marks
        // that there is none.
        if (r.file >= 0) ::close(r.file);
        r.file = -1;
        r.status = 416;
        r.text.clear();
        // Assigning drops the headers set so far, so the refusal doesn't inherit the content type
        // or the cache lifetime of the file.
        r.headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
        return;
    }
    r.status = 206;
    // The last position is inclusive: 50 bytes from 100 of a 1000-byte file read "bytes
    // 100-149/1000".
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) + "-" +
                                                std::to_string(range.first + range.length - 1) +
                                                "/" + std::to_string(size));
    if (r.file >= 0) {
        r.offset = range.first;
        r.length = range.length;
    } else {
        r.text = r.text.substr(range.first, range.length);
    }
}

}  // namespace

struct HlsHttpServer::Impl {
    HttpServer server;
    int folder = -1;  // the HLS folder, opened once: names are looked up in it alone
    std::string page;
    // The explicit stop comes first because members are destroyed in reverse order: the page would
    // go before the server, and the folder would be closed, while the handler may still use both.
    ~Impl() {
        server.Stop();
        if (folder >= 0) ::close(folder);
    }
};

bool HlsHttpServer::Available() { return true; }

HlsHttpServer::HlsHttpServer(ServeSetup setup) : setup_(std::move(setup)) {}

HlsHttpServer::~HlsHttpServer() { Stop(); }

namespace {

// A file of the folder by its one-component name, never through a symlink,
// and only a regular file: so nothing outside the folder can be reached.
int OpenInFolder(int folder, const std::string& name, uint64_t& size) {
    // O_NOFOLLOW guards only the last path component, so callers must pass a name without a slash.
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; the type check below then
    // refuses it.
    const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    // Checking the open descriptor rather than the name means that the file tested is the file
    // served, even if the name is replaced in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// A playlist's text as it is now (the muxer replaces it whole), or false.
bool ReadPlaylist(int folder, const std::string& name, std::string& text) {
    uint64_t size = 0;
    const int fd = OpenInFolder(folder, name, size);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    // The text may pass the limit by up to one buffer before the loop ends, which is how the final
    // comparison recognises a file that is too large.
    for (ssize_t n; text.size() <= kMaxPlaylist && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    ::close(fd);
    return text.size() <= kMaxPlaylist;
}

}  // namespace

bool HlsHttpServer::Start(const ServeAddress& address, std::string& error) {
    // Starting again destroys an earlier server here, before the new one tries to listen, so the
    // same port can be taken again.
    impl_ = std::make_unique<Impl>();
    Impl& s = *impl_;
    s.folder = ::open(setup_.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (s.folder < 0) {
        error = "cannot serve the folder '" + setup_.folder + "': " + std::strerror(errno);
        impl_.reset();
        return false;
    }
    // With "/cam" and "live.m3u8" this gives "/cam/live.m3u8"; an empty URL folder gives
    // "/live.m3u8".
    s.page = WatchPage(setup_.urlFolder + "/" + setup_.files.playlist, !setup_.hlsJs.empty());
    if (!s.server.Listen(address.host, address.port, error)) {
        error = "cannot listen on " + UrlHostFor(address.host, address.port) +
                (error.empty() ? "" : ": " + error);
        impl_.reset();
        return false;
    }
    // Read back from the server, since the requested port may have been 0.
    port_ = s.server.port();

    // These references stay valid because stopping destroys the server before the setup can go,
    // and the object can't be copied.
    const ServeSetup& setup = setup_;
    const int folder = s.folder;
    const std::string& page = s.page;
    s.server.Start([&setup, folder, &page](const HttpRequest& req) {
        // The inner lambda lets each early return still pass through the cross-origin headers
        // added after it, so errors carry them too.
        HttpReply r = [&]() -> HttpReply {
            if (req.method == "OPTIONS") {
                HttpReply o;
                o.status = 204;
                o.headers = {{"Access-Control-Allow-Methods", "GET, HEAD, OPTIONS"},
                             {"Access-Control-Allow-Headers", "Range"},
                             {"Access-Control-Max-Age", "86400"}};
                return o;
            }
            if (req.method != "GET" && req.method != "HEAD") {
                HttpReply no = Text(405, "only GET, HEAD and OPTIONS\n");
                no.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
                return no;
            }
            if (req.path == "/") {
                HttpReply p = Text(200, page, "text/html; charset=utf-8");
                p.headers.emplace_back("Cache-Control", "no-cache");
                return p;
            }
            if (req.path == kHlsJsPath && !setup.hlsJs.empty()) {
                HttpReply js;
                uint64_t size = 0;
                // A path without a slash makes rfind return npos, and adding 1 wraps to 0: the
                // directory is then empty and "." is opened instead.
                const std::string dir = setup.hlsJs.substr(0, setup.hlsJs.rfind('/') + 1);
                const int d = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
                js.file = d < 0 ? -1 : OpenInFolder(d, setup.hlsJs.substr(dir.size()), size);
                // The script's own descriptor stays valid once its directory is closed.
                if (d >= 0) ::close(d);
                if (js.file < 0) return NotFound();
                js.headers = {{"Content-Type", "text/javascript"}, {"Cache-Control", "max-age=3600"}};
                ApplyRange(req, size, js);
                return js;
            }
            const std::string prefix = setup.urlFolder + "/";
            // A path shorter than the prefix compares unequal, so the substr below starts within
            // the string.
            if (req.path.compare(0, prefix.size(), prefix) != 0) return NotFound();
            const std::string name = req.path.substr(prefix.size());
            uint64_t number = 0;
            const StreamFile kind = ClassifyStreamFile(setup.files, name, number);
            if (kind == StreamFile::kNone) return NotFound();

            if (kind == StreamFile::kPlaylist || kind == StreamFile::kFixedPlaylist) {
                HttpReply p = Text(200, "", "application/vnd.apple.mpegurl");
                // Until the playlist lists a segment there is nothing to
                // play: players retry a 404, an empty 200 some give up on.
                if (!ReadPlaylist(folder, name, p.text) ||
                    (kind == StreamFile::kPlaylist && !setup.files.singleFile &&
                     NewestListedSegment(p.text, setup.urlStem) < 0)) {
                    // Without no-cache, a 404 from before the first segment could be stored and
                    // answer the player's retries.
                    HttpReply missing = NotFound();
                    missing.headers.emplace_back("Cache-Control", "no-cache");
                    return missing;
                }
                p.headers.emplace_back("Cache-Control", "no-cache");
                // The size is that of the text just read, so a playlist replaced meanwhile can't
                // upset the range.
                ApplyRange(req, p.text.size(), p);
                return p;
            }
            if (kind == StreamFile::kSegment) {
                // Only a segment that a playlist has listed is finished: the
                // one being written is not served.
                std::string list;
                // With 41 as the newest listed number, a request for 42 gets a 404, while 41 and
                // lower go on to the open, which fails for those already deleted. The cast can't
                // overflow, as segment numbers have at most 18 digits.
                if (!ReadPlaylist(folder, setup.files.playlist, list) ||
                    NewestListedSegment(list, setup.urlStem) < static_cast<int64_t>(number))
                    return NotFound();
            }
            HttpReply f;
            uint64_t size = 0;
            f.file = OpenInFolder(folder, name, size);
            if (f.file < 0) return NotFound();
            // A listed segment is finished and may be cached for the configured time; the single
            // file may still grow, so caches must ask again.
            f.headers = {{"Content-Type", "video/mp2t"},
                         {"Cache-Control", kind == StreamFile::kSegment
                                               ? "max-age=" + std::to_string(setup.segmentMaxAge) +
                                                     ", immutable"
                                               : std::string("no-cache")}};
            ApplyRange(req, size, f);
            return f;
        }();
        // Players on other pages may read the stream too.
        r.headers.emplace_back("Access-Control-Allow-Origin", "*");
        // Browsers hide these two headers from scripts of other origins unless they are named
        // here.
        r.headers.emplace_back("Access-Control-Expose-Headers", "Content-Length, Content-Range");
        return r;
    });
    return true;
}

// Resetting an empty pointer does nothing, so stopping twice, or destroying after a stop, is fine.
// The port keeps its last value.
void HlsHttpServer::Stop() { impl_.reset(); }

}  // namespace ts188cli
