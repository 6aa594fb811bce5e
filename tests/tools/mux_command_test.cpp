// The mux subcommand's exits and messages for bad arguments, bad input and
// failing output.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#endif

#include <cstdio>
#include <string>

#include "support/test_support.h"

namespace {

using ts188test::Bytes;
using ts188test::TempDir;

struct Outcome {
    int status = -1;
    std::string out, err;
};

Outcome Mux(const std::string& args, const TempDir& dir) {
    Outcome o;
    const std::string errFile = dir.File("stderr.txt");
    const std::string command =
#if defined(_WIN32)
        // cmd.exe runs it and strips the outermost pair of quotes.
        "\"\"" + std::string(TS188_CLI_PATH) + "\" mux " + args + " 2>\"" + errFile + "\"\"";
    std::FILE* p = _popen(command.c_str(), "rb");
#else
        std::string(TS188_CLI_PATH) + " mux " + args + " 2>'" + errFile + "'";
    std::FILE* p = popen(command.c_str(), "r");
#endif
    if (!p) return o;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0) o.out.append(buffer, n);
#if defined(_WIN32)
    o.status = _pclose(p);
#else
    const int raw = pclose(p);
    o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
    const Bytes err = ts188test::ReadFile(errFile);
    o.err.assign(err.begin(), err.end());
    return o;
}

std::string Clip(const char* name) { return std::string(TS188_TESTDATA_DIR) + "/" + name; }

void Write(const std::string& path, const Bytes& b) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    if (!b.empty()) {
        ASSERT_EQ(std::fwrite(b.data(), 1, b.size(), f), b.size());
    }
    std::fclose(f);
}

TEST(MuxCommand, RefusesBadArgumentsWithUsage) {
    TempDir dir;
    const std::string clips =
        " --video " + Clip("clip_h264.h264") + " --audio " + Clip("clip_aac.adts");
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {clips, "--record is required"},
        {"--record x.ts", "give --video, --audio or both"},
        {clips + " --record x.ts --codec vp9", "--codec must be one of h264|hevc|mpeg2"},
        {clips + " --record x.ts --fps 0", "--fps must lie between"},
        {clips + " --record x.ts --frobnicate", "unknown option --frobnicate"},
    };
    for (const auto& c : cases) {
        const Outcome o = Mux(c.args, dir);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("usage: ts188 mux"), std::string::npos) << o.err;
    }
}

TEST(MuxCommand, ReportsInputAndOutputFailures) {
    TempDir dir;
    const Bytes aac = ts188test::ReadFile(Clip("clip_aac.adts"));
    Write(dir.File("cut.adts"), Bytes(aac.begin(), aac.end() - 10));
    Write(dir.File("empty.h264"), {});
    // Over a megabyte of output, so that the recording's stdio buffer must
    // be written out while frames still come.
    Bytes big;
    const Bytes h264 = ts188test::ReadFile(Clip("clip_h264.h264"));
    for (int i = 0; i < 16; ++i) big.insert(big.end(), h264.begin(), h264.end());
    Write(dir.File("big.h264"), big);

    const std::string out = " --record " + dir.File("out.ts");
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {"--fast --audio " + dir.File("cut.adts") + out, "last frame cut off"},
        {"--fast --video " + dir.File("empty.h264") + out, "no frames"},
        {"--fast --video " + dir.File("missing.h264") + out, "cannot open"},
        {"--fast --video " + Clip("clip_aac.adts") + " --codec h264" + out,
         "expected a start code"},
        {"--fast --video " + Clip("clip_h264.h264") + " --record " + dir.File("no/such/dir.ts"),
         "cannot create the muxer"},
        {"--fast --video " + dir.File("big.h264") + " --record /dev/full", "failed"},
    };
    for (const auto& c : cases) {
        const Outcome o = Mux(c.args, dir);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
    }
}

TEST(MuxCommand, TruncatedAudioStillLeavesAFinishedRecording) {
    TempDir dir;
    const Bytes aac = ts188test::ReadFile(Clip("clip_aac.adts"));
    Write(dir.File("cut.adts"), Bytes(aac.begin(), aac.end() - 10));
    const Outcome o =
        Mux("--fast --summary --audio " + dir.File("cut.adts") + " --record " + dir.File("out.ts"),
            dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("0 video frames, 188 audio frames"), std::string::npos) << o.out;
    const Bytes ts = ts188test::ReadFile(dir.File("out.ts"));
    ASSERT_GE(ts.size(), 188u);
    EXPECT_EQ(ts.size() % 188, 0u);
    EXPECT_EQ(ts188test::Pid(&ts[ts.size() - 188]), 0x0195);  // the summary packet closes it
}

}  // namespace
