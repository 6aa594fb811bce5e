// ts188 mux --hls DIR --serve: the command's own HTTP server, end to end. A
// paced, looped run of the bundled clips with 1 s segments serves its folder
// on a free loopback port; a small HTTP client checks what it answers,
// ffmpeg reads the playlist from it while it runs, and hls.js in Chromium
// plays its watch page.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <cctype>
#include <cstdio>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "hls/live_hls.h"
#include "support/require_tool.h"
#include "support/test_support.h"

namespace {

using hlstest::Child;
using hlstest::CommandResult;
using hlstest::Lines;

struct HttpAnswer {
    int status = -1;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    std::string header(const std::string& name) const {
        const auto it = headers.find(name);
        return it == headers.end() ? "" : it->second;
    }
};

// One request over a fresh connection to 127.0.0.1:port, read to the end.
HttpAnswer Http(int port, const std::string& method, const std::string& path,
                const std::vector<std::string>& extraHeaders = {}) {
    HttpAnswer a;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return a;
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        return a;
    }
    std::string request = method + " " + path +
                          " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\n";
    for (const std::string& h : extraHeaders) request += h + "\r\n";
    request += "\r\n";
    if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) {
        ::close(fd);
        return a;
    }
    std::string all;
    char buffer[65536];
    for (ssize_t n; (n = ::recv(fd, buffer, sizeof buffer, 0)) > 0;) all.append(buffer, n);
    ::close(fd);
    const size_t end = all.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    std::istringstream head(all.substr(0, end));
    std::string line;
    std::getline(head, line);
    std::sscanf(line.c_str(), "HTTP/1.%*d %d", &a.status);
    while (std::getline(head, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        a.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    a.body = all.substr(end + 4);
    return a;
}

// The hls.js copy that the build put next to the command, if any.
std::string BuiltHlsJs() {
    const std::string cli = TS188_CLI_PATH;
    return cli.substr(0, cli.rfind('/') + 1) + "hls.min.js";
}

// `ts188 mux --serve 127.0.0.1:0` on the looped clips; the port comes from
// the line that the command prints.
class ServedRun {
  public:
    std::string dir() const { return scratch_.path(); }
    std::string hlsDir() const { return scratch_.File("hls"); }
    int port() const { return port_; }
    Child& muxer() { return muxer_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string log() const {
        return hlstest::ReadText(dir() + "/mux.out") + hlstest::ReadText(dir() + "/mux.err");
    }

    // Empty when the server is up; else why not, or "skip: ..." when the
    // command was built without its server.
    std::string Start(double seconds, const std::vector<std::string>& extra = {}) {
        char duration[32];
        std::snprintf(duration, sizeof duration, "%g", seconds);
        std::vector<std::string> argv = {TS188_CLI_PATH, "mux",
                                         "--video",      ts188test::Clip("clip_h264.h264"),
                                         "--audio",      ts188test::Clip("clip_aac.adts"),
                                         "--loop",       "--duration",
                                         duration,       "--hls",
                                         hlsDir(),       "--segment-ms",
                                         "1000",         "--serve",
                                         "127.0.0.1:0"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        if (!muxer_.Start(argv, dir() + "/mux.out", dir() + "/mux.err"))
            return "cannot start ts188 mux";
        const std::string marker = "watch at http://127.0.0.1:";
        hlstest::WaitUntil(
            10.0, [&] { return log().find(marker) != std::string::npos || !muxer_.Running(); });
        const std::string text = log();
        if (text.find("built without an HTTP server") != std::string::npos)
            return "skip: needs the HTTP server of ts188 mux --serve: apt-get install "
                   "libcpp-httplib-dev and build again";
        const size_t at = text.find(marker);
        if (at == std::string::npos) return "no serving line: " + text;
        port_ = std::atoi(text.c_str() + at + marker.size());
        return port_ > 0 ? "" : "no port in: " + text;
    }

    bool WaitForPlaylist(double seconds) {
        return hlstest::WaitUntil(seconds, [this] {
            const hlstest::Playlist p = hlstest::ReadPlaylist(hlsDir() + "/live.m3u8");
            return p.valid && p.uris.size() >= 2;
        });
    }

  private:
    ts188test::TempDir scratch_;
    Child muxer_;
    int port_ = 0;
};

#define START_SERVED_RUN(run, ...)                                              \
    do {                                                                        \
        const std::string problem = (run).Start(__VA_ARGS__);                   \
        if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6); \
        ASSERT_EQ(problem, "");                                                 \
        ASSERT_TRUE((run).WaitForPlaylist(10.0)) << (run).log();                \
    } while (0)

// What the server answers while the muxer writes: the playlist uncached and
// naming this server, segments as MPEG-TS with byte ranges, the watch page
// with hls.js, CORS on all of it; then ffmpeg reads the playlist over HTTP
// to the end of the run.
TEST(ServeHls, AnswersPlaylistSegmentsRangesAndPageThenFfmpegReadsIt) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    ServedRun run;
    START_SERVED_RUN(run, 12.0);
    const std::string origin = run.Url("");

    const HttpAnswer list = Http(run.port(), "GET", "/live.m3u8");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(list.header("content-type"), "application/vnd.apple.mpegurl");
    EXPECT_EQ(list.header("cache-control"), "no-cache");
    EXPECT_EQ(list.header("access-control-allow-origin"), "*");
    std::vector<std::string> uris;
    for (const std::string& l : Lines(list.body))
        if (!l.empty() && l[0] != '#') uris.push_back(l);
    ASSERT_GE(uris.size(), 2u) << list.body;
    for (const std::string& uri : uris)
        EXPECT_EQ(uri.rfind(origin + "/live", 0), 0u) << "--host defaults to the server: " << uri;

    // A listed segment, whole and in part.
    const std::string segment = uris[0].substr(origin.size());
    const HttpAnswer whole = Http(run.port(), "GET", segment);
    ASSERT_EQ(whole.status, 200) << segment;
    EXPECT_EQ(whole.header("content-type"), "video/mp2t");
    EXPECT_EQ(whole.header("access-control-allow-origin"), "*");
    EXPECT_EQ(whole.header("cache-control"), "max-age=3600, immutable")
        << "a listed segment never changes";
    ASSERT_GE(whole.body.size(), 3 * 188u);
    EXPECT_EQ(whole.body.size() % 188, 0u);
    EXPECT_EQ(whole.body[0], 0x47);
    const HttpAnswer part = Http(run.port(), "GET", segment, {"Range: bytes=188-563"});
    EXPECT_EQ(part.status, 206);
    EXPECT_EQ(part.header("content-range"), "bytes 188-563/" + std::to_string(whole.body.size()));
    EXPECT_EQ(part.body, whole.body.substr(188, 376));
    const HttpAnswer tail = Http(run.port(), "GET", segment, {"Range: bytes=-188"});
    EXPECT_EQ(tail.status, 206);
    EXPECT_EQ(tail.body, whole.body.substr(whole.body.size() - 188));
    const HttpAnswer beyond = Http(run.port(), "GET", segment, {"Range: bytes=99999999-"});
    EXPECT_EQ(beyond.status, 416);
    EXPECT_EQ(beyond.header("content-range"), "bytes */" + std::to_string(whole.body.size()));
    // HEAD says what GET says, the caching rules included.
    const HttpAnswer headList = Http(run.port(), "HEAD", "/live.m3u8");
    EXPECT_EQ(headList.status, 200);
    EXPECT_EQ(headList.header("cache-control"), "no-cache");
    EXPECT_EQ(headList.body, "");
    const HttpAnswer headSegment = Http(run.port(), "HEAD", segment);
    EXPECT_EQ(headSegment.header("cache-control"), "max-age=3600, immutable");
    EXPECT_EQ(headSegment.header("content-length"), std::to_string(whole.body.size()));

    // A browser's preflight before a ranged request from another page.
    const HttpAnswer preflight =
        Http(run.port(), "OPTIONS", segment,
             {"Origin: http://example.test", "Access-Control-Request-Method: GET",
              "Access-Control-Request-Headers: range"});
    EXPECT_LT(preflight.status, 300);
    EXPECT_EQ(preflight.header("access-control-allow-origin"), "*");
    EXPECT_NE(preflight.header("access-control-allow-headers").find("Range"), std::string::npos);

    // The watch page, and hls.js from the same server when the build has it.
    const HttpAnswer page = Http(run.port(), "GET", "/");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("content-type").rfind("text/html", 0), 0u);
    EXPECT_NE(page.body.find("\"/live.m3u8\""), std::string::npos) << page.body;
    const bool haveHlsJs = ts188test::FileExists(BuiltHlsJs());
    const HttpAnswer hlsJs = Http(run.port(), "GET", "/hls.min.js");
    if (haveHlsJs) {
        EXPECT_NE(page.body.find("<script src=\"/hls.min.js\">"), std::string::npos);
        EXPECT_EQ(hlsJs.status, 200);
        EXPECT_EQ(hlsJs.header("content-type"), "text/javascript");
        const ts188test::Bytes copy = ts188test::ReadFile(BuiltHlsJs());
        EXPECT_EQ(hlsJs.body, std::string(copy.begin(), copy.end()));
    } else {
        EXPECT_NE(page.body.find("npm ci --prefix tests/interop/hls"), std::string::npos);
        EXPECT_EQ(hlsJs.status, 404);
    }

    // Nothing outside the folder, nothing that isn't there.
    EXPECT_EQ(Http(run.port(), "GET", "/live999.ts").status, 404);
    const HttpAnswer escape = Http(run.port(), "GET", "/../../../../etc/passwd");
    EXPECT_TRUE(escape.status == 400 || escape.status == 404) << escape.status;

    // ffmpeg reads 5 s of the live playlist while the command runs (the
    // server ends with the command).
    const CommandResult ff =
        hlstest::Run({"ffmpeg", "-nostdin", "-v", "error", "-i", run.Url("/live.m3u8"), "-map", "0",
                      "-c", "copy", "-t", "5", "-f", "framecrc", "-"},
                     run.dir(), 30.0);
    EXPECT_TRUE(run.muxer().Running()) << "the run ended before ffmpeg did";
    EXPECT_EQ(run.muxer().Wait(20.0), 0) << run.log();
    EXPECT_EQ(ff.status, 0) << ff.err;
    EXPECT_EQ(ff.err, "") << "ffmpeg complained while reading from --serve";
    int frames[2] = {0, 0};
    for (const std::string& line : Lines(ff.out)) {
        int stream = -1;
        if (!line.empty() && line[0] != '#' && std::sscanf(line.c_str(), "%d,", &stream) == 1 &&
            stream >= 0 && stream < 2)
            ++frames[stream];
    }
    EXPECT_GE(frames[0], 120) << ff.out.substr(0, 2000);  // 25 a second
    EXPECT_GE(frames[1], 220);                            // 46.9 a second
    std::cout << "[ served ] ffmpeg read " << frames[0] << " video and " << frames[1]
              << " audio packets over HTTP from port " << run.port() << "\n";
}

