// ts188 mux --publish against a real origin: Debian's nginx, run by the test
// on a loopback port with the server block of docs/serving.md. hls.js in
// Chromium plays the stream from nginx; the origin is stopped for 5 s
// mid-run: the queue catches up, and the origin's playlist never lists a
// segment that the origin doesn't have.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "hls/live_hls.h"
#include "support/require_tool.h"
#include "support/test_support.h"

namespace {

using hlstest::Lines;

// Debian installs nginx in /usr/sbin, which is often not on an ordinary user's PATH, so that place
// is tried before the general lookup. An empty result makes the test skip.
std::string Nginx() {
    if (::access("/usr/sbin/nginx", X_OK) == 0) return "/usr/sbin/nginx";
    return ts188test::FindTool("nginx");
}

// Binds a socket to port 0, which lets the kernel choose an unused port, then asks getsockname
// which one it chose. The socket is closed before returning, because nginx has to bind the same
// port afterwards.
int FreePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length);
    ::close(fd);
    return ntohs(at.sin_port);
}

// The head of a GET's answer, names in lower case.
std::map<std::string, std::string> Head(int port, const std::string& path) {
    // The map stays empty when the connection fails or nothing comes back. Origin::Run relies on
    // that to tell a server that is not up yet from one that answers.
    std::map<std::string, std::string> h;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
        // HEAD keeps the body out of the answer, and Connection: close makes the server hang up
        // after it, so the recv loop ends when recv returns 0.
        const std::string req = "HEAD " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        (void)!::send(fd, req.data(), req.size(), 0);
        std::string all;
        char b[4096];
        for (ssize_t n; (n = ::recv(fd, b, sizeof b, 0)) > 0;) all.append(b, n);
        for (std::string l : Lines(all)) {
            if (!l.empty() && l.back() == '\r') l.pop_back();
            // In "HTTP/1.1 200 OK" the code starts at index 9, so substr(9, 3) gives "200". The
            // line has no colon and is then skipped as a header.
            if (l.rfind("HTTP/", 0) == 0) h["status"] = l.substr(9, 3);
            const size_t colon = l.find(':');
            if (colon == std::string::npos) continue;
            std::string name = l.substr(0, colon);
            for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            h[name] = l.substr(l.find_first_not_of(' ', colon + 1));
        }
    }
    ::close(fd);
    return h;
}

// nginx with the server block of docs/serving.md, its port and root put in.
class Origin {
  public:
    // Returns an empty string on success and otherwise the reason, which the test's ASSERT_EQ
    // against "" prints. It writes the configuration once; Run can then start nginx from it
    // repeatedly.
    std::string Start(const std::string& scratch) {
        const std::string doc = hlstest::ReadText(hlstest::SourceDir() + "/docs/serving.md");
        const size_t marker = doc.find("<!-- nginx-origin-config -->");
        // The opening fence with its newline is 9 characters long, so the block's text starts at
        // begin + 9. If the marker is missing, both searches run from npos, and the check below
        // catches that before the offsets are used.
        const size_t begin = doc.find("```nginx\n", marker), end = doc.find("```", begin + 9);
        if (marker == std::string::npos || begin == std::string::npos || end == std::string::npos)
            return "no nginx block in docs/serving.md";
        std::string block = doc.substr(begin + 9, end - begin - 9);
        port_ = FreePort();
        root_ = scratch + "/www";
        dir_ = scratch;
        ::mkdir(root_.c_str(), 0755);
        // The documented lines are replaced literally, first occurrence each. When the docs no
        // longer contain one of them, Start reports it instead of running nginx on the wrong port
        // or folder.
        for (const auto& [from, to] :
             {std::pair<std::string, std::string>{"listen 8080;", "listen 127.0.0.1:" + std::to_string(port_) + ";"},
              {"root /srv/hls;", "root " + root_ + ";"}}) {
            const size_t at = block.find(from);
            if (at == std::string::npos) return "no '" + from + "' in the nginx block";
            block.replace(at, from.size(), to);
        }
        // A root-started nginx would otherwise run its worker under an unprivileged account, which
        // may lack access to the scratch folder. With "daemon off" nginx stays in the foreground,
        // so the Child object holds the real server process and Stop can end it.
        std::string conf = std::string(::geteuid() == 0 ? "user root root;\n" : "") +
                           "worker_processes 1;\ndaemon off;\npid " + scratch + "/nginx.pid;\n"
                           "error_log " + scratch + "/nginx.err;\nevents { worker_connections 64; }\n"
                           "http {\naccess_log off;\n";
        // nginx creates these folders at startup, and their defaults usually lie in system
        // directories that an ordinary user can't write.
        for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
            conf += std::string(t) + "_temp_path " + scratch + "/" + t + ";\n";
        conf += block + "}\n";
        FILE* f = std::fopen((scratch + "/nginx.conf").c_str(), "w");
        std::fputs(conf.c_str(), f);
        std::fclose(f);
        return Run();
    }
    // Used for the first start and again after the outage. Port, configuration and root are
    // unchanged between the two, so the muxer's publish URL stays valid and files uploaded earlier
    // are still there.
    std::string Run() {
        if (!nginx_.Start({Nginx(), "-p", dir_, "-c", dir_ + "/nginx.conf", "-e", dir_ + "/nginx.err"},
                          dir_ + "/nginx.out", dir_ + "/nginx.out2"))
            return "cannot start nginx";
        // An error status counts as up too, since Head then still fills in "status".
        if (!hlstest::WaitUntil(5.0, [&] { return !Head(port_, "/").empty(); }))
            return "nginx does not answer: " + hlstest::ReadText(dir_ + "/nginx.err");
        return "";
    }
    void Stop() { nginx_.Stop(); }
    int port() const { return port_; }
    const std::string& root() const { return root_; }

