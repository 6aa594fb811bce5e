// The muxer's files under faults, with the clock driven by the test: a
// recording that is on disk in whole packets about once a second, an HLS
// folder that vanishes and comes back, a disk that fills up, a reader of the
// playlist racing the cuts, and the end of the stream.
#include <gtest/gtest.h>
#if defined(__linux__)
#include <sys/mount.h>
#endif
#include <sys/stat.h>
#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A reader as a web server opens the playlist: on Windows with delete
// sharing, which lets the muxer replace the file while it is open (a reader
// without it makes the muxer fall back to rewriting the file in place).
std::string ReadAsServer(const std::string& path) {
#if defined(_WIN32)
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return "";
    std::string text;
    char block[4096];
    DWORD got = 0;
    while (ReadFile(h, block, sizeof block, &got, nullptr) && got > 0) text.append(block, got);
    CloseHandle(h);
    return text;
#else
    return Text(ts188test::ReadFile(path));
#endif
}

// A rolling playlist as a player reads it.
struct Parsed {
    bool ok = false;
    std::string error;
    long sequence = -1;
    std::vector<long> numbers;  // of ".../camN.ts"
    bool endList = false;
};

// Header lines, then EXTINF / URL pairs, CR LF after every line, and the end
// tag only last: anything else (an empty file, a cut-off line) is an error.
Parsed Parse(const std::string& text) {
    Parsed p;
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            p.error = "a line without CR LF: " + text.substr(at);
            return p;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    // The key-frame mode's playlists have a version line after the first and
    // may say that their segments are independent after the sequence number.
    const size_t v = lines.size() > 1 && lines[1] == "#EXT-X-VERSION:3" ? 1 : 0;
    if (lines.size() < 3 + v || lines[0] != "#EXTM3U" ||
        lines[1 + v].rfind("#EXT-X-TARGETDURATION:", 0) != 0 ||
        lines[2 + v].rfind("#EXT-X-MEDIA-SEQUENCE:", 0) != 0) {
        p.error = "no header";
        return p;
    }
    p.sequence = std::atol(lines[2 + v].c_str() + 22);
    size_t i = 3 + v;
    if (v && i < lines.size() && lines[i] == "#EXT-X-INDEPENDENT-SEGMENTS") ++i;
    for (; i + 1 < lines.size() && lines[i].rfind("#EXTINF:", 0) == 0; i += 2) {
        const std::string& url = lines[i + 1];
        const size_t cam = url.rfind("/cam");
        if (url.rfind("http://", 0) != 0 || cam == std::string::npos ||
            url.compare(url.size() - 3, 3, ".ts") != 0) {
            p.error = "bad URL " + url;
            return p;
        }
        p.numbers.push_back(std::atol(url.c_str() + cam + 4));
    }
    if (i < lines.size() && lines[i] == "#EXT-X-ENDLIST") {
        p.endList = true;
        ++i;
    }
    if (i != lines.size()) {
        p.error = "stray line " + lines[i];
        return p;
    }
    for (size_t k = 0; k < p.numbers.size(); ++k) {
        if (p.numbers[k] != p.sequence + long(k)) {
            p.error = "entries do not follow the sequence number";
            return p;
        }
    }
    p.ok = true;
    return p;
}

// A muxer with recording and rolling segments in `hls`, its clock ours, one
// audio frame per tick. The segment mode is the tick's (1) unless given: the
// counts of entries and files below are those of its two-entry playlist.
struct MuxRun {
    explicit MuxRun(const std::string& recordPath, const std::string& hlsDir, int resume = 0,
                    int mode = 1)
        : writer(TsWriter::ClockDrive::kCaller), hls(hlsDir) {
        ok = writer.Open(recordPath.empty() ? nullptr : recordPath.c_str(),
                         (hls + "/cam.ts").c_str(), (hls + "/live.m3u8").c_str(), "/cam", "192.0.2.7",
                         nullptr, nullptr, resume);
        ok = ok && writer.SetSegmentDuration(1000) && writer.SetSegmentMode(mode);
    }
    ~MuxRun() {
        if (!finished) writer.Finish();
    }

