// ts188 mux as a live encoder's host, from outside the process: frames
// arriving on a pipe reach the recording as they come, and a failing HLS
// folder does not stop the recording.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "hls/live_hls.h"
#include "support/test_support.h"

namespace {

using Clock = std::chrono::steady_clock;

// Video PES packets (stream_id 0xE0) that begin in the whole packets of a
// recording on disk.
int VideoFramesOnDisk(const std::string& path) {
    const ts188test::Bytes b = ts188test::ReadFile(path);
    int frames = 0;
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        const uint8_t* p = &b[at];
        if (p[0] != 0x47 || !(p[1] & 0x40)) continue;
        size_t payload = 4;
        if (p[3] & 0x20) payload += 1 + p[4];
        if (!(p[3] & 0x10) || payload + 4 > 188) continue;
        if (p[payload] == 0 && p[payload + 1] == 0 && p[payload + 2] == 1 && p[payload + 3] == 0xE0)
            ++frames;
    }
    return frames;
}

// A live encoder's pipe: the clip's frames at 25 a second, each sent as
// 100 kB/s pieces would come, then a stall with the pipe held open. Within
// 1.5 s of the stall the recording holds every frame sent whole before it.
TEST(LiveInput, PipedFramesReachTheRecordingAsTheyCome) {
    ts188test::TempDir dir;
    const std::string clip = ts188test::Clip("clip_h264.h264");
    const ts188test::Bytes bytes = ts188test::ReadFile(clip);
    // The clip has one slice per picture: a frame is whole once the start
    // code and header of the unit after its slice have arrived.
    std::vector<uint64_t> complete;  // bytes needed for frame k to be whole
    std::vector<uint64_t> codes;
    for (size_t i = 0; i + 3 < bytes.size(); ++i)
        if (bytes[i] == 0 && bytes[i + 1] == 0 && bytes[i + 2] == 1) codes.push_back(i);
    for (size_t c = 0; c + 1 < codes.size(); ++c) {
        const int type = bytes[codes[c] + 3] & 0x1F;
        if (type == 1 || type == 5) complete.push_back(codes[c + 1] + 4);
    }
    ASSERT_EQ(complete.size(), 99u);  // the last picture ends with the file

    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string record = dir.File("live.ts");
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        ::close(fds[1]);
        const int err = ::open(dir.File("mux.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(err, 1);
        ::dup2(err, 2);
        ::execl(TS188_CLI_PATH, TS188_CLI_PATH, "mux", "--video", "-", "--record", record.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(fds[0]);
    // 60 frames whole and the first bytes of the 61st, in 4 kB pieces, at
    // no more than 100 kB/s and no faster than 25 frames a second.
    constexpr int kSent = 60;
    const uint64_t upTo = complete[kSent - 1] + 4;
    const auto begin = Clock::now();
    uint64_t sent = 0;
    while (sent < upTo) {
        const uint64_t piece = std::min<uint64_t>(4000, upTo - sent);
        ASSERT_EQ(::write(fds[1], bytes.data() + sent, piece), static_cast<ssize_t>(piece));
        sent += piece;
        size_t frames = 0;
        while (frames < complete.size() && complete[frames] <= sent) ++frames;
        std::this_thread::sleep_until(
            begin + std::chrono::duration<double>(std::max(sent / 100e3, frames / 25.0)));
    }
    const auto stalled = Clock::now();
    int onDisk = 0;
    while (Clock::now() - stalled < std::chrono::milliseconds(1500)) {
        onDisk = VideoFramesOnDisk(record);
        if (onDisk >= kSent) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double took = std::chrono::duration<double>(Clock::now() - stalled).count();
    EXPECT_EQ(onDisk, kSent) << "frames on disk " << took << " s into the stall";
    ::close(fds[1]);  // the end of the input: the command finishes
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hlstest::ReadText(dir.File("mux.err"));
    std::cout << "[ pipe ] " << onDisk << " of " << kSent << " frames on disk " << took
              << " s into the stall\n";
}

// The HLS folder stops taking writes at 2.5 s of a 6 s paced run (made
// read-only; as root, which writes anyway, moved away): the recording goes
// on to the end, the command says once what failed and how often, exit 1.
TEST(LiveInput, AFailingHlsFolderDoesNotStopTheRecording) {
    ts188test::TempDir dir;
    const std::string hls = dir.File("hls"), record = dir.File("cam.ts");
    hlstest::Child mux;
    ASSERT_TRUE(mux.Start({TS188_CLI_PATH, "mux", "--video", ts188test::Clip("clip_h264.h264"),
                           "--audio", ts188test::Clip("clip_aac.adts"), "--loop", "--duration", "6",
                           "--record", record, "--hls", hls, "--segment-ms", "1000"},
                          dir.File("mux.out"), dir.File("mux.err")));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    ASSERT_TRUE(mux.Running());
    if (::geteuid() == 0) {
        ASSERT_EQ(std::rename(hls.c_str(), dir.File("gone").c_str()), 0);
    } else {
        ASSERT_EQ(::chmod(hls.c_str(), 0555), 0);
    }
    const int status = mux.Wait(20.0);
    ::chmod(hls.c_str(), 0755);
    const std::string err = hlstest::ReadText(dir.File("mux.err"));
    EXPECT_EQ(status, 1) << err;
    std::vector<std::string> lines;
    for (const std::string& l : hlstest::Lines(err))
        if (!l.empty()) lines.push_back(l);
    ASSERT_EQ(lines.size(), 1u) << err;
    EXPECT_NE(lines[0].find("HLS output: cannot write into the HLS folder"), std::string::npos) << err;
    EXPECT_NE(lines[0].find("the recording went on"), std::string::npos) << err;
    // 6 s of video at 25 a second, all of it in the recording.
    EXPECT_EQ(VideoFramesOnDisk(record), 150) << hlstest::ReadText(dir.File("mux.out"));
}

}  // namespace
