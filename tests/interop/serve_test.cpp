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

#include <algorithm>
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
            return p.valid && p.uris.size() == 2;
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
    ASSERT_EQ(uris.size(), 2u) << list.body;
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
    ASSERT_EQ(uris.size(), 2u) << list.body;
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

}  // namespace
