// The key-frame segment mode on the caller's clock: where segments open,
// what each begins with, the playlist's lines, its window, the removals and
// the host's segment event.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mux/writer_fixture.h"

using namespace ts188;
using namespace ts188test;

namespace {

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// What the segment event told, with the segment's bytes and the playlist as
// they were during the call.
struct Seen {
    unsigned long sequence;
    std::string path;
    double seconds;
    int key, last;
    std::string playlistPath, playlist;
    Bytes bytes;
    std::thread::id thread;
    bool innerCallRefused;
};

// A muxer with rolling output, the clock driven by the frames: video at
// 25 frames a second with a key frame every `gop` frames, the clock ticked
// `wallPerMedia` times as fast as the media runs (1: live), audio optional.
struct KeyMux {
    explicit KeyMux(uint32_t ms, int gop, bool video = true, bool audio = false, int mode = 0,
                    double wallPerMedia = 1.0)
        : writer(TsWriter::ClockDrive::kCaller), gop(gop), video(video), audio(audio),
          wallPerMedia(wallPerMedia) {
        ok = writer.Open(nullptr, dir.File("cam.ts").c_str(), dir.File("live.m3u8").c_str(), "/cam",
                         "192.0.2.7", nullptr, nullptr, 0) &&
             writer.SetSegmentDuration(ms) && writer.SetSegmentMode(mode) &&
             writer.InstallSegmentCallback(&OnSegment, this);
        frameBytes.assign(1500, 0x55);
        const uint8_t aud[] = {0, 0, 0, 1, 0x09, 0xF0};
        std::copy(std::begin(aud), std::end(aud), frameBytes.begin());
        audioBytes.assign(200, 0x33);
    }
    ~KeyMux() {
        if (!finished) writer.Finish();
    }

    static int OnSegment(unsigned long sequence, const char* path, double seconds, int key,
                         int last, const char* playlist, void* user) {
        KeyMux& m = *static_cast<KeyMux*>(user);
        m.seen.push_back({sequence, path, seconds, key, last, playlist, Text(ReadFile(playlist)),
                          ReadFile(path), std::this_thread::get_id(),
                          !m.writer.InstallSegmentCallback(&OnSegment, user) &&
                              !m.writer.WriteAudio(0.0, m.audioBytes.data(), 10, 0.0)});
        return 0;
    }

    // One 40 ms step: a video frame (key every `gop`), audio, then the ticks
    // the clock owes by then.
    void Step() {
        const double t = frames * 0.04;
        if (video) {
            ASSERT_TRUE(writer.WriteVideo(t, frameBytes.data(), uint32_t(frameBytes.size()),
                                          (frames + keyOffset) % gop == 0 ? 1 : 0, 0.0));
        }
        if (audio) {
            ASSERT_TRUE(writer.WriteAudio(t, audioBytes.data(), uint32_t(audioBytes.size()), 0.0));
        }
        ++frames;
        while ((ticks + 1) * 0.03 <= frames * 0.04 * wallPerMedia + 1e-9) {
            writer.Tick();
            ++ticks;
            onTick();
        }
    }
    void Run(double seconds) {
        while (frames * 0.04 < seconds - 1e-9) Step();
    }
    void Finish() {
        EXPECT_TRUE(writer.Finish());
        finished = true;
    }
    bool OnDisk(unsigned long n) const { return FileExists(dir.File("cam" + std::to_string(n) + ".ts")); }