  private:
    hlstest::Child nginx_;
    int port_ = 0;
    std::string root_, dir_;
};

TEST(PublishOrigin, NginxTakesTheStreamAndHlsJsPlaysItThroughAnOutage) {
    if (Nginx().empty()) GTEST_SKIP() << "needs nginx: apt-get install nginx";
    REQUIRE_BROWSER_HARNESS(chromium);
    ts188test::TempDir dir;
    Origin origin;
    ASSERT_EQ(origin.Start(dir.path()), "");
    const std::string url = "http://127.0.0.1:" + std::to_string(origin.port());
    hlstest::Child mux;
    // Passing the origin as --host makes the playlist's URIs point at nginx, and the same playlist
    // text is then right both locally and on the origin.
    ASSERT_TRUE(mux.Start({TS188_CLI_PATH, "mux", "--video", ts188test::Clip("clip_h264.h264"),
                           "--audio", ts188test::Clip("clip_aac.adts"), "--loop", "--duration",
                           "26", "--hls", dir.File("hls"), "--segment-ms", "1000", "--host",
                           "127.0.0.1:" + std::to_string(origin.port()), "--url-path", "/cam/live",
                           "--publish", url + "/cam/"},
                          dir.File("mux.out"), dir.File("mux.err")));
    const std::string remote = origin.root() + "/cam/";
    // Watched throughout: every segment the origin's playlist lists is there.
    std::atomic<bool> watching{true};
    std::atomic<int> looks{0};
    // A plain vector is enough: the watcher alone touches it until the join, and the test reads it
    // after that.
    std::vector<std::string> missing;
    std::thread watcher([&] {
        while (watching) {
            // The origin's files are read from disk, not over HTTP, so the watch goes on while
            // nginx is stopped.
            const hlstest::Playlist p = hlstest::ReadPlaylist(remote + "live.m3u8");
            for (const std::string& uri : p.uris) {
                const std::string file = remote + uri.substr(uri.rfind('/') + 1);
                if (!ts188test::FileExists(file)) missing.push_back(uri);
            }
            // A valid playlist adds 1, an absent or unreadable one adds 0, so looks counts the
            // checks that could have found something.
            looks += p.valid;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    ASSERT_TRUE(hlstest::WaitUntil(10.0, [&] {
        return hlstest::ReadPlaylist(remote + "live.m3u8").uris.size() >= 3;
    })) << hlstest::ReadText(dir.File("mux.err"));

    // The caching rules of the docs, as nginx answers them.
    auto list = Head(origin.port(), "/cam/live.m3u8");
    EXPECT_EQ(list["status"], "200");
    EXPECT_EQ(list["content-type"], "application/vnd.apple.mpegurl");
    EXPECT_EQ(list["cache-control"], "no-cache");
    EXPECT_EQ(list["access-control-allow-origin"], "*");
    const std::string first = hlstest::ReadPlaylist(remote + "live.m3u8").uris.at(0);
    // The URI starts with url, so cutting that many characters leaves the path to request, such as
    // /cam/live1.ts.
    auto segment = Head(origin.port(), first.substr(url.size()));
    EXPECT_EQ(segment["content-type"], "video/mp2t");
    EXPECT_EQ(segment["cache-control"], "max-age=3600, immutable");

    const std::string screenshot = hlstest::ArtifactDir() + "/publish_origin.png";
    const hlstest::CommandResult r =
        hlstest::Run({"node", hlstest::ScriptDir() + "/play_live.js", url + "/cam/live.m3u8",
                      chromium, screenshot, "4", "30"},
                     dir.path(), 45.0, hlstest::ScriptDir());
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    std::map<std::string, std::string> facts;
    // Each line is split at its first space, so "advance 4.2" gives facts["advance"] = "4.2". A
    // repeated key keeps its last value, and an absent one reads as "", which atof turns into 0.
    for (const std::string& line : Lines(r.out)) facts[line.substr(0, line.find(' '))] = line.substr(line.find(' ') + 1);
    EXPECT_EQ(facts["started"], "true") << r.out;
    EXPECT_GE(std::atof(facts["advance"].c_str()), 4.0) << r.out;

    // The origin away for 5 s while the muxer goes on.
    ASSERT_TRUE(mux.Running()) << hlstest::ReadText(dir.File("mux.err"));
    // The check above matters here: had the muxer already finished, stopping nginx would test
    // nothing.
    origin.Stop();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    // Run rather than Start, because Start would pick a new port while the muxer still publishes
    // to the old one.
    ASSERT_EQ(origin.Run(), "");
    EXPECT_EQ(mux.Wait(40.0), 0) << hlstest::ReadText(dir.File("mux.err"));
    // The watcher is stopped after the muxer has exited, so the catching up and the final playlist
    // are watched as well.
    watching = false;
    watcher.join();

    const std::string err = hlstest::ReadText(dir.File("mux.err"));
    // Shows that the outage really hit an upload; otherwise the checks below could pass without
    // any catching up.
    EXPECT_NE(err.find("cannot connect to the origin"), std::string::npos) << err;
    const hlstest::Playlist last = hlstest::ReadPlaylist(remote + "live.m3u8");
    EXPECT_NE(hlstest::ReadText(remote + "live.m3u8").find("#EXT-X-ENDLIST"), std::string::npos);
    const hlstest::Playlist local = hlstest::ReadPlaylist(dir.File("hls") + "/live.m3u8");
    EXPECT_EQ(last.uris, local.uris) << "the origin caught up";
    // The message is built on failure alone, when missing has at least one entry, so missing[0] is
    // valid there.
    EXPECT_TRUE(missing.empty()) << missing.size() << " listed before uploaded, e.g. " << missing[0];
    // Guards against a watcher that saw nothing: at 50 ms or more a look, over 100 valid looks
    // span at least 5 s.
    EXPECT_GT(looks.load(), 100);
    // Removed here, removed there: the origin holds about what the folder holds.
    const auto there = hlstest::SegmentsOnDisk(remote, "live");
    const auto here = hlstest::SegmentsOnDisk(dir.File("hls"), "live");
    // Stricter than the folder's playlist: a segment whose removal was lost during the outage
    // would still be on the origin and fail here.
    EXPECT_EQ(there, here);
    std::cout << "[ origin ] hls.js advanced " << facts["advance"] << " s from nginx; "
              << there.size() << " segments on the origin at the end\n";
}

}  // namespace