// With --url-path the folder appears where the segments' URLs put it, and
// the page plays the playlist from there.
TEST(ServeHls, ServesTheFolderAtTheSegmentsUrlPath) {
    ServedRun run;
    START_SERVED_RUN(run, 6.0, {"--url-path", "/cam/live"});
    const HttpAnswer list = Http(run.port(), "GET", "/cam/live.m3u8");
    ASSERT_EQ(list.status, 200);
    std::vector<std::string> uris;
    for (const std::string& l : Lines(list.body))
        if (!l.empty() && l[0] != '#') uris.push_back(l);
    ASSERT_GE(uris.size(), 2u) << list.body;
    EXPECT_EQ(uris[0].rfind(run.Url("/cam/live"), 0), 0u) << uris[0];
    const HttpAnswer segment = Http(run.port(), "GET", uris[0].substr(run.Url("").size()));
    EXPECT_EQ(segment.status, 200) << uris[0];
    EXPECT_EQ(segment.header("content-type"), "video/mp2t");
    EXPECT_EQ(Http(run.port(), "GET", "/live.m3u8").status, 404) << "only under /cam";
    const HttpAnswer page = Http(run.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("\"/cam/live.m3u8\""), std::string::npos) << page.body;
    EXPECT_EQ(run.muxer().Wait(20.0), 0) << run.log();
}