    TempDir dir;
    TsWriter writer;
    const int gop;
    const bool video, audio;
    const double wallPerMedia;
    int keyOffset = 0;  // frame 0 is a key frame
    bool ok = false, finished = false;
    Bytes frameBytes, audioBytes;
    int frames = 0;
    uint32_t ticks = 0;
    std::vector<Seen> seen;
    std::function<void()> onTick = [] {};
};

bool HasPayload(const uint8_t* p) { return (p[3] & 0x10) != 0; }

// The PTS of the PES packet starting in this packet, in seconds, or -1.
double PtsAt(const uint8_t* p) {
    if (!UnitStart(p) || !HasPayload(p)) return -1;
    size_t h = (p[3] & 0x20) ? 5 + p[4] : 4;
    if (h + 14 > 188 || p[h] != 0 || p[h + 1] != 0 || p[h + 2] != 1) return -1;
    const uint8_t* t = p + h + 9;
    const uint64_t pts = (uint64_t((t[0] >> 1) & 7) << 30) | (uint64_t(t[1]) << 22) |
                         (uint64_t(t[2] >> 1) << 15) | (uint64_t(t[3]) << 7) | (t[4] >> 1);
    return pts / 90000.0;
}

// Continuity as a player reading the segments in order sees it: each
// packet with payload one more than the last of its PID, or a duplicate
// (the same bytes, once). The first error, or "".
std::string ContinuityError(const std::vector<Bytes>& segments) {
    std::map<uint16_t, Bytes> last;
    std::map<uint16_t, bool> lastWasDuplicate;
    for (size_t s = 0; s < segments.size(); ++s) {
        const Bytes& b = segments[s];
        for (size_t at = 0; at + 188 <= b.size(); at += 188) {
            const uint8_t* p = &b[at];
            if (!HasPayload(p)) continue;
            const uint16_t pid = Pid(p);
            auto it = last.find(pid);
            if (it != last.end()) {
                const int before = Continuity(it->second.data());
                const bool duplicate = Continuity(p) == before &&
                                       Bytes(p, p + 188) == it->second && !lastWasDuplicate[pid];
                if (!duplicate && Continuity(p) != (before + 1) % 16) {
                    return "segment " + std::to_string(s + 1) + " packet " + std::to_string(at / 188) +
                           " PID " + std::to_string(pid) + ": " + std::to_string(before) + " then " +
                           std::to_string(Continuity(p));
                }
                lastWasDuplicate[pid] = duplicate;
            }
            last[pid] = Bytes(p, p + 188);
        }
    }
    return "";
}

double FirstVideoPts(const Bytes& b) {
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        if (Pid(&b[at]) == 0x1011 && PtsAt(&b[at]) >= 0) return PtsAt(&b[at]);
    }
    return -1;
}

std::vector<std::string> PlaylistLines(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        const size_t end = text.find("\r\n", at);
        if (end == std::string::npos) break;
        out.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return out;
}

struct Listing {
    int target = -1;
    long sequence = -1;
    bool independent = false, end = false;
    std::vector<double> durations;
    std::vector<long> numbers;
};

Listing ParseListing(const std::string& text) {
    Listing l;
    for (const std::string& line : PlaylistLines(text)) {
        if (line.rfind("#EXT-X-TARGETDURATION:", 0) == 0) l.target = std::atoi(line.c_str() + 22);
        if (line.rfind("#EXT-X-MEDIA-SEQUENCE:", 0) == 0) l.sequence = std::atol(line.c_str() + 22);
        if (line == "#EXT-X-INDEPENDENT-SEGMENTS") l.independent = true;
        if (line == "#EXT-X-ENDLIST") l.end = true;
        if (line.rfind("#EXTINF:", 0) == 0) l.durations.push_back(std::atof(line.c_str() + 8));
        if (line.rfind("http://", 0) == 0) l.numbers.push_back(std::atol(line.c_str() + line.rfind("cam") + 3));
    }
    return l;
}

}  // namespace

