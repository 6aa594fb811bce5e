// ts188 mux --hls against real HLS clients: a paced, looped run of the
// bundled H.264 + AAC clip with 1 s segments, served by a loopback HTTP
// server, read by ffmpeg, parsed by m3u8-parser, probed segment by segment
// by ffprobe and played by hls.js in headless Chromium.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hls/live_hls.h"
#include "support/clock_lead.h"
#include "support/test_support.h"

namespace {

using hlstest::CommandResult;
using hlstest::Lines;
using hlstest::LiveRun;

// One packet of ffmpeg's framecrc output.
struct Crc {
    long long pts;
    long size;
    std::string hash;
    bool operator==(const Crc& o) const { return pts == o.pts && size == o.size && hash == o.hash; }
};

// framecrc lines per media type ("video", "audio").
std::map<std::string, std::vector<Crc>> ParseFrameCrc(const std::string& text) {
    std::map<int, std::string> types;
    std::map<std::string, std::vector<Crc>> out;
    for (const std::string& line : Lines(text)) {
        int index = 0;
        char type[16] = {};
        if (std::sscanf(line.c_str(), "#media_type %d: %15s", &index, type) == 2) {
            types[index] = type;
            continue;
        }
        if (line.empty() || line[0] == '#') continue;
        long long dts = 0, pts = 0, duration = 0;
        long size = 0;
        char hash[32] = {};
        if (std::sscanf(line.c_str(), "%d, %lld, %lld, %lld, %ld, %31[0-9a-fx]", &index, &dts, &pts,
                        &duration, &size, hash) == 6) {
            out[types[index]].push_back({pts, size, hash});
        }
    }
    return out;
}

// ffmpeg copying every packet of `input` into its framecrc listing.
std::vector<std::string> FrameCrcCommand(const std::string& input,
                                         std::vector<std::string> inputOptions = {}) {
    std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-v", "error"};
    argv.insert(argv.end(), inputOptions.begin(), inputOptions.end());
    for (const char* a :
         {"-i", input.c_str(), "-map", "0", "-c", "copy", "-copyts", "-f", "framecrc", "-"})
        argv.push_back(a);
    return argv;
}

// Where `part` sits inside `whole` as one unbroken run, or -1.
long FindRun(const std::vector<Crc>& whole, const std::vector<Crc>& part) {
    if (part.empty()) return -1;
    for (size_t start = 0; start + part.size() <= whole.size(); ++start) {
        if (!(whole[start] == part[0])) continue;
        size_t i = 1;
        while (i < part.size() && whole[start + i] == part[i]) ++i;
        if (i == part.size()) return static_cast<long>(start);
    }
    return -1;
}

// ffmpeg follows the live playlist over HTTP while the muxer runs and until
// the list stops changing; every frame it gets must be a frame of the
// recording, in one unbroken run of more than four seconds.
TEST(HlsLive, FfmpegReadsTheLivePlaylistOverHttp) {
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("python3", "python3");
    LiveRun run;
    std::string error;
    ASSERT_TRUE(run.Start(9.0, true, &error)) << error;
    ASSERT_TRUE(run.WaitForPlaylist(10.0)) << run.muxerLog();

    // It gives up after three reloads that bring no new segment: the end of the run.
    const CommandResult http = hlstest::Run(
        FrameCrcCommand(run.Url("/live.m3u8"), {"-m3u8_hold_counters", "3"}), run.dir(), 60.0);
    EXPECT_EQ(run.muxer().Wait(20.0), 0) << run.muxerLog();
    EXPECT_EQ(http.status, 0) << http.err;
    EXPECT_EQ(http.err, "") << "ffmpeg complained while reading over HTTP";

    const CommandResult local = hlstest::Run(FrameCrcCommand(run.recordPath()), run.dir(), 30.0);
    ASSERT_EQ(local.status, 0) << local.err;
    auto got = ParseFrameCrc(http.out);
    auto all = ParseFrameCrc(local.out);
    ASSERT_EQ(all["video"].size(), 225u);  // 9 s at 25 fps
    ts188test::ClockLead lead;  // every frame 0 to 1 s ahead of the clock
    const ts188test::Bytes recording = ts188test::ReadFile(run.recordPath());
    lead.Feed(recording.data(), recording.size());
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();
    for (const auto& [type, minimum] : {std::pair<std::string, size_t>{"video", 100},
                                        std::pair<std::string, size_t>{"audio", 187}}) {
        EXPECT_GE(got[type].size(), minimum) << type << " frames read over HTTP";
        EXPECT_GE(FindRun(all[type], got[type]), 0)
            << "the " << type << " frames read over HTTP are not one run of the recording's";
    }
    std::cout << "[ read over HTTP ] " << got["video"].size() << " video and "
              << got["audio"].size() << " audio frames of " << all["video"].size() << " and "
              << all["audio"].size() << " in the recording\n";
}

struct ParsedPlaylist {
    int status = -1;
    int targetDuration = -1;
    long mediaSequence = -1;
    std::string endList;
    std::vector<std::string> warnings;
    struct Segment {
        double duration;
        std::string uri;
        int status;
        long bytes;
    };
    std::vector<Segment> segments;
};

ParsedPlaylist ParseNodeOutput(const std::string& text) {
    ParsedPlaylist p;
    for (const std::string& line : Lines(text)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "status") in >> p.status;
        if (key == "targetDuration") in >> p.targetDuration;
        if (key == "mediaSequence") in >> p.mediaSequence;
        if (key == "endList") in >> p.endList;
        if (key == "warning") p.warnings.push_back(line);
        if (key == "segment") {
            ParsedPlaylist::Segment s{};
            in >> s.duration >> s.uri >> s.status >> s.bytes;
            p.segments.push_back(s);
        }
    }
    return p;
}