// The watch page itself, in Chromium: hls.js from the same server plays the
// live playlist; the picture moves and the screenshot shows it.
TEST(ServeHls, ChromiumPlaysTheWatchPage) {
    REQUIRE_BROWSER_HARNESS(chromium);

    ServedRun run;
    START_SERVED_RUN(run, 60.0);  // ended once playback is seen
    ASSERT_TRUE(ts188test::FileExists(BuiltHlsJs()))
        << "the build copies hls.js from the npm package next to the command";
    const std::string screenshot = hlstest::ArtifactDir() + "/serve_watch_page.png";
    std::remove(screenshot.c_str());
    const CommandResult r = hlstest::Run({"node", hlstest::ScriptDir() + "/play_live.js",
                                          run.Url("/"), chromium, screenshot, "4", "30", "page"},
                                         run.dir(), 60.0, hlstest::ScriptDir());
    EXPECT_TRUE(run.muxer().Running()) << "the muxer ended before playback was seen";
    EXPECT_EQ(run.muxer().Stop(), 130) << run.log();
    ASSERT_EQ(r.status, 0) << r.err << r.out;

    std::map<std::string, std::string> facts;
    std::vector<std::string> frames, fatal;
    for (const std::string& line : Lines(r.out)) {
        const size_t space = line.find(' ');
        const std::string key = line.substr(0, space), value = line.substr(space + 1);
        if (key == "frame") frames.push_back(value);
        if (key == "error" && value.rfind("true", 0) == 0) fatal.push_back(value);
        facts[key] = value;
    }
    EXPECT_EQ(facts["hlsSupported"], "true") << "the page did not start hls.js\n" << r.out;
    EXPECT_EQ(facts["started"], "true") << r.out;
    EXPECT_GE(std::atof(facts["advance"].c_str()), 4.0) << r.out;
    EXPECT_TRUE(fatal.empty()) << r.out;
    // frame <label> <mean luma> <deviation> <hash>: far from flat, and moving.
    ASSERT_EQ(frames.size(), 2u) << r.out;
    std::string hashes[2];
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(frames[i]);
        std::string label;
        double mean = 0, deviation = 0;
        in >> label >> mean >> deviation >> hashes[i];
        EXPECT_GT(deviation, 20.0) << frames[i];
    }
    EXPECT_NE(hashes[0], hashes[1]) << "the picture does not move";

    // The screenshot is the page with the picture in it, not a blank.
    const CommandResult stats = hlstest::Run(
        {"python3", hlstest::ScriptDir() + "/../png_stats.py", screenshot}, run.dir(), 30.0);
    ASSERT_EQ(stats.status, 0) << stats.err;
    std::map<std::string, std::string> png;
    for (const std::string& line : Lines(stats.out))
        png[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    const long pixels = std::atol(png["width"].c_str()) * std::atol(png["height"].c_str());
    EXPECT_GT(pixels, 100000) << stats.out;
    EXPECT_GT(std::atol(png["foreground"].c_str()), pixels / 5) << stats.out;
    EXPECT_GT(std::atoi(png["colours"].c_str()), 100) << stats.out;
    std::cout << "[ watch page ] advanced " << facts["advance"] << " s, screenshot " << screenshot
              << "\n";
}