// 1 s segments over 1 s groups of pictures for 70 s: longer than the 50
// segments after which the tick's 1.02 s period would pass a key frame.
// Every segment opens at a key frame and lasts 1 s; it begins with PAT,
// PMT and a clock packet, then the key frame; the segments read in order
// have no continuity error; each entry's duration is the media time to the
// next segment's start; the window, the removals and the events follow.
TEST(KeyFrameSegments, OneSecondGroupsGiveOneSecondSegments) {
    KeyMux m(1000, 25, true, true);
    ASSERT_TRUE(m.ok);
    std::vector<std::vector<unsigned long>> onDiskAfterEvent;
    m.onTick = [&] {
        std::vector<unsigned long> files;
        for (unsigned long n = 1; n <= 80; ++n)
            if (m.OnDisk(n)) files.push_back(n);
        onDiskAfterEvent.push_back(files);
    };
    m.Run(70.0);
    m.Finish();
    ASSERT_EQ(m.seen.size(), 70u);
    std::vector<Bytes> segments;
    for (size_t i = 0; i < m.seen.size(); ++i) {
        const Seen& s = m.seen[i];
        SCOPED_TRACE("segment " + std::to_string(s.sequence));
        EXPECT_EQ(s.sequence, i + 1);
        EXPECT_EQ(s.path, m.dir.File("cam" + std::to_string(i + 1) + ".ts"));
        EXPECT_EQ(s.playlistPath, m.dir.File("live.m3u8"));
        EXPECT_EQ(s.key, 1);
        EXPECT_EQ(s.last, i + 1 == m.seen.size() ? 1 : 0);
        EXPECT_TRUE(s.innerCallRefused);
        EXPECT_EQ(s.thread, std::this_thread::get_id());
        EXPECT_NEAR(s.seconds, 1.0, 2e-5);  // one 90 kHz tick
        // Listed by the playlist in place when the host hears of it.
        const Listing l = ParseListing(s.playlist);
        EXPECT_EQ(l.numbers.empty() ? 0 : l.numbers.back(), long(s.sequence));
        EXPECT_TRUE(l.independent);
        EXPECT_EQ(l.target, 1);
        // The window: three target durations at least, from three entries,
        // fewer only while fewer have finished.
        EXPECT_EQ(l.numbers.size(), std::min<size_t>(3, i + 1));
        for (double d : l.durations) EXPECT_EQ(d, 1.0);
        EXPECT_EQ(l.end, s.last == 1);

        const Bytes& b = s.bytes;
        ASSERT_GE(b.size(), 4u * 188);
        EXPECT_EQ(Pid(&b[0]), 0x0000);
        EXPECT_EQ(Pid(&b[188]), 0x0110);
        EXPECT_EQ(Pid(&b[376]), 0x0100);
        EXPECT_FALSE(HasPayload(&b[376])) << "a clock packet only";
        EXPECT_EQ(Pid(&b[564]), 0x1011) << "then the key frame";
        EXPECT_NEAR(PtsAt(&b[564]), 0.09 + double(i), 1e-4);
        segments.push_back(b);
    }
    EXPECT_EQ(ContinuityError(segments), "");
    // A segment leaves the window of three at the cut after the one that
    // closes its follower's follower, and stays its own 1 s plus the
    // playlist's 3 s: after the cut closing c, c-6 to c+1 are on disk.
    size_t checked = 0;
    for (const std::vector<unsigned long>& files : onDiskAfterEvent) {
        if (files.empty() || files.back() < 10) continue;
        const unsigned long writing = files.back();
        std::vector<unsigned long> expected;
        for (unsigned long n = writing - 7; n <= writing; ++n) expected.push_back(n);
        EXPECT_EQ(files, expected);
        ++checked;
    }
    EXPECT_GT(checked, 1000u);
}

// A clock twice as fast as the media: the cut tick comes after 0.68 s of
// media, so only the tick's arming can open the segment at the key frame
// that follows (0.72 s in, short of the 1 s a key frame alone needs).
TEST(KeyFrameSegments, TickArmsTheCutForTheNextKeyFrame) {
    KeyMux m(1000, 18, true, false, 0, 1.5);
    ASSERT_TRUE(m.ok);
    m.Run(0.72);  // frames 0..17; the cut tick (34 ticks, 1.02 s) came after frame 16
    EXPECT_EQ(m.writer.WithSegments([](SegmentOutput& o) { return o.SegmentNumber(); }), 1u)
        << "armed, not cut";
    m.Step();  // frame 18: the key frame
    EXPECT_EQ(m.writer.WithSegments([](SegmentOutput& o) { return o.SegmentNumber(); }), 2u);
    m.Finish();
    const Bytes b = ReadFile(m.dir.File("cam2.ts"));
    ASSERT_GE(b.size(), 5u * 188);
    EXPECT_EQ(Pids(Bytes(b.begin(), b.begin() + 4 * 188)),
              (std::vector<uint16_t>{0x0000, 0x0110, 0x0100, 0x1011}));
    EXPECT_NEAR(PtsAt(&b[564]), 0.09 + 0.72, 1e-4);
    EXPECT_NEAR(m.seen.at(0).seconds, 0.72, 2e-5);
    EXPECT_EQ(m.seen.at(0).key, 1);
}

