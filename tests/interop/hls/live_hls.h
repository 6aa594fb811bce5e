// Helpers of the live HLS interop tests: child processes started and ended
// by their own id, the loopback server, a paced run of the muxer, and the
// HLS folder (playlist and segment files) as it stands on disk.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/require_tool.h"
#include "support/test_support.h"

namespace hlstest {

inline std::string SourceDir() { return std::string(TS188_TESTDATA_DIR) + "/.."; }
inline std::string ScriptDir() { return SourceDir() + "/tests/interop/hls"; }
using ts188test::Clip;

// Screenshots and logs that CI keeps: in the build folder, never the tree.
inline std::string ArtifactDir() {
    std::string cli = TS188_CLI_PATH;     // BUILD/tools/ts188
    cli = cli.substr(0, cli.rfind('/'));  // BUILD/tools
    const std::string dir = cli.substr(0, cli.rfind('/')) + "/interop-artifacts";
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

// The npm packages of the browser and playlist checks: installed with
// `npm ci` into tests/interop/hls/node_modules (git-ignored), or wherever
// TS188_HLS_NODE_MODULES points.
inline std::string NodeModules() {
    if (const char* env = std::getenv("TS188_HLS_NODE_MODULES"); env && *env) return env;
    return ScriptDir() + "/node_modules";
}

// Lets the node scripts find the packages there too (for the node processes
// that this test process starts).
inline void UseNodeModules() { ::setenv("NODE_PATH", NodeModules().c_str(), 1); }

// Why a test can't run without these npm packages; empty when all are there.
inline std::string MissingNodePackages(std::initializer_list<const char*> names) {
    return ts188test::MissingNodePackages(NodeModules(), names,
                                          "npm ci --prefix tests/interop/hls");
}

// Debian's Chromium on PATH, by either of its names; empty when absent.
inline std::string FindChromium() {
    const std::string chromium = ts188test::FindTool("chromium");
    return chromium.empty() ? ts188test::FindTool("chromium-browser") : chromium;
}

}  // namespace hlstest

// The browser harness (node, python3's test server, Chromium, playwright-core
// and hls.js): skips the test naming what is missing, else declares
// `chromium`, the browser's path, and lets node find the packages.
#define REQUIRE_BROWSER_HARNESS(chromium)                                                  \
    REQUIRE_TOOL("node", "nodejs");                                                        \
    REQUIRE_TOOL("python3", "python3");                                                    \
    const std::string chromium = hlstest::FindChromium();                                  \
    if (chromium.empty()) REQUIRE_TOOL("chromium", "chromium");                            \
    TS188_SKIP_UNLESS_EMPTY(hlstest::MissingNodePackages({"playwright-core", "hls.js"})); \
    hlstest::UseNodeModules()

namespace hlstest {

inline std::string ReadText(const std::string& path) {
    const ts188test::Bytes b = ts188test::ReadFile(path);
    return std::string(b.begin(), b.end());
}

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

template <class Ready>
bool WaitUntil(double seconds, Ready ready) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A program run in the background, with its output in files. It gets a
// process group of its own, so that a browser that it starts in turn ends
// with it when it has to be killed.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { Stop(); }

    bool Start(const std::vector<std::string>& argv, const std::string& outPath,
               const std::string& errPath, const std::string& workDir = "") {
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const pid_t pid = ::fork();
        if (pid < 0) return false;
        if (pid == 0) {
            ::setpgid(0, 0);
            const int in = ::open("/dev/null", O_RDONLY);
            const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (in < 0 || out < 0 || err < 0) ::_exit(126);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
            if (!workDir.empty() && ::chdir(workDir.c_str()) != 0) ::_exit(126);
            ::execvp(args[0], args.data());
            ::_exit(127);
        }
        ::setpgid(pid, pid);  // also here, so that it holds before the child runs
        pid_ = pid;
        status_ = -1;
        return true;
    }

    pid_t pid() const { return pid_; }
    bool Running() { return pid_ > 0 && !Reap(false); }

    // The exit status (128 + signal when killed), or -1 while it still runs
    // after `seconds`.
    int Wait(double seconds) {
        if (pid_ <= 0) return status_;
        WaitUntil(seconds, [this] { return Reap(false); });
        return pid_ > 0 ? -1 : status_;
    }

    // SIGTERM, a few seconds' grace, then SIGKILL, each to the child's own
    // process group.
    int Stop() {
        if (pid_ <= 0) return status_;
        ::kill(-pid_, SIGTERM);
        if (Wait(5.0) == -1 && pid_ > 0) {
            ::kill(-pid_, SIGKILL);
            Reap(true);
        }
        return status_;
    }

  private:
    bool Reap(bool block) {
        int raw = 0;
        const pid_t r = ::waitpid(pid_, &raw, block ? 0 : WNOHANG);
        if (r != pid_) return false;
        status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        pid_ = -1;
        return true;
    }

