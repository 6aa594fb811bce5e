// ts188 mux --serve [HOST:]PORT: the address it takes, the host that the
// playlist's URLs then name, and how the command refuses what it can't do.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#if !defined(_WIN32)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "support/test_support.h"
#include "tools/serve/serve_address.h"
#include "tools/serve/serve_http.h"

namespace {

using ts188cli::ParseServeAddress;
using ts188cli::ServeAddress;
using ts188cli::UrlHostFor;

TEST(ServeOption, ParsesHostAndPort) {
    // A port alone means the loopback address. Port 0 is accepted here, and brackets are taken off
    // an IPv6 host. An address such as "::1:8080" is refused, as its last colon could belong to
    // the address or to the port.
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
        const char* error;  // part of the message
    } cases[] = {
        {"8080", true, "127.0.0.1", 8080, ""},
        {"0", true, "127.0.0.1", 0, ""},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, ""},
        {"localhost:65535", true, "localhost", 65535, ""},
        {"[::1]:8080", true, "::1", 8080, ""},
        {"[::]:0", true, "::", 0, ""},
        {"", false, "", 0, "port from 0"},
        {"65536", false, "", 0, "port from 0"},
        {"80a", false, "", 0, "port from 0"},
        {"host:", false, "", 0, "port from 0"},
        {":8080", false, "", 0, "[HOST:]PORT"},
        {"::1:8080", false, "", 0, "IPv6 address in brackets"},
        {"[::1]8080", false, "", 0, "[IPv6]:PORT"},
        {"a b:80", false, "", 0, "[HOST:]PORT"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ServeAddress a;
        std::string error;
        // Stops the test at a wrong verdict, before the fields of a refused address are compared.
        ASSERT_EQ(ParseServeAddress(c.text, a, error), c.ok) << error;
        if (c.ok) {
            EXPECT_EQ(a.host, c.host);
            EXPECT_EQ(a.port, c.port);
        } else {
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
        }
    }
}

TEST(ServeOption, UrlsNameTheServer) {
    // The port is always written out, even 80, and an IPv6 host gets back the brackets that
    // parsing took off.
    EXPECT_EQ(UrlHostFor("127.0.0.1", 8080), "127.0.0.1:8080");
    EXPECT_EQ(UrlHostFor("localhost", 80), "localhost:80");
    EXPECT_EQ(UrlHostFor("::1", 8080), "[::1]:8080");
    // Listening everywhere: an address of this machine that others reach.
    for (const char* wildcard : {"0.0.0.0", "::"}) {
        const std::string host = UrlHostFor(wildcard, 9000);
        SCOPED_TRACE(host);
        // ":9000" has five characters, hence the 5.
        EXPECT_EQ(host.substr(host.size() - 5), ":9000");
        unsigned a = 0, b = 0, c = 0, d = 0;
        char rest = 0;
        // The result 5 means four numbers and one character after them. That character must be the
        // colon before the port, so a host name or an IPv6 address fails here, also for the "::"
        // wildcard.
        EXPECT_EQ(std::sscanf(host.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &rest), 5);
        EXPECT_EQ(rest, ':');
        EXPECT_NE(a, 0u) << "an IPv4 address of this machine, not the wildcard";
    }
}

// Runs the command with both clips as input. args is appended as it stands, so options in it need
// their own spaces and quotes.
ts188test::CommandResult Mux(const std::string& args, const ts188test::TempDir& dir) {
    return ts188test::RunCommand("\"" + std::string(TS188_CLI_PATH) + "\" mux --video " +
                                     ts188test::Clip("clip_h264.h264") + " --audio " +
                                     ts188test::Clip("clip_aac.adts") + " " + args,
                                 dir.File("stderr.txt"));
}

TEST(ServeOption, CommandRefusesWhatItCannotServe) {
    ts188test::TempDir dir;
    const std::string hls = " --hls " + dir.File("hls");
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // Status 2 stands for options that are refused, 1 for a server that can't start. The last part
    // of --url-path has to match the playlist's name: "live" by itself, "cam" when the recording
    // is cam.ts.
    std::vector<Case> cases = {
        {"--record " + dir.File("a.ts") + " --serve 0", 2, "--serve needs --hls"},
        {hls + " --serve 70000", 2, "--serve wants a port from 0"},
        {hls + " --url-path /cam/other --serve 0", 2, "--url-path to end in /live"},
        {hls + " --record " + dir.File("cam.ts") + " --url-path /x/live --serve 0", 2,
         "--url-path to end in /cam"},
    };
    // The rows above expect their own messages in either build, so those checks have to come
    // before the one for an HTTP server.
    if (!ts188cli::HlsHttpServer::Available()) {
        cases.push_back({hls + " --serve 0", 2, "built without an HTTP server"});
    }
#if !defined(_WIN32)
    // A port that is taken already.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    // The same loopback address that --serve takes for a port alone, so the two collide.
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof at;
    // The port in at is still 0, which lets the system pick a free one; a fixed number might be in
    // use on the machine running the test.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    // Reads back the port that was picked. It is in network byte order, hence ntohs on the next
    // line.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &length), 0);
    const std::string port = std::to_string(ntohs(at.sin_port));
    // Without an HTTP server the command would stop with the other message and status 2. The
    // socket stays open until the loop is over, or the port would be free again.
    if (ts188cli::HlsHttpServer::Available()) {
        cases.push_back({hls + " --serve " + port, 1, "cannot listen on 127.0.0.1:" + port});
    }
#endif
    for (const Case& c : cases) {
        const auto o = Mux(c.args, dir);
        EXPECT_EQ(o.status, c.status) << c.args << "\n" << o.err;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        // The two recordings named in the table; neither may exist after any of the rows.
        for (const char* output : {"a.ts", "cam.ts"})
            EXPECT_FALSE(ts188test::FileExists(dir.File(output))) << "refused before any output";
    }
#if !defined(_WIN32)
    ::close(fd);
#endif
}

}  // namespace