// Where the cut falls at the tick: audio alone, video before its first key
// frame, and groups of pictures longer than two durations.
TEST(KeyFrameSegments, CutsAtTheTickWithoutAUsableKeyFrame) {
    struct Case {
        const char* name;
        bool video, audio;
        int gop;
        size_t cuts;  // in 5 s of media, cut ticks at 1.02, 2.04, 3.06, 4.08
    };
    const Case cases[] = {
        {"audio alone", false, true, 1, 4},
        {"no key frame yet", true, true, 1000, 4},
        {"6 s groups", true, false, 150, 2},  // armed at one cut tick, cut at the next
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KeyMux m(1000, c.gop, c.video, c.audio);
        ASSERT_TRUE(m.ok);
        if (c.gop == 1000) m.keyOffset = 1;  // frame 0 is no key frame
        std::vector<uint32_t> cutAt;
        m.onTick = [&] {
            if (m.writer.WithSegments([](SegmentOutput& o) { return o.SegmentNumber(); }) !=
                cutAt.size() + 1)
                cutAt.push_back(m.ticks);
        };
        m.Run(5.0);
        ASSERT_EQ(cutAt.size(), c.cuts);
        for (size_t k = 0; k < cutAt.size(); ++k) {
            EXPECT_EQ(cutAt[k] % 34, 0u) << "a cut tick";
        }
        m.Finish();
        for (size_t k = 1; k < m.seen.size(); ++k) {
            const Bytes& b = m.seen[k].bytes;
            ASSERT_GE(b.size(), 3u * 188);
            EXPECT_EQ(Pids(Bytes(b.begin(), b.begin() + 3 * 188)),
                      (std::vector<uint16_t>{0x0000, 0x0110, 0x0100}));
            EXPECT_EQ(m.seen[k].key, 0);
        }
        if (c.gop == 150) {
            // 2.04 s segments: the target duration rises to 2 and stays.
            EXPECT_EQ(ParseListing(m.seen.back().playlist).target, 2);
            EXPECT_FALSE(ParseListing(m.seen.back().playlist).independent);
        }
    }
}

// Entries' durations are the media time between segment starts, whatever
// the group length; the target duration rises with the longest rounded one.
TEST(KeyFrameSegments, EntriesGiveTheMediaTimeBetweenSegmentStarts) {
    KeyMux m(1000, 35, true, true);  // 1.4 s groups
    ASSERT_TRUE(m.ok);
    m.Run(20.0);
    m.Finish();
    ASSERT_GE(m.seen.size(), 10u);
    for (size_t k = 0; k + 1 < m.seen.size(); ++k) {
        const double start = FirstVideoPts(m.seen[k].bytes), next = FirstVideoPts(m.seen[k + 1].bytes);
        EXPECT_NEAR(m.seen[k].seconds, next - start, 1e-4) << k;
        EXPECT_NEAR(m.seen[k].seconds, 1.4, 1e-4) << k;
    }
    // The last: to the end of its last frame's 40 ms.
    EXPECT_NEAR(m.seen.back().seconds, 20.0 - (FirstVideoPts(m.seen.back().bytes) - 0.09), 1e-4);
    const Listing l = ParseListing(Text(ReadFile(m.dir.File("live.m3u8"))));
    EXPECT_EQ(l.target, 1);  // 1.4 rounds to 1
    EXPECT_TRUE(l.end);
    // Three target durations from three 1.4 s entries.
    EXPECT_EQ(l.numbers.size(), 3u);
    EXPECT_EQ(l.durations[0], 1.4);
}