    pid_t pid_ = -1;
    int status_ = -1;
};

struct CommandResult {
    int status = -1;
    std::string out, err;
};

// Runs a command to its end (bounded by `seconds`, then killed).
inline CommandResult Run(const std::vector<std::string>& argv, const std::string& scratchDir,
                         double seconds, const std::string& workDir = "") {
    static int serial = 0;
    const std::string base = scratchDir + "/run" + std::to_string(++serial);
    CommandResult r;
    Child child;
    if (!child.Start(argv, base + ".out", base + ".err", workDir)) return r;
    r.status = child.Wait(seconds);
    if (r.status == -1) child.Stop();
    r.out = ReadText(base + ".out");
    r.err = ReadText(base + ".err");
    return r;
}

// The rolling playlist as it stands on disk.
struct Playlist {
    bool valid = false;
    int targetDuration = -1;
    long sequence = -1;
    std::vector<std::string> uris;
};

inline Playlist ReadPlaylist(const std::string& path) {
    Playlist p;
    const std::vector<std::string> lines = Lines(ReadText(path));
    if (lines.empty() || lines[0] != "#EXTM3U") return p;
    for (const std::string& l : lines) {
        if (l.rfind("#EXT-X-TARGETDURATION:", 0) == 0) p.targetDuration = std::atoi(l.c_str() + 22);
        if (l.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) p.sequence = std::atol(l.c_str() + 22);
        if (!l.empty() && l[0] != '#') p.uris.push_back(l);
    }
    p.valid = p.targetDuration > 0 && p.sequence > 0;
    return p;
}

// N of ".../<stem>N.ts", -1 for anything else.
inline long SegmentNumber(const std::string& name, const std::string& stem) {
    const size_t slash = name.rfind('/');
    const std::string file = slash == std::string::npos ? name : name.substr(slash + 1);
    if (file.size() <= stem.size() + 3 || file.compare(0, stem.size(), stem) != 0 ||
        file.compare(file.size() - 3, 3, ".ts") != 0)
        return -1;
    const std::string digits = file.substr(stem.size(), file.size() - stem.size() - 3);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atol(digits.c_str());
}

// Numbers of the segment files in `dir`, ascending.
inline std::vector<long> SegmentsOnDisk(const std::string& dir, const std::string& stem) {
    std::vector<long> out;
    if (DIR* d = ::opendir(dir.c_str())) {
        while (const dirent* e = ::readdir(d)) {
            const long n = SegmentNumber(e->d_name, stem);
            if (n >= 0) out.push_back(n);
        }
        ::closedir(d);
    }
    std::sort(out.begin(), out.end());
    return out;
}

// A paced run of the bundled H.264 + AAC clip, looped, with 1 s segments,
// while a loopback server offers the HLS folder; segment URLs name that
// server, so that players fetch everything from it.
class LiveRun {
  public:
    static constexpr const char* kStem = "live";  // no --record: segments live<N>.ts

    std::string dir() const { return scratch_.path(); }
    std::string hlsDir() const { return scratch_.File("hls"); }
    std::string playlistPath() const { return hlsDir() + "/live.m3u8"; }
    std::string recordPath() const { return scratch_.File("record.ts"); }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    std::string segmentUrl(long n) const { return Url("/live" + std::to_string(n) + ".ts"); }
    int port() const { return port_; }
    Child& muxer() { return muxer_; }

    // Starts the server, then the muxer for `seconds` of media (the bundled
    // clip, or the H.264 elementary stream `video`).
    bool Start(double seconds, bool withRecord, std::string* error, const std::string& video = "") {
        ::mkdir(hlsDir().c_str(), 0755);
        if (!server_.Start({"python3", ScriptDir() + "/serve.py", hlsDir()}, dir() + "/server.out",
                           dir() + "/server.err")) {
            *error = "cannot start the HTTP server";
            return false;
        }
        if (!WaitUntil(10.0, [this] { return !Lines(ReadText(dir() + "/server.out")).empty(); })) {
            *error = "the HTTP server printed no port: " + ReadText(dir() + "/server.err");
            return false;
        }
        port_ = std::atoi(Lines(ReadText(dir() + "/server.out"))[0].c_str());
        char duration[32];
        std::snprintf(duration, sizeof duration, "%g", seconds);
        std::vector<std::string> argv = {TS188_CLI_PATH,
                                         "mux",
                                         "--video",
                                         video.empty() ? Clip("clip_h264.h264") : video,
                                         "--audio",
                                         Clip("clip_aac.adts"),
                                         "--loop",
                                         "--duration",
                                         duration,
                                         "--hls",
                                         hlsDir(),
                                         "--host",
                                         "127.0.0.1:" + std::to_string(port_),
                                         "--segment-ms",
                                         "1000"};
        if (withRecord) {
            argv.push_back("--record");
            argv.push_back(recordPath());
        }
        if (!muxer_.Start(argv, dir() + "/mux.out", dir() + "/mux.err")) {
            *error = "cannot start ts188 mux";
            return false;
        }
        return true;
    }

    // Waits for the playlist on disk to list two segments or more.
    bool WaitForPlaylist(double seconds) {
        return WaitUntil(seconds, [this] {
            const Playlist p = ReadPlaylist(playlistPath());
            return p.valid && p.uris.size() >= 2;
        });
    }

    std::string muxerLog() const {
        return ReadText(dir() + "/mux.out") + ReadText(dir() + "/mux.err");
    }
    std::string serverLog() const { return ReadText(dir() + "/server.err"); }

  private:
    ts188test::TempDir scratch_;
    Child server_;  // declared before the muxer: ended after it
    Child muxer_;
    int port_ = 0;
};

}  // namespace hlstest