    // One tick with a frame before it; false when the frame reported a failure.
    bool Step() {
        ++frames;
        const bool written = writer.WriteAudio(time, frame.data(), uint32_t(frame.size()), 0);
        time += 0.03;
        writer.Tick();
        return written;
    }
    // Ticks up to and including the next cut (every 34th tick: 34 times
    // 30 ms reach 1 s); the number of frames that reported a failure.
    int Cut() {
        int failures = 0;
        const uint32_t before = Writing();
        for (int i = 0; i < 34 && Writing() == before; ++i) failures += !Step();
        return failures;
    }
    Parsed Playlist() const { return Parse(Text(ReadFile(hls + "/live.m3u8"))); }
    bool Segment(long n) const { return FileExists(hls + "/cam" + std::to_string(n) + ".ts"); }
    uint32_t Writing() {
        return writer.WithSegments([](SegmentOutput& s) { return s.SegmentNumber(); });
    }

    TsWriter writer;
    std::string hls;
    Bytes frame = Bytes(400, 0x5A);
    double time = 0.0;
    size_t frames = 0;
    bool ok = false;
    bool finished = false;
};

}  // namespace

// The recording reaches the disk about once a second, in whole packets, with
// no write of the host held up for it and no Finish needed.
TEST(OutputFaults, RecordingIsOnDiskInWholePacketsWithinASecond) {
    TempDir dir;
    const std::string rec = dir.File("rec.ts");
    MuxRun run(rec, dir.path());
    ASSERT_TRUE(run.ok);
    for (int i = 0; i < 32; ++i) run.Step();
    EXPECT_EQ(ReadFile(rec).size(), 0u) << "not yet due: still in the stream's buffer";
    run.Step();  // the 33rd period: 0.99 s of the clock
    const size_t first = ReadFile(rec).size();
    EXPECT_GT(first, 33u * 3 * 188);  // a frame of 3 packets and a clock packet per tick
    EXPECT_EQ(first % 188, 0u);
    for (int i = 0; i < 33; ++i) run.Step();
    const size_t second = ReadFile(rec).size();
    EXPECT_GT(second, first);
    EXPECT_EQ(second % 188, 0u);
}

// The HLS folder is removed for a while: the cut that finds it gone and
// every cut while it is missing are reported through the next frame; the
// recording goes on; once it is back, segments and playlist continue with
// the next numbers, listing only segments on disk.
TEST(OutputFaults, HlsFolderRemovedAndRecreated) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows keeps a folder whose files are open: it can't vanish under the muxer";
#endif
    TempDir dir;
    const std::string hls = dir.File("hls"), rec = dir.File("rec.ts");
    std::filesystem::create_directory(hls);
    MuxRun run(rec, hls);
    ASSERT_TRUE(run.ok);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run.Cut(), 0);
    EXPECT_EQ(run.Playlist().numbers, (std::vector<long>{2, 3}));

    std::filesystem::remove_all(hls);
    // Segment 4 is written into the removed folder, the cut closing it can't
    // replace the playlist nor open 5; the next cut can't open 6.
    EXPECT_EQ(run.Cut(), 0);
    EXPECT_EQ(run.Step(), false) << "the failed cut is reported by the next frame";
    EXPECT_EQ(run.Cut(), 0) << "then nothing until the next cut";
    EXPECT_EQ(run.Step(), false);
    EXPECT_EQ(run.Writing(), 6u);
    std::filesystem::create_directory(hls);
    // The cut closing 6 (never opened) opens 7 in the folder that is back;
    // the playlist it writes lists nothing yet: 5 and 6 don't exist.
    EXPECT_EQ(run.Cut(), 0);
    EXPECT_TRUE(run.Segment(7));
    Parsed p = run.Playlist();
    ASSERT_TRUE(p.ok) << p.error;
    EXPECT_TRUE(p.numbers.empty());
    EXPECT_EQ(p.sequence, 7);
    EXPECT_EQ(run.Cut(), 0);
    EXPECT_EQ(run.Playlist().numbers, (std::vector<long>{7}));
    EXPECT_EQ(run.Cut(), 0);
    p = run.Playlist();
    EXPECT_EQ(p.numbers, (std::vector<long>{7, 8}));
    EXPECT_EQ(p.sequence, 7);
    for (long n : p.numbers) EXPECT_TRUE(run.Segment(n));
    EXPECT_TRUE(run.writer.Finish());
    run.finished = true;
    // The recording never missed a packet: three for each frame.
    const Bytes recording = ReadFile(rec);
    EXPECT_EQ(recording.size() % 188, 0u);
    size_t audio = 0;
    for (uint16_t pid : Pids(recording)) audio += pid == kAudioPid;
    EXPECT_EQ(audio, 3 * run.frames);
    EXPECT_FALSE(FileExists(hls + "/live.m3u8.tmp"));
}