// The folder may hold anything besides the stream: none of it is served,
// whatever the path's spelling, and no symlink leads out of it; a segment
// is served only once the playlist lists it.
TEST(ServeHls, ServesOnlyTheStreamsOwnFiles) {
    ServedRun run;
    const std::string hls = run.hlsDir();
    ASSERT_EQ(::mkdir(hls.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((hls + "/sub").c_str(), 0755), 0);
    const ts188test::Bytes secret{'s', 'e', 'c', 'r', 'e', 't'};
    for (const char* name : {"/.secret", "/notes.txt", "/sub/live1.ts", "/index.html", "/live.ts"})
        ts188test::WriteFile(hls + name, secret);
    ts188test::WriteFile(run.dir() + "/outside.txt", secret);
    ASSERT_EQ(::symlink((run.dir() + "/outside.txt").c_str(), (hls + "/live0.ts").c_str()), 0);
    ASSERT_EQ(::symlink(run.dir().c_str(), (hls + "/up").c_str()), 0);
    START_SERVED_RUN(run, 6.0, {"--linger", "0"});
    for (const char* path :
         {"/.secret", "/%2esecret", "/notes.txt", "/index.html", "/live.ts", "/sub/live1.ts",
          "/sub%2flive1.ts", "/live0.ts", "/up/outside.txt", "/../outside.txt",
          "/%2e%2e/outside.txt", "/%2e%2e%2foutside.txt", "/hls/live.m3u8", "/live1.ts/..",
          "//live.m3u8", "/live.m3u8%00", "/live1.ts%00.m3u8"}) {
        const HttpAnswer a = Http(run.port(), "GET", path);
        EXPECT_TRUE(a.status == 404 || a.status == 400) << path << ": " << a.status;
        EXPECT_EQ(a.body.find("secret"), std::string::npos) << path;
    }
    // The segment being written is on disk but not listed yet: not served.
    // (Should the muxer list it in between, the playlist then says so.)
    int unlisted = 0;
    for (int i = 0; i < 10; ++i) {
        const HttpAnswer list = Http(run.port(), "GET", "/live.m3u8");
        long newest = -1;
        for (const std::string& l : Lines(list.body))
            if (!l.empty() && l[0] != '#') newest = std::max(newest, hlstest::SegmentNumber(l, "live"));
        ASSERT_GE(newest, 0) << list.body;
        const std::string next = "/live" + std::to_string(newest + 1) + ".ts";
        const HttpAnswer a = Http(run.port(), "GET", next);
        if (a.status == 200) {
            EXPECT_NE(Http(run.port(), "GET", "/live.m3u8").body.find(next), std::string::npos)
                << next << " was served before the playlist listed it";
        } else if (ts188test::FileExists(run.hlsDir() + next)) {
            EXPECT_EQ(a.status, 404);
            ++unlisted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    EXPECT_GT(unlisted, 0) << "never caught a segment being written";
    EXPECT_EQ(run.muxer().Wait(20.0), 0) << run.log();
}

// From the first moment the playlist URL answers 404 (players retry) until
// the playlist lists a segment, never an empty 200. After the muxer's end
// the final playlist, with its end tag, and its segments are served for the
// --linger time, and then the command ends.
TEST(ServeHls, PlaylistIsMissingUntilItListsThenServedAfterTheEnd) {
    ServedRun run;
    const std::string problem = run.Start(4.0, {"--linger", "2"});
    if (problem.rfind("skip: ", 0) == 0) GTEST_SKIP() << problem.substr(6);
    ASSERT_EQ(problem, "");
    int missing = 0;
    HttpAnswer first;
    for (int i = 0; i < 500; ++i) {
        first = Http(run.port(), "GET", "/live.m3u8");
        if (first.status != 404) break;
        ++missing;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(first.status, 200);
    EXPECT_GT(missing, 0) << "the first look came after the first segment";
    EXPECT_NE(first.body.find("/live1.ts"), std::string::npos) << first.body;

    const std::string endLine = "serving the final playlist for 2 s more";
    ASSERT_TRUE(hlstest::WaitUntil(15.0, [&] { return run.log().find(endLine) != std::string::npos; }))
        << run.log();
    const auto ended = std::chrono::steady_clock::now();
    const HttpAnswer last = Http(run.port(), "GET", "/live.m3u8");
    ASSERT_EQ(last.status, 200);
    EXPECT_NE(last.body.find("#EXT-X-ENDLIST"), std::string::npos) << last.body;
    for (const std::string& l : Lines(last.body)) {
        if (l.empty() || l[0] == '#') continue;
        EXPECT_EQ(Http(run.port(), "GET", l.substr(run.Url("").size())).status, 200) << l;
    }
    EXPECT_EQ(run.muxer().Wait(5.0), 0) << run.log();
    const double lingered =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    EXPECT_GT(lingered, 1.5);
    EXPECT_LT(lingered, 3.5);
}

long StatusKb(pid_t pid, const char* field) {
    std::istringstream in(hlstest::ReadText("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
    return -1;
}

// A socket to the server that sends `bytes` (maybe none) and then waits.
int OpenIdle(int port, const std::string& bytes) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), 0);
        return fd;
    }
    if (fd >= 0) ::close(fd);
    return -1;
}

// What once took the process to gigabytes or held every thread: 2,600
// ranges per request from 8 clients at once, 1,000 requests a second, 200
// connections that send nothing or half a head. The server's peak memory
// stays within a few MB, a normal request is answered at once meanwhile,
// and the command ends on time.
TEST(ServeHls, StaysBoundedUnderRangeBombsFloodsAndIdleClients) {
    ServedRun run;
    START_SERVED_RUN(run, 12.0, {"--linger", "1"});
    const pid_t pid = run.muxer().pid();
    std::string segment;
    for (const std::string& l : Lines(Http(run.port(), "GET", "/live.m3u8").body))
        if (!l.empty() && l[0] != '#' && segment.empty()) segment = l.substr(run.Url("").size());
    ASSERT_FALSE(segment.empty());
    const size_t size = Http(run.port(), "GET", segment).body.size();
    const long before = StatusKb(pid, "VmHWM:");
    ASSERT_GT(before, 0);

    // 2,600 ranges make a head beyond the server's 8 kB: refused unread.
    // 700 fit in it: a list of ranges gets the whole file.
    const auto ranges = [](int n) {
        std::string h = "Range: bytes=0-0";
        for (int i = 1; i < n; ++i) h += "," + std::to_string(i) + "-" + std::to_string(i);
        return h;
    };
    const std::string bombs[2] = {ranges(2600), ranges(700)};
    std::atomic<int> refused{0}, whole{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 4; ++i) {
                const HttpAnswer a = Http(run.port(), "GET", segment, {bombs[i % 2]});
                if (i % 2 == 0 && a.status == 431) ++refused;
                if (i % 2 == 1 && a.status == 200 && a.body.size() == size) ++whole;
            }
        });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(refused.load(), 16);
    EXPECT_EQ(whole.load(), 16) << "a list of ranges gets the whole file";

    clients.clear();
    std::atomic<int> ok{0};
    const auto floodStart = std::chrono::steady_clock::now();
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            for (int i = 0; i < 250; ++i) ok += Http(run.port(), "GET", "/live.m3u8").status == 200;
        });
    }
    for (auto& t : clients) t.join();
    const double floodSeconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - floodStart).count();
    EXPECT_EQ(ok.load(), 1000);
    const long after = StatusKb(pid, "VmHWM:");
    EXPECT_LT(after - before, 6 * 1024) << "peak kB before " << before << ", after " << after;

    std::vector<int> idle;
    for (int i = 0; i < 200; ++i) {
        const int fd = OpenIdle(run.port(), i % 2 ? "GET /live.m3u8 HTTP/1.1\r\nHost: x\r\n" : "");
        if (fd >= 0) idle.push_back(fd);
    }
    EXPECT_EQ(idle.size(), 200u);
    const auto asked = std::chrono::steady_clock::now();
    const HttpAnswer normal = Http(run.port(), "GET", "/live.m3u8");
    const double answered =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
    EXPECT_EQ(normal.status, 200);
    EXPECT_LT(answered, 1.0) << "behind 200 idle connections";

    ASSERT_TRUE(hlstest::WaitUntil(20.0, [&] {
        return run.log().find("serving the final playlist") != std::string::npos;
    })) << run.log();
    const auto ended = std::chrono::steady_clock::now();
    EXPECT_EQ(run.muxer().Wait(10.0), 0) << run.log();
    const double closing = std::chrono::duration<double>(std::chrono::steady_clock::now() - ended).count();
    EXPECT_LT(closing, 2.5) << "the server held the command past its linger time";
    for (int fd : idle) ::close(fd);
    std::cout << "[ bounded ] peak " << before << " kB -> " << after << " kB; 1000 requests in "
              << floodSeconds << " s; answered in " << answered << " s behind 200 idle; ended "
              << closing << " s after the muxer\n";
}

}  // namespace