// m3u8-parser reads the served playlist as a live list of three 1 s segments
// that can all be fetched, and a later read finds the sequence advanced.
// Meanwhile the playlist on disk is compared with the newest segment file
// (it is replaced whole by each cut, so it lists the newest finished one).
TEST(HlsLive, M3u8ParserReadsTheServedPlaylist) {
    REQUIRE_TOOL("node", "nodejs");
    REQUIRE_TOOL("python3", "python3");
    TS188_SKIP_UNLESS_EMPTY(hlstest::MissingNodePackages({"m3u8-parser"}));
    hlstest::UseNodeModules();
    LiveRun run;
    std::string error;
    ASSERT_TRUE(run.Start(8.0, false, &error)) << error;
    ASSERT_TRUE(run.WaitForPlaylist(10.0)) << run.muxerLog();
    // The window fills from the first cut on: three segments from the third.
    ASSERT_TRUE(hlstest::WaitUntil(5.0, [&] {
        return hlstest::ReadPlaylist(run.playlistPath()).uris.size() >= 3;
    })) << run.muxerLog();

    std::vector<ParsedPlaylist> reads;
    for (int i = 0; i < 2; ++i) {
        if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        const CommandResult r = hlstest::Run(
            {"node", hlstest::ScriptDir() + "/parse_playlist.js", run.Url("/live.m3u8")}, run.dir(),
            20.0, hlstest::ScriptDir());
        ASSERT_EQ(r.status, 0) << r.err;
        reads.push_back(ParseNodeOutput(r.out));
        const ParsedPlaylist& p = reads.back();
        EXPECT_EQ(p.status, 200);
        EXPECT_EQ(p.targetDuration, 1);
        EXPECT_EQ(p.endList, "false");
        EXPECT_TRUE(p.warnings.empty()) << r.out;
        // The window of three target durations: three 1 s segments.
        ASSERT_EQ(p.segments.size(), 3u) << r.out;
        for (size_t k = 0; k < p.segments.size(); ++k) {
            const auto& s = p.segments[k];
            EXPECT_EQ(s.duration, 1.0);
            EXPECT_EQ(s.uri, run.segmentUrl(p.mediaSequence + static_cast<long>(k)));
            EXPECT_EQ(s.status, 200) << s.uri << " is listed but not served";
            EXPECT_GT(s.bytes, 0);
            EXPECT_EQ(s.bytes % 188, 0);
        }
    }
    EXPECT_GE(reads[1].mediaSequence, reads[0].mediaSequence + 1);

    // How far the playlist on disk trails the newest finished segment.
    std::map<long, int> lag;
    for (int i = 0; i < 20; ++i) {
        const std::vector<long> files = hlstest::SegmentsOnDisk(run.hlsDir(), LiveRun::kStem);
        const hlstest::Playlist p = hlstest::ReadPlaylist(run.playlistPath());
        if (p.valid && p.uris.size() >= 2 && !files.empty()) {
            const long newestFinished = files.back() - 1;  // the highest one is being written
            const long lastListed = hlstest::SegmentNumber(p.uris.back(), LiveRun::kStem);
            ++lag[newestFinished - lastListed];
            for (const std::string& uri : p.uris) {
                const long n = hlstest::SegmentNumber(uri, LiveRun::kStem);
                EXPECT_TRUE(std::binary_search(files.begin(), files.end(), n))
                    << uri << " is listed but gone from the folder";
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::cout << "[ playlist lag ]";
    for (const auto& [segments, times] : lag)
        std::cout << " " << segments << " segment(s): " << times;
    std::cout << "\n";
    EXPECT_EQ(run.muxer().Wait(20.0), 0) << run.muxerLog();
}

// ffprobe's verdict on one segment file read on its own.
struct SegmentProbe {
    int status = -1;
    std::vector<std::string> messages;  // ffprobe's, less the notes expected of any segment
    std::string videoCodec, audioCodec;
    int width = 0, height = 0, sampleRate = 0;
    std::vector<long long> videoPts, audioPts;
    std::vector<bool> videoKey;
    int videoFrames = 0, audioFrames = 0;
};

// Notes of a decoder that meets pictures before the first key frame, which
// refer to parameter sets of the segment before. A segment cut at the tick
// (mode 1) has them; one opened at a key frame has none, and the test
// checks that its first picture is a key frame.
bool PreKeyFrameNote(const std::string& line) {
    for (const char* note :
         {"non-existing PPS", "decode_slice_header error", "no frame!", "Last message repeated"}) {
        if (line.find(note) != std::string::npos) return true;
    }
    return false;
}

std::string Field(const std::string& line, const std::string& key) {
    const std::string tag = "|" + key + "=";
    const size_t at = line.find(tag);
    if (at == std::string::npos) return "";
    const size_t from = at + tag.size();
    return line.substr(from, line.find('|', from) - from);
}

SegmentProbe ProbeSegment(const std::string& path, const std::string& scratch) {
    SegmentProbe p;
    const CommandResult r = hlstest::Run({"ffprobe", "-v", "error", "-show_streams",
                                          "-show_packets", "-show_frames", "-of", "compact", path},
                                         scratch, 30.0);
    p.status = r.status;
    for (const std::string& line : Lines(r.err)) {
        if (!line.empty() && !PreKeyFrameNote(line)) p.messages.push_back(line);
    }
    for (const std::string& line : Lines(r.out)) {
        const std::string type = Field(line, "codec_type");
        if (line.rfind("stream|", 0) == 0) {
            if (type == "video") {
                p.videoCodec = Field(line, "codec_name");
                p.width = std::atoi(Field(line, "width").c_str());
                p.height = std::atoi(Field(line, "height").c_str());
            } else if (type == "audio") {
                p.audioCodec = Field(line, "codec_name");
                p.sampleRate = std::atoi(Field(line, "sample_rate").c_str());
            }
        } else if (line.rfind("packet|", 0) == 0) {
            const long long pts = std::atoll(Field(line, "pts").c_str());
            if (type == "video") {
                p.videoPts.push_back(pts);
                p.videoKey.push_back(Field(line, "flags").find('K') != std::string::npos);
            } else if (type == "audio") {
                p.audioPts.push_back(pts);
            }
        } else if (line.rfind("frame|", 0) == 0) {
            const std::string media = Field(line, "media_type");
            if (media == "video") ++p.videoFrames;
            if (media == "audio") ++p.audioFrames;
        }
    }
    return p;
}

// Whether the first packet of `pid` in a segment continues a PES packet of
// the segment before: packets reach the current segment one by one, so a cut
// that falls while a frame is being written splits that frame.
bool StartsInsideFrame(const ts188test::Bytes& segment, uint16_t pid) {
    for (size_t i = 0; i + 188 <= segment.size(); i += 188) {
        if (ts188test::Pid(&segment[i]) == pid) return !ts188test::UnitStart(&segment[i]);
    }
    return false;
}

// Every segment that a cut finished opens on its own in ffprobe: both
// streams with their parameters, every picture from the first key frame on
// and every audio frame decoded, and no frame lost or doubled at the cuts.
TEST(HlsLive, EveryFinishedSegmentOpensOnItsOwnInFfprobe) {
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    REQUIRE_TOOL("python3", "python3");
    LiveRun run;
    std::string error;
    ASSERT_TRUE(run.Start(8.0, false, &error)) << error;

    // A segment is finished once the next one exists; it is removed three
    // cuts later, so it is copied away at once.
    const std::string kept = run.dir() + "/kept";
    ::mkdir(kept.c_str(), 0755);
    std::set<long> copied;
    const auto keptPath = [&](long n) { return kept + "/live" + std::to_string(n) + ".ts"; };
    while (run.muxer().Running()) {
        const std::vector<long> files = hlstest::SegmentsOnDisk(run.hlsDir(), LiveRun::kStem);
        for (size_t i = 0; i + 1 < files.size(); ++i) {
            if (!copied.insert(files[i]).second) continue;
            const ts188test::Bytes b =
                ts188test::ReadFile(run.hlsDir() + "/live" + std::to_string(files[i]) + ".ts");
            std::FILE* f = std::fopen(keptPath(files[i]).c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(b.data(), 1, b.size(), f);
            std::fclose(f);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(run.muxer().Wait(1.0), 0) << run.muxerLog();
    ASSERT_GE(copied.size(), 6u) << "segments finished by a cut";
    ASSERT_EQ(*copied.begin(), 1);
    ASSERT_EQ(*copied.rbegin(), *copied.begin() + static_cast<long>(copied.size()) - 1);

    ts188test::ClockLead lead;  // over the segments in order, as a player reads them
    for (long n : copied) {
        const ts188test::Bytes b = ts188test::ReadFile(keptPath(n));
        lead.Feed(b.data(), b.size());
    }
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();

    std::vector<SegmentProbe> probes;
    for (long n : copied) {
        probes.push_back(ProbeSegment(keptPath(n), run.dir()));
        const SegmentProbe& p = probes.back();
        SCOPED_TRACE("segment " + std::to_string(n));
        // A frame split by the cut ends this segment cut short; the decoder
        // then complains about that last frame, which the next segment's
        // first packets complete.
        const ts188test::Bytes next = ts188test::ReadFile(keptPath(n + 1));
        const bool videoSplit = copied.count(n + 1) && StartsInsideFrame(next, 0x1011);
        const bool audioSplit = copied.count(n + 1) && StartsInsideFrame(next, 0x010F);
        if (videoSplit || audioSplit) {
            std::cout << "[ split frame ] segment " << n << " ends inside a "
                      << (videoSplit ? "video" : "audio") << " frame\n";
        }
        EXPECT_EQ(p.status, 0);
        for (const std::string& m : p.messages) {
            const bool fromSplit = (videoSplit && m.rfind("[h264 @", 0) == 0) ||
                                   (audioSplit && m.rfind("[aac @", 0) == 0);
            EXPECT_TRUE(fromSplit) << m;
        }
        EXPECT_EQ(p.videoCodec, "h264");
        EXPECT_EQ(p.width, 320);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.audioCodec, "aac");
        EXPECT_EQ(p.sampleRate, 48000);
        // About 1 s each (opened at the key frames once a second): 25
        // pictures, 47 audio frames, give or take a late tick.
        EXPECT_GE(p.videoPts.size(), 15u);
        EXPECT_LE(p.videoPts.size(), 40u);
        EXPECT_GE(p.audioPts.size(), 28u);
        EXPECT_LE(p.audioPts.size(), 75u);
        size_t firstKey = 0;
        while (firstKey < p.videoKey.size() && !p.videoKey[firstKey]) ++firstKey;
        ASSERT_LT(firstKey, p.videoKey.size()) << "no key frame";
        EXPECT_EQ(firstKey, 0u) << "the segment opens at a key frame";
        EXPECT_EQ(static_cast<size_t>(p.videoFrames), p.videoPts.size() - firstKey)
            << "pictures from the first key frame on that did not decode";
        EXPECT_EQ(static_cast<size_t>(p.audioFrames), p.audioPts.size());
        if (probes.size() >= 2) {
            const SegmentProbe& before = probes[probes.size() - 2];
            ASSERT_FALSE(before.videoPts.empty() || p.videoPts.empty());
            ASSERT_FALSE(before.audioPts.empty() || p.audioPts.empty());
            // Frame times truncated to 90 kHz vary by a tick either way.
            EXPECT_NEAR(p.videoPts.front() - before.videoPts.back(), 3600, 1) << "video at the cut";
            EXPECT_NEAR(p.audioPts.front() - before.audioPts.back(), 1920, 2) << "audio at the cut";
        }
    }
}

struct Playback {
    bool supported = false, hlsSupported = false, started = false;
    double advance = 0, wallSeconds = 0;
    struct Frame {
        double mean = 0, deviation = 0;
        std::string hash;
    };
    std::map<std::string, Frame> frames;
    std::vector<std::string> errors, fatalErrors, logs;
    std::vector<long> fragments;
};

Playback ParsePlayback(const std::string& text) {
    Playback p;
    for (const std::string& line : Lines(text)) {
        std::istringstream in(line);
        std::string key, value;
        in >> key;
        if (key == "supported") p.supported = (in >> value, value == "true");
        if (key == "hlsSupported") p.hlsSupported = (in >> value, value == "true");
        if (key == "started") p.started = (in >> value, value == "true");
        if (key == "advance") in >> p.advance;
        if (key == "wallSeconds") in >> p.wallSeconds;
        if (key == "frame") {
            std::string label;
            Playback::Frame f;
            in >> label >> f.mean >> f.deviation >> f.hash;
            p.frames[label] = f;
        }
        if (key == "error") {
            in >> value;
            (value == "true" ? p.fatalErrors : p.errors).push_back(line);
        }
        if (key == "fragment") {
            long sn = 0;
            in >> sn;
            p.fragments.push_back(sn);
        }
        if (key == "log") p.logs.push_back(line);
    }
    return p;
}

// hls.js in Debian's Chromium plays the live playlist while the muxer runs:
// at least 4 s of playback, no fatal error, and a picture that moves.
TEST(HlsLive, HlsJsPlaysTheLivePlaylistInChromium) {
    REQUIRE_BROWSER_HARNESS(chromium);

    LiveRun run;
    std::string error;
    // Long enough for any slow browser start; ended once playback is seen.
    ASSERT_TRUE(run.Start(60.0, false, &error)) << error;
    ASSERT_TRUE(run.WaitForPlaylist(10.0)) << run.muxerLog();

    const std::string screenshot = hlstest::ArtifactDir() + "/hls_live_chromium.png";
    std::remove(screenshot.c_str());
    const CommandResult r = hlstest::Run({"node", hlstest::ScriptDir() + "/play_live.js",
                                          run.Url("/live.m3u8"), chromium, screenshot, "4", "30"},
                                         run.dir(), 60.0, hlstest::ScriptDir());
    EXPECT_TRUE(run.muxer().Running()) << "the muxer ended before playback was seen";
    EXPECT_EQ(run.muxer().Stop(), 130) << run.muxerLog();  // finishes its files on SIGTERM
    ASSERT_EQ(r.status, 0) << r.err << r.out;

    const Playback p = ParsePlayback(r.out);
    const std::string report = r.out + "\nserver log:\n" + run.serverLog();
    EXPECT_TRUE(p.supported) << "MediaSource refuses H.264 + AAC-LC";
    EXPECT_TRUE(p.hlsSupported);
    EXPECT_TRUE(p.started) << report;
    EXPECT_GE(p.advance, 4.0) << report;
    EXPECT_TRUE(p.fatalErrors.empty()) << report;
    EXPECT_GE(p.fragments.size(), 4u) << report;
    ASSERT_EQ(p.frames.count("first"), 1u) << report;
    ASSERT_EQ(p.frames.count("last"), 1u) << report;
    // The test picture has colour bars and a moving pattern: far from flat,
    // and different a few seconds later.
    EXPECT_GT(p.frames.at("first").deviation, 20.0);
    EXPECT_GT(p.frames.at("last").deviation, 20.0);
    EXPECT_NE(p.frames.at("first").hash, p.frames.at("last").hash) << "the picture does not move";
    EXPECT_GT(ts188test::ReadFile(screenshot).size(), 1000u) << screenshot;

    std::cout << "[ hls.js ] advanced " << p.advance << " s in " << p.wallSeconds << " s, "
              << p.fragments.size() << " fragments, screenshot " << screenshot << "\n";
    for (const std::string& e : p.errors) std::cout << "[ hls.js ] " << e << "\n";
    for (const std::string& l : p.logs) std::cout << "[ hls.js ] " << l << "\n";
}

}  // namespace
