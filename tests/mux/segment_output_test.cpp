/*
 * Drives segment files and playlists through real files in temporary directories. Most tests use
 * SegmentedWriter, which opens a muxer whose clock moves only by Tick, and compare the playlist on
 * disk with text from RollingPlaylist after each interesting cut. Others go through the TsCreate
 * interface, one of them on the real timer. A TempDir has to be declared before the writer that
 * uses it, because the writer is finished in its destructor and keeps a reference to the
 * directory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mux/writer_fixture.h"
#include "platform/local_address.h"
#include "ts188.h"

using namespace ts188;
using namespace ts188test;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A last line without a newline stays without one, which the one-entry playlist relies on.
std::string Crlf(const std::string& lf) {
    std::string out;
    for (char c : lf) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// A muxer with rolling output in `dir`, its cuts driven through the tick.
// In the tick's segment mode (1), whose playlist bytes these tests keep;
// the key-frame mode has key_frame_segments_test.cpp.
struct SegmentedWriter {
    SegmentedWriter(const TempDir& dir, int resume = 0, const char* host = "192.0.2.7")
        : writer(TsWriter::ClockDrive::kCaller),
          templatePath(dir.File("cam.ts")),
          playlist(dir.File("live.m3u8")),
          dir_(dir) {
        // The first argument is null, so there is no record file. The segment mode is set only if
        // Open succeeded, and ok tells both results together.
        ok = writer.Open(nullptr, templatePath.c_str(), playlist.c_str(), "/hls/cam", host,
                         nullptr, nullptr, resume) &&
             writer.SetSegmentMode(1);
    }
    // Tests that read the finished files call Finish themselves, so it runs a second time here.
    ~SegmentedWriter() { writer.Finish(); }

    void Cut() {
        // Rounds up to whole 30 ms ticks: 2000 ms gives 2029/30 = 67, since 66 ticks reach only
        // 1980 ms. The duration is read at each call, so a changed one applies to the next Cut.
        const uint32_t ticks = (writer.Clock().SegmentDurationMs() + 29) / 30;
        for (uint32_t i = 0; i < ticks; ++i) writer.Tick();
    }
    // The playlist on disk: whole as soon as the cut has returned.
    std::string Playlist() { return Text(ReadFile(playlist)); }
    // The number goes between the template's stem and its extension: cam.ts becomes cam1.ts.
    bool Segment(int n) const { return FileExists(dir_.File("cam" + std::to_string(n) + ".ts")); }

    TsWriter writer;
    std::string templatePath, playlist;
    const TempDir& dir_;
    bool ok = false;
};

uint32_t FirstNumber(TsWriter& w) {
    return w.WithSegments([](SegmentOutput& o) { return o.FirstSegmentNumber(); });
}

// Gives the text for two consecutive segments. With one-digit numbers the header takes 59 bytes
// and each entry 42, so the whole is 59 + 2*42 = 143 bytes.
std::string RollingPlaylist(int sequence, int first, int duration = 3) {
    const std::string d = std::to_string(duration);
    std::string lf = "#EXTM3U\n#EXT-X-TARGETDURATION:" + d + "\n#EXT-X-MEDIA-SEQUENCE:" +
                     std::to_string(sequence) + "\n";
    for (int n : {first, first + 1})
        lf += "#EXTINF:" + d + ",\nhttp://192.0.2.7/hls/cam" + std::to_string(n) + ".ts\n";
    return Crlf(lf);
}

}  // namespace

// Cut k closes segment k and opens k+1. From the second cut on, the playlist lists the two
// segments closed last, and its sequence number is that of the first one listed.
TEST(SegmentOutput, WorkedExampleOfSixCuts) {
    TempDir dir;
    SegmentedWriter s(dir);
    ASSERT_TRUE(s.ok);
    EXPECT_TRUE(s.Segment(1));
    EXPECT_EQ(s.Playlist(), "");
    s.Cut();
    EXPECT_TRUE(s.Segment(2));
    EXPECT_EQ(s.Playlist(), "");  // the first cut writes nothing
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(1, 1));
    EXPECT_EQ(s.Playlist().size(), 143u);
    EXPECT_EQ(s.Playlist().substr(56, 1), "1");  // the sequence number starts at byte 56
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(2, 2));
    EXPECT_TRUE(s.Segment(1));
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(3, 3));
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(4, 4));
    EXPECT_TRUE(s.Segment(1));  // unlisted since the cut closing 3, kept for three more
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(5, 5));
    EXPECT_FALSE(s.Segment(1));  // removed at the cut that closes segment 6
    // After six cuts 5 and 6 are listed, 7 is being written, and 2 to 4 are still on disk for
    // players that hold an older playlist.
    for (int n = 2; n <= 7; ++n) EXPECT_TRUE(s.Segment(n)) << n;
    // No temporary file may remain next to the playlist.
    EXPECT_FALSE(FileExists(s.playlist + ".tmp"));
}

TEST(SegmentOutput, PacketsOfACutTickGoToTheNewSegment) {
    TempDir dir;
    SegmentedWriter s(dir);
    // 300 bytes are too many for one 188-byte packet but fit in two, so each WriteAudio shows up
    // as two audio packets.
    const Bytes frame(300, 0x11);
    s.writer.WriteAudio(0, frame.data(), 300, 0);  // tables + 2 packets into cam1
    s.Cut();
    s.writer.WriteAudio(0.1, frame.data(), 300, 0);
    s.writer.Finish();
    const Bytes first = ReadFile(dir.File("cam1.ts"));
    const Bytes second = ReadFile(dir.File("cam2.ts"));
    EXPECT_EQ(Pids(first).front(), 0x0000);
    EXPECT_EQ(first.size() % 188, 0u);
    // The new segment holds the second frame alone; in this mode no table packets are expected
    // ahead of it.
    EXPECT_EQ(Pids(second), (std::vector<uint16_t>{0x010F, 0x010F}));
}

TEST(SegmentOutput, NumbersGrowFromOneToTwoDigits) {
    TempDir dir;
    SegmentedWriter s(dir);
    for (int i = 0; i < 9; ++i) s.Cut();  // the cut closing segment 9
    EXPECT_EQ(s.Playlist().size(), 143u);
    // Only cam10 has become longer, so the text grows by one byte to 144. The next cut makes the
    // sequence number 10 and lists cam10 and cam11, three more digits than at first: 146.
    s.Cut();  // closing 10: "9", cam9, cam10
    EXPECT_EQ(s.Playlist(), RollingPlaylist(9, 9));
    EXPECT_EQ(s.Playlist().size(), 144u);
    s.Cut();
    EXPECT_EQ(s.Playlist().size(), 146u);
    EXPECT_EQ(s.Playlist(), RollingPlaylist(10, 10));
}

TEST(SegmentOutput, ResumeContinuesAfterTheListedSequence) {
    TempDir dir;
    {
        // The inner block closes the old playlist before the new muxer reads it.
        std::ofstream old(dir.File("live.m3u8"), std::ios::binary);
        old << RollingPlaylist(41, 41);
        for (int n : {40, 41}) std::ofstream(dir.File("cam" + std::to_string(n) + ".ts")) << "x";
    }
    SegmentedWriter s(dir, 1);
    ASSERT_TRUE(s.ok);
    // The next number is the listed sequence plus one, 41 + 1 = 42, although the old text also had
    // an entry for 42.
    EXPECT_EQ(FirstNumber(s.writer), 42u);
    EXPECT_TRUE(s.Segment(42));
    EXPECT_EQ(s.Playlist(), "");  // emptied by the new muxer
    s.Cut();
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(42, 42));
    // The two cuts above closed 42 and 43. A segment goes when the one five numbers later closes,
    // so 42 must outlast the cut that closes 46.
    for (int closes = 44; closes <= 46; ++closes) s.Cut();
    EXPECT_TRUE(s.Segment(42));
    s.Cut();  // closes 47
    EXPECT_FALSE(s.Segment(42));
    // Files left by the earlier run are not removed by the resumed one.
    EXPECT_TRUE(s.Segment(40));
    EXPECT_TRUE(s.Segment(41));

    TempDir empty;
    SegmentedWriter fresh(empty, 1);
    // With no old playlist to read, resuming starts at 1 like a fresh run.
    EXPECT_EQ(FirstNumber(fresh.writer), 1u);
    EXPECT_TRUE(fresh.Segment(1));
}

TEST(SegmentOutput, DurationTexts) {
    struct Case {
        uint32_t ms;
        int shown;
        size_t sequenceAt;
    };
    // The text shows whole seconds, cut off and not rounded: 2999 ms gives 2. Two digits for 12 s
    // push the sequence number from byte 56 to 57.
    const Case cases[] = {{2000, 2, 56}, {2999, 2, 56}, {12000, 12, 57}};
    for (const Case& c : cases) {
        TempDir dir;
        {
            SegmentedWriter s(dir);
            ASSERT_TRUE(s.writer.SetSegmentDuration(c.ms));
            s.Cut();
            s.Cut();
            EXPECT_EQ(s.Playlist(), RollingPlaylist(1, 1, c.shown)) << c.ms;
            EXPECT_EQ(s.Playlist().substr(c.sequenceAt, 1), "1") << c.ms;
            s.Cut();
            EXPECT_EQ(s.Playlist(), RollingPlaylist(2, 2, c.shown)) << c.ms;
        }
        SegmentedWriter resumed(dir, 1);  // finds the number wherever the header put it
        // Three cuts left sequence 2 in the playlist, so the resumed muxer begins at 3. The block
        // above ends first, so the old writer is finished by then.
        EXPECT_EQ(FirstNumber(resumed.writer), 3u) << c.ms;
    }
}

TEST(SegmentOutput, SingleFileMode) {
    // Both durations are below one second, which turns rolling output into one growing file:
    // cam1.ts disappears, cam.ts takes its place, and the playlist gets its single fixed entry at
    // once.
    for (uint32_t ms : {500u, 0u}) {
        TempDir dir;
        SegmentedWriter s(dir);
        ASSERT_TRUE(s.writer.SetSegmentDuration(ms));
        EXPECT_FALSE(s.Segment(1));
        EXPECT_TRUE(FileExists(dir.File("cam.ts")));
        const std::string expected = Crlf(
            "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\n"
            "http://192.0.2.7/hls/cam.ts\n");
        EXPECT_EQ(Text(ReadFile(s.playlist)), expected);
        EXPECT_EQ(expected.size(), 100u);
        ASSERT_TRUE(s.writer.SetSegmentDuration(ms));  // a second call only stores the duration
        const Bytes frame(100, 1);
        s.writer.WriteAudio(0, frame.data(), 100, 0);
        for (int i = 0; i < 200; ++i) s.writer.Tick();  // no cuts in single-file mode
        s.writer.Finish();
        EXPECT_FALSE(s.Segment(2));
        EXPECT_EQ(ReadFile(dir.File("cam.ts")).size() % 188, 0u);
        // The one 100-byte frame cannot fill this much; the bulk comes from the table and clock
        // packets of the 200 ticks.
        EXPECT_GT(ReadFile(dir.File("cam.ts")).size(), 188u * 100);
    }
}

TEST(SegmentOutput, OneEntryPlaylist) {
    TempDir dir;
    void* h = nullptr;
    const std::string path = dir.File("fixed.m3u8");
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, "192.0.2.7", &h, path.c_str(),
                       "/hls/live.m3u8", 0),
              0);
    const std::string text = Text(ReadFile(path));
    // The URL path is used as given, with no number, no added extension and no line end after it.
    EXPECT_EQ(text, Crlf("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:1\n#EXTINF:1,\n"
                         "http://192.0.2.7/hls/live.m3u8"));
    EXPECT_EQ(text.size(), 101u);
    EXPECT_EQ(TsDestroy(h), 0);
}

TEST(SegmentOutput, TextsThatCannotFitFailBeforeAnyFileIsCreated) {
    TempDir dir;
    const std::string rec = dir.File("rec.ts"), tpl = dir.File("cam.ts"), pl = dir.File("p.m3u8");
    const std::string longUrl(120, 'u');  // both entries of a cut no longer fit 255 bytes
    struct Case {
        const char* tpl;
        const char* url;
        const char* host;
    };
    const std::string longHost(300, 'h');
    const Case cases[] = {
        {tpl.c_str(), longUrl.c_str(), "192.0.2.7"},
        {tpl.c_str(), "/hls/cam", longHost.c_str()},
        {"ab", "/hls/cam", "192.0.2.7"},  // a template needs three characters
    };
    for (const Case& c : cases) {
        // A non-null marker shows that a failed call leaves the caller's handle variable
        // untouched.
        void* h = reinterpret_cast<void*>(0x1);
        EXPECT_EQ(TsCreate(rec.c_str(), c.tpl, pl.c_str(), c.url, c.host, &h, nullptr, nullptr, 0),
                  E_FAIL);
        EXPECT_EQ(h, reinterpret_cast<void*>(0x1));
        // Even the record file, which has nothing to do with the text that is too long, must not
        // appear.
        EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
    }
}

TEST(SegmentOutput, PlaylistThatCannotBeCreatedClosesWhatWasOpened) {
    TempDir dir;
    const std::string rec = dir.File("rec.ts"), tpl = dir.File("cam.ts");
    // The parent directory does not exist, so creating the playlist fails after the record file
    // and the first segment have been opened.
    const std::string pl = dir.File("missing/p.m3u8");
    void* h = nullptr;
    EXPECT_EQ(TsCreate(rec.c_str(), tpl.c_str(), pl.c_str(), "/x", "h", &h, nullptr, nullptr, 0),
              E_FAIL);
    EXPECT_EQ(h, nullptr);
    EXPECT_TRUE(FileExists(rec));  // created on disk before the failure, and closed
    EXPECT_TRUE(FileExists(dir.File("cam1.ts")));
}

// A segment that can't be opened is reported and skipped; the next cut opens
// the number after it, and the playlist never lists the gap.
TEST(SegmentOutput, UnopenableSegmentIsReportedAndSkipped) {
    TempDir dir;
    // A directory with the segment's name makes opening cam2.ts as a file fail.
    std::filesystem::create_directory(dir.File("cam2.ts"));
    SegmentedWriter s(dir);
    const Bytes frame(100, 1);
    s.writer.WriteAudio(0, frame.data(), 100, 0);
    s.Cut();
    EXPECT_FALSE(s.writer.WithSegments([](SegmentOutput& o) { return o.SegmentOpen(); }));
    // The first write after the failed cut returns false; the one after it succeeds again even
    // though no segment is open.
    EXPECT_FALSE(s.writer.WriteAudio(0.1, frame.data(), 100, 0));
    EXPECT_TRUE(s.writer.WriteAudio(0.2, frame.data(), 100, 0));  // reported once
    s.Cut();                                                        // closes the missing 2
    // 101 bytes are the 59-byte header plus one 42-byte entry.
    EXPECT_EQ(s.Playlist(), RollingPlaylist(1, 1).substr(0, 101));  // segment 1 alone
    EXPECT_TRUE(s.Segment(3));
    s.Cut();  // closes 3: 2 is no entry
    EXPECT_EQ(s.Playlist(), RollingPlaylist(3, 3).substr(0, 101));
    s.Cut();
    EXPECT_EQ(s.Playlist(), RollingPlaylist(3, 3));
    EXPECT_TRUE(s.writer.WriteAudio(0.3, frame.data(), 100, 0));
}

TEST(SegmentOutput, LocalAddressIsDottedDecimalIPv4) {
    const std::string a = FindLocalAddress();
    int parts[4];
    char tail;
    // The extra %c catches trailing text: a clean address gives 4 conversions, anything after it
    // gives 5.
    ASSERT_EQ(std::sscanf(a.c_str(), "%d.%d.%d.%d%c", &parts[0], &parts[1], &parts[2], &parts[3],
                          &tail),
              4)
        << a;
    for (int p : parts) EXPECT_TRUE(p >= 0 && p <= 255) << a;
}

TEST(SegmentOutput, RealTimeCutsWithOneSecondSegments) {
    TempDir dir;
    const std::string tpl = dir.File("cam.ts"), pl = dir.File("live.m3u8");
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, tpl.c_str(), pl.c_str(), "/hls/cam", "192.0.2.7", &h, nullptr,
                       nullptr, 0),
              0);
    // 1000 ms still rolls; a duration such as 500 would switch to a single file.
    ASSERT_EQ(TsSetFileSegmentDuration(h, 1000), 0);
    std::vector<unsigned char> frame(1000, 0x42);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 90; ++i) {  // 3.6 s at 25 frames/s
        frame[0] = 0, frame[1] = 0, frame[2] = 0, frame[3] = 1, frame[4] = 0x09, frame[5] = 0x10;
        ASSERT_EQ(TsWriteVideo(h, i * 0.04, frame.data(), frame.size(), i % 25 == 0, 0), 0);
        // Waiting for times counted from one start keeps the pace at 40 ms a frame, whatever each
        // write costs.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
    }
    ASSERT_EQ(TsDestroy(h), 0);
    // Cuts near 1, 2 and 3 s (a loaded machine may make one late); the end
    // of the stream lists the segment written since the last cut.
    EXPECT_TRUE(FileExists(dir.File("cam3.ts")));
    const std::string text = Text(ReadFile(pl));
    EXPECT_NE(text.find("#EXT-X-TARGETDURATION:1\r\n"), std::string::npos);
    const int last = FileExists(dir.File("cam4.ts")) ? 4 : 3;
    EXPECT_NE(text.find("http://192.0.2.7/hls/cam" + std::to_string(last) + ".ts\r\n#EXT-X-ENDLIST\r\n"),
              std::string::npos)
        << text;
    for (int n = 1; n <= 2; ++n) {
        const Bytes seg = ReadFile(dir.File("cam" + std::to_string(n) + ".ts"));
        EXPECT_EQ(seg.size() % 188, 0u);
        // A second brings about 25 frames of 1000 bytes, at least 6 packets each, so 100 packets
        // leave room for an uneven cut.
        EXPECT_GT(seg.size(), 188u * 100) << n;
    }
}

TEST(SegmentOutput, DurationWhoseTextCannotFitIsRefused) {
    TempDir dir;
    TsWriter w(TsWriter::ClockDrive::kCaller);
    // Host text and URL path of 88 characters fit with a one-digit duration,
    // not with seven digits.
    const std::string url = "/" + std::string(78, 'u');
    const std::string tpl = dir.File("cam.ts"), pl = dir.File("live.m3u8");
    ASSERT_TRUE(w.Open(nullptr, tpl.c_str(), pl.c_str(), url.c_str(), "192.0.2.7", nullptr, nullptr, 0));
    EXPECT_TRUE(w.SetSegmentDuration(99000));
    // 4294967000 still fits in 32 bits and is shown as 4294967 seconds, seven digits.
    EXPECT_FALSE(w.SetSegmentDuration(4294967000u));
    EXPECT_EQ(w.Clock().SegmentDurationMs(), 99000u);  // nothing changed
    EXPECT_NE(w.WithSegments([](SegmentOutput& o) { return std::string(o.EntryPrefix()); })
                  .find("#EXTINF:99,"),
              std::string::npos);
    w.Finish();
}