#if defined(__linux__)
// Where a mount is allowed, a 256 kB tmpfs that fills up: from then on the
// failures keep being reported (once per failed flush or cut), and the
// recording and the playlist on the full disk end whole.
TEST(OutputFaults, DiskThatFillsUp) {
    TempDir dir;
    const std::string mnt = dir.File("small");
    std::filesystem::create_directory(mnt);
    if (::mount("tmpfs", mnt.c_str(), "tmpfs", 0, "size=256k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "): needs root or CAP_SYS_ADMIN";
    struct Unmount {
        std::string at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mnt};
    {
        MuxRun run(mnt + "/rec.ts", mnt);
        ASSERT_TRUE(run.ok);
        run.frame.assign(4000, 0x33);  // 23 packets a frame: about 140 kB a second to each file
        int firstFailure = -1, failures = 0, secondsReported = 0;
        bool reportedThisSecond = false;
        for (int tick = 0; tick < 34 * 8; ++tick) {
            if (!run.Step()) {
                if (firstFailure < 0) firstFailure = tick;
                ++failures;
                reportedThisSecond = true;
            }
            if (tick % 34 == 33) {
                secondsReported += reportedThisSecond;
                reportedThisSecond = false;
            }
        }
        ASSERT_GE(firstFailure, 0) << "a full disk was never reported";
        EXPECT_LT(firstFailure, 34 * 2);
        // Every second after the disk filled brought its report.
        EXPECT_GE(secondsReported, 8 - 1 - firstFailure / 34) << failures << " failures";
        const Parsed p = run.Playlist();
        if (FileExists(mnt + "/live.m3u8") && !ReadFile(mnt + "/live.m3u8").empty()) {
            EXPECT_TRUE(p.ok) << p.error;
            for (long n : p.numbers) EXPECT_TRUE(run.Segment(n)) << n;
        }
        const size_t onDisk = ReadFile(mnt + "/rec.ts").size();
        EXPECT_GT(onDisk, 0u);
        EXPECT_EQ(onDisk % 188, 0u) << "the recording ends inside a packet";
        EXPECT_FALSE(run.writer.Finish()) << "the failure is reported at the end too";
        run.finished = true;
        EXPECT_EQ(ReadFile(mnt + "/rec.ts").size() % 188, 0u);
        EXPECT_FALSE(FileExists(mnt + "/live.m3u8.tmp"));
    }
}

#endif  // a tmpfs to fill needs Linux

// A reader reads the playlist in a tight loop during 200 cuts: every read
// is a whole playlist, never empty or cut off; and right after each cut the
// playlist lists the segment that cut finished.
TEST(OutputFaults, PlaylistIsWholeForAReaderAndCurrentAfterEachCut) {
#if defined(_WIN32)
    // Seen under Wine: a reader that opens the playlist during the replacement
    // now and then reads NUL bytes, so the replacement of a file held open is
    // not atomic there. Not yet known for Windows itself; until it is, this
    // case runs on Linux only.
    GTEST_SKIP() << "replacing a playlist held open by a reader is not atomic under Wine";
#endif
    for (const int mode : {0, 1}) {
    SCOPED_TRACE("segment mode " + std::to_string(mode));
    TempDir dir;
    MuxRun run("", dir.path(), 0, mode);
    ASSERT_TRUE(run.ok);
    run.Cut();
    run.Cut();  // the playlist exists from the second cut on (the first in mode 0)
    std::atomic<bool> stop{false};
    std::atomic<long> reads{0}, bad{0};
    std::string firstBad;
    std::thread reader([&] {
        while (!stop.load()) {
            const Parsed p = Parse(ReadAsServer(run.hls + "/live.m3u8"));
            ++reads;
            if (!p.ok && bad++ == 0) firstBad = p.error;
        }
    });
    for (int cut = 0; cut < 200; ++cut) {
        const uint32_t closing = run.Writing();
        run.Cut();
        const Parsed p = run.Playlist();
        EXPECT_TRUE(p.ok) << p.error;
        // Mode 0: the window of three 1.02 s segments (3.06 s, three
        // target durations of 1 s).
        const std::vector<long> listed =
            mode == 1 ? std::vector<long>{long(closing) - 1, long(closing)}
                      : std::vector<long>{long(closing) - 2, long(closing) - 1, long(closing)};
        EXPECT_EQ(p.numbers, listed);
        if (!p.ok || p.numbers != listed) break;  // the reader is joined below
    }
    stop = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads; first: " << firstBad;
    EXPECT_GT(reads.load(), 200);
    }
}

// The end of the stream: the segment written since the last cut is listed
// and the list ends; a resumed muxer goes on live after it.
TEST(OutputFaults, EndOfStreamListsTheLastSegmentAndEndsTheList) {
    TempDir dir;
    {
        MuxRun run("", dir.path());
        ASSERT_TRUE(run.ok);
        for (int i = 0; i < 3; ++i) run.Cut();
        for (int i = 0; i < 10; ++i) run.Step();
        EXPECT_TRUE(run.writer.Finish());
        run.finished = true;
        const Parsed p = run.Playlist();
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.numbers, (std::vector<long>{3, 4}));
        EXPECT_TRUE(p.endList);
    }
    {
        MuxRun resumed("", dir.path(), 1);  // from sequence 3: the first segment is 4
        ASSERT_TRUE(resumed.ok);
        EXPECT_EQ(resumed.Writing(), 4u);
        resumed.Cut();
        resumed.Cut();
        const Parsed p = resumed.Playlist();
        ASSERT_TRUE(p.ok) << p.error;
        EXPECT_EQ(p.numbers, (std::vector<long>{4, 5}));
        EXPECT_FALSE(p.endList);
        // Ended right at a cut: the new segment holds nothing, is removed,
        // and the last cut's entries end the list.
        EXPECT_TRUE(resumed.writer.Finish());
        resumed.finished = true;
        const Parsed last = resumed.Playlist();
        EXPECT_EQ(last.numbers, (std::vector<long>{4, 5}));
        EXPECT_TRUE(last.endList);
        EXPECT_FALSE(resumed.Segment(6));
    }
    {
        TempDir fresh;  // a muxer that never cut: its one segment, if it has packets
        MuxRun once("", fresh.path());
        for (int i = 0; i < 5; ++i) once.Step();
        EXPECT_TRUE(once.writer.Finish());
        once.finished = true;
        const Parsed p = once.Playlist();
        EXPECT_EQ(p.numbers, (std::vector<long>{1}));
        EXPECT_TRUE(p.endList);
    }
    {
        TempDir idle;  // nothing ever written: the playlist stays empty
        MuxRun none("", idle.path());
        EXPECT_TRUE(none.writer.Finish());
        none.finished = true;
        EXPECT_TRUE(ReadFile(idle.File("live.m3u8")).empty());
        EXPECT_FALSE(none.Segment(1));
    }
}