TEST(KeyFrameSegments, PlaylistLines) {
    // The configured duration rounded up; the header and the first entry.
    KeyMux m(2999, 75, true, false);
    ASSERT_TRUE(m.ok);
    m.Run(6.04);
    const std::string text = Text(ReadFile(m.dir.File("live.m3u8")));
    EXPECT_EQ(text,
              "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:3\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n"
              "#EXT-X-INDEPENDENT-SEGMENTS\r\n#EXTINF:3.000,\r\nhttp://192.0.2.7/cam1.ts\r\n"
              "#EXTINF:3.000,\r\nhttp://192.0.2.7/cam2.ts\r\n");
    m.Finish();
    // A muxer resumed on it finds the sequence number on its fourth line.
    TsWriter resumed(TsWriter::ClockDrive::kCaller);
    ASSERT_TRUE(resumed.Open(nullptr, m.dir.File("cam.ts").c_str(), m.dir.File("live.m3u8").c_str(),
                             "/cam", "192.0.2.7", nullptr, nullptr, 1));
    EXPECT_EQ(resumed.WithSegments([](SegmentOutput& o) { return o.FirstSegmentNumber(); }), 2u);
    resumed.Finish();
}

// The tick's mode keeps its cut, its playlist and its file names, and the
// segments read in order have no continuity error there either.
TEST(KeyFrameSegments, TickModeKeepsItsCutAndContinuity) {
    KeyMux m(1000, 25, true, true, 1);
    ASSERT_TRUE(m.ok);
    m.Run(8.0);
    m.Finish();
    ASSERT_EQ(m.seen.size(), 8u);  // segment 8: the 0.84 s since the last cut
    std::vector<Bytes> segments;
    for (const Seen& s : m.seen) segments.push_back(s.bytes);
    EXPECT_EQ(ContinuityError(segments), "");
    EXPECT_NE(Pid(&segments[1][0]), 0x0000) << "a tick's cut, no tables repeated";
    const Listing l = ParseListing(m.seen[3].playlist);
    EXPECT_EQ(l.numbers, (std::vector<long>{3, 4}));
    EXPECT_EQ(l.durations, (std::vector<double>{1, 1}));
    // Segment 1 is told at the second cut, the first to write a playlist.
    EXPECT_EQ(ParseListing(m.seen[0].playlist).numbers, (std::vector<long>{1, 2}));
    EXPECT_EQ(m.seen[0].sequence, 1u);
}

TEST(KeyFrameSegments, SettersBeforeTheFirstFrameOnly) {
    KeyMux m(1000, 25);
    ASSERT_TRUE(m.ok);
    EXPECT_FALSE(m.writer.SetSegmentMode(2));
    EXPECT_FALSE(m.writer.SetSegmentMode(-1));
    EXPECT_TRUE(m.writer.SetSegmentMode(0));
    m.Step();
    EXPECT_FALSE(m.writer.SetSegmentMode(1));
    EXPECT_FALSE(m.writer.InstallSegmentCallback(nullptr, nullptr));
    m.Run(3.0);
    EXPECT_EQ(m.seen.size(), 2u);
}

// Single-file mode writes the same one-entry playlist and file in both
// modes.
TEST(KeyFrameSegments, SingleFileIsTheSameInBothModes) {
    std::vector<std::string> playlists;
    std::vector<Bytes> files;
    for (int mode : {0, 1}) {
        KeyMux m(1000, 25, true, true, mode);
        ASSERT_TRUE(m.ok);
        ASSERT_TRUE(m.writer.SetSegmentDuration(0));
        m.Run(4.0);
        m.Finish();
        playlists.push_back(Text(ReadFile(m.dir.File("live.m3u8"))));
        files.push_back(ReadFile(m.dir.File("cam.ts")));
        EXPECT_TRUE(m.seen.empty());
    }
    EXPECT_EQ(playlists[0], playlists[1]);
    EXPECT_TRUE(files[0] == files[1]);
    EXPECT_GT(files[0].size(), 100u * 188);
}
