// One paced 60 s live run per group length (1 s, the bundled clip; 2 s, a
// clip made with ffmpeg) with 1 s segments, shared by every check: each
// segment starts with PAT, PMT and a key frame (a packet walk, and ffprobe
// on the segment alone: its first picture a key frame, no error line);
// m3u8-parser reads every playlist written during the run; hls.js in
// Chromium plays along and reaches its first picture; ffmpeg reads the live
// playlist over HTTP and decodes every frame from the first one it gets.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "hls/live_hls.h"
#include "support/test_support.h"

namespace {

using hlstest::Child;
using hlstest::CommandResult;
using hlstest::Lines;
using hlstest::LiveRun;
using ts188test::Bytes;

// Passed to the muxer as the length of the run, and the base of the least segment count asked for
// below.
constexpr double kRunSeconds = 60.0;

// The first video PES of a segment: whether it begins with an IDR picture
// (NAL type 5) or the parameter sets before one (7, 8), as H.264 key frames do.
bool FirstVideoFrameIsKey(const Bytes& b, std::string* why) {
    // Walks whole packets; the first video packet that starts a unit settles the answer, so later
    // key frames in the segment cannot hide a bad start.
    for (size_t at = 0; at + 188 <= b.size(); at += 188) {
        const uint8_t* p = &b[at];
        if (ts188test::Pid(p) != 0x1011 || !ts188test::UnitStart(p)) continue;
        // Bit 0x20 of byte 3 says that an adaptation field precedes the payload, with its length
        // in byte 4: a length of 7 puts the payload at 5 + 7 = 12, no field puts it at 4.
        size_t h = (p[3] & 0x20) ? 5 + p[4] : 4;
        // Nine fixed bytes, the last of which holds the length of the optional fields after them.
        // With a 5-byte PTS alone and a payload at 4, the elementary stream starts at 4 + 9 + 5 =
        // 18.
        h += 9 + p[h + 8];  // the PES header
        // The bound keeps p[i + 3] inside this packet, so the start code has to lie in the first
        // packet of the picture.
        for (size_t i = h; i + 4 < 188; ++i) {
            if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
                // The low five bits of the byte after the start code are the NAL type: 0x65 gives
                // 5, 0x67 gives 7, 0x09 gives 9.
                const int type = p[i + 3] & 0x1F;
                if (type == 9) continue;  // the access unit delimiter
                // Any other type in this place, such as a non-IDR slice (1), makes the segment
                // fail and is named in why.
                if (type == 5 || type == 7 || type == 8) return true;
                *why = "first NAL unit of type " + std::to_string(type);
                return false;
            }
        }
        *why = "no NAL unit in the first packet";
        return false;
    }
    *why = "no video";
    return false;
}

// What ffprobe said of one segment file. The defaults describe a failure, so a probe that yields
// nothing does not pass.
struct FfprobeVerdict {
    int status = -1;
    std::vector<std::string> errors;
    bool firstKey = false;
    int pictures = 0;
};

// With "-v error" stderr carries nothing below error level, so each non-empty line there counts as
// an error; stdout has one line per picture, beginning with its key_frame flag.
FfprobeVerdict ProbeAlone(const std::string& path, const std::string& scratch) {
    FfprobeVerdict v;
    const CommandResult r = hlstest::Run({"ffprobe", "-v", "error", "-select_streams", "v",
                                          "-show_frames", "-show_entries", "frame=key_frame",
                                          "-of", "csv=p=0", path},
                                         scratch, 30.0);
    v.status = r.status;
    for (const std::string& l : Lines(r.err))
        if (!l.empty()) v.errors.push_back(l);
    for (const std::string& l : Lines(r.out)) {
        if (l.empty()) continue;
        // The post-increment counts every picture but lets the first one alone decide firstKey.
        if (v.pictures++ == 0) v.firstKey = l[0] == '1';
    }
    return v;
}

// The 2 s group clip: 4 s of 25 frames a second, an IDR every 50 frames.
std::string MakeTwoSecondGroupClip(const std::string& dir, std::string* error) {
    const std::string path = dir + "/gop2.h264";
    // Equal largest and smallest key frame distances, with scene cut detection off, hold the
    // groups at exactly 50 frames: 50 / 25 = 2 s, two groups in the clip.
    const CommandResult r = hlstest::Run(
        {"ffmpeg", "-nostdin", "-v", "error", "-y", "-f", "lavfi", "-i",
         "testsrc=size=320x240:rate=25:duration=4", "-c:v", "libx264", "-profile:v", "baseline",
         "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-f", "h264",
         path},
        dir, 60.0);
    if (r.status != 0) *error = r.err;
    // An empty path tells the caller that encoding failed; error then holds ffmpeg's stderr.
    return r.status == 0 ? path : "";
}

// The parameter is the group length in seconds.
class KeyFrameRun : public ::testing::TestWithParam<int> {};

// Works in two phases: while the muxer runs, the players read over HTTP and the playlists and
// segments are copied aside; once it has ended, the copies and the players' logs are checked. The
// copying must happen live, because the muxer deletes segments some time after they leave the
// playlist.
TEST_P(KeyFrameRun, EveryConsumerAcceptsEverySegment) {
    const int gop = GetParam();
    REQUIRE_TOOL("ffmpeg", "ffmpeg");
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    REQUIRE_BROWSER_HARNESS(chromium);
    TS188_SKIP_UNLESS_EMPTY(hlstest::MissingNodePackages({"m3u8-parser"}));

    LiveRun run;
    std::string error, video;
    if (gop == 2) {
        video = MakeTwoSecondGroupClip(run.dir(), &error);
        ASSERT_FALSE(video.empty()) << error;
    }
    // Taken before the muxer starts, on the system clock, so that it can be compared with the
    // epoch times in the player's position lines.
    const auto started = std::chrono::system_clock::now();
    ASSERT_TRUE(run.Start(kRunSeconds, false, &error, video)) << error;
    ASSERT_TRUE(run.WaitForPlaylist(15.0)) << run.muxerLog();

    // The players join while the run goes on.
    const std::string screenshot =
        hlstest::ArtifactDir() + "/hls_key_frames_gop" + std::to_string(gop) + ".png";
    Child player, reader;
    ASSERT_TRUE(player.Start({"node", hlstest::ScriptDir() + "/play_live.js", run.Url("/live.m3u8"),
                              chromium, screenshot, "6", "45"},
                             run.dir() + "/player.out", run.dir() + "/player.err",
                             hlstest::ScriptDir()));
    // "level+info" puts a tag such as [error] on log lines and showinfo logs a line per decoded
    // picture; both are searched for in reader.err below. "-copyts" keeps the stream's own
    // timestamps.
    ASSERT_TRUE(reader.Start({"ffmpeg", "-nostdin", "-loglevel", "level+info", "-copyts", "-i",
                              run.Url("/live.m3u8"), "-map", "0:v", "-vf", "showinfo", "-f", "null",
                              "-"},
                             run.dir() + "/reader.out", run.dir() + "/reader.err"));

    // Meanwhile every playlist and every listed segment is kept as written.
    const std::string kept = run.dir() + "/kept";
    ::mkdir(kept.c_str(), 0755);
    std::vector<std::string> playlists;
    // Numbers of the segments already copied; being ordered, it also gives the checks below the
    // segments in sequence.
    std::set<long> copied;
    std::string lastText;
    const auto keepListed = [&] {
        const std::string text = hlstest::ReadText(run.playlistPath());
        // Polling is much faster than cutting, so most reads find the text unchanged; skipping
        // those stores each version once.
        if (text.empty() || text == lastText) return;
        lastText = text;
        const std::string path = kept + "/playlist" + std::to_string(playlists.size()) + ".m3u8";
        std::FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
        playlists.push_back(path);
        // This second read may already see a newer playlist than text. Its segments are then
        // copied early, and the next poll stores the newer text and skips them.
        for (const std::string& uri : hlstest::ReadPlaylist(run.playlistPath()).uris) {
            const long n = hlstest::SegmentNumber(uri, LiveRun::kStem);
            // insert reports false for a number seen before, so a segment listed in several
            // playlists is copied the first time alone.
            if (n < 0 || !copied.insert(n).second) continue;
            const Bytes b = ts188test::ReadFile(run.hlsDir() + "/live" + std::to_string(n) + ".ts");
            std::FILE* s = std::fopen((kept + "/live" + std::to_string(n) + ".ts").c_str(), "wb");
            std::fwrite(b.data(), 1, b.size(), s);
            std::fclose(s);
        }
    };
    while (run.muxer().Running()) {
        keepListed();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The closing playlist may be written between the last poll and the muxer's exit; this call
    // picks it up.
    keepListed();
    EXPECT_EQ(run.muxer().Wait(1.0), 0) << run.muxerLog();
    // Any status from 0 up passes: here it matters that the players came to an end, and their
    // output is judged further down.
    EXPECT_GE(player.Wait(30.0), 0) << "hls.js still running";
    EXPECT_GE(reader.Wait(30.0), 0) << "ffmpeg still reading";

    // The segments, each alone.
    ASSERT_GE(copied.size(), size_t(kRunSeconds * 0.9 / gop));
    std::map<long, double> firstPts;
    int keyStarts = 0, cleanProbes = 0;
    for (long n : copied) {
        SCOPED_TRACE("segment " + std::to_string(n));
        const std::string path = kept + "/live" + std::to_string(n) + ".ts";
        const Bytes b = ts188test::ReadFile(path);
        // Must stop the test on a short file, since the next lines read the first two packets
        // directly.
        ASSERT_GE(b.size(), 4u * 188);
        EXPECT_EQ(ts188test::Pid(&b[0]), 0x0000) << "PAT first";
        EXPECT_EQ(ts188test::Pid(&b[188]), 0x0110) << "then the PMT";
        std::string why;
        const bool key = FirstVideoFrameIsKey(b, &why);
        EXPECT_TRUE(key) << why;
        keyStarts += key;
        const FfprobeVerdict v = ProbeAlone(path, run.dir());
        EXPECT_EQ(v.status, 0);
        EXPECT_TRUE(v.errors.empty()) << v.errors.front();
        EXPECT_TRUE(v.firstKey) << "ffprobe's first picture is no key frame";
        // At 25 pictures a second a 1 s segment holds about 25, so 20 leaves some room.
        EXPECT_GE(v.pictures, 20);
        cleanProbes += v.status == 0 && v.errors.empty() && v.firstKey;
    }

    // Every playlist through m3u8-parser.
    std::vector<std::string> argv = {"node", hlstest::ScriptDir() + "/parse_playlist_files.js"};
    argv.insert(argv.end(), playlists.begin(), playlists.end());
    const CommandResult parsed = hlstest::Run(argv, run.dir(), 60.0, hlstest::ScriptDir());
    ASSERT_EQ(parsed.status, 0) << parsed.err;
    int files = 0, independent = 0, warnings = 0;
    double shortestWindow = 1e9;
    double window = 0;
    int target = 0;
    bool end = false;
    // Ends the sums of one playlist. Playlists with an end tag are left out of the shortest live
    // window, and files > 0 skips the call made before the first file.
    const auto closeFile = [&] {
        if (files > 0 && !end && window < shortestWindow) shortestWindow = window;
    };
    for (const std::string& line : Lines(parsed.out)) {
        std::istringstream in(line);
        std::string key;
        in >> key;
        if (key == "file") {
            // Has to come before the resets, while window and end still belong to the previous
            // file.
            closeFile();
            ++files;
            window = 0;
            end = false;
        }
        if (key == "targetDuration") in >> target;
        if (key == "endList") end = line == "endList true";
        if (key == "independent") independent += line == "independent true";
        if (key == "warning") {
            ++warnings;
            ADD_FAILURE() << line;
        }
        if (key == "segment") {
            double d = 0;
            in >> d;
            window += d;
            // HLS compares the rounded duration with the target: 1.02 s rounds to 1 and fits a
            // target of 1, 1.6 s rounds to 2 and does not. The target line therefore has to
            // precede the segments in the parser's output.
            EXPECT_LE(std::lround(d), target) << line;
        }
    }
    // No further file line follows the last playlist, so it is closed here.
    closeFile();
    EXPECT_EQ(files, static_cast<int>(playlists.size()));
    EXPECT_EQ(independent, files) << "every segment starts with a key frame";

    // hls.js played along.
    const std::string played = hlstest::ReadText(run.dir() + "/player.out");
    EXPECT_NE(played.find("started true"), std::string::npos) << played;
    EXPECT_NE(played.find("frame first"), std::string::npos) << "no first picture:\n" << played;
    for (const std::string& l : Lines(played))
        EXPECT_NE(l.rfind("error true", 0), 0u) << l;
    // Printed in the summary but not checked; -1 remains if the player logged no position.
    // Otherwise the last position line wins.
    double behind = -1, hlsLatency = -1;
    for (const std::string& l : Lines(played)) {
        long long epochMs = 0;
        double t = 0, latency = 0;
        if (std::sscanf(l.c_str(), "position %lld %lf %lf", &epochMs, &t, &latency) == 3) {
            const double since = double(epochMs) / 1000.0 -
                                 std::chrono::duration<double>(started.time_since_epoch()).count();
            // For example, a position of 9.09 s logged 12 s after the start means 9 s of stream
            // played, so 3 s behind.
            behind = since - (t - 0.09);  // the stream's time starts at 0.09 s
            hlsLatency = latency;
        }
    }

    // ffmpeg decoded every picture from its first, a key frame, one 40 ms
    // step after another, with no error or warning.
    std::vector<double> pts;
    std::vector<bool> keys;
    std::vector<std::string> complaints;
    for (const std::string& l : Lines(hlstest::ReadText(run.dir() + "/reader.err"))) {
        if (l.find("[error]") != std::string::npos || l.find("[warning]") != std::string::npos ||
            l.find("[fatal]") != std::string::npos)
            complaints.push_back(l);
        const size_t at = l.find("pts_time:");
        // showinfo also logs lines without a picture time; these are passed over, which keeps pts
        // and keys in step.
        if (l.find("Parsed_showinfo") == std::string::npos || at == std::string::npos) continue;
        pts.push_back(std::atof(l.c_str() + at + 9));
        keys.push_back(l.find("iskey:1") != std::string::npos);
    }
    EXPECT_TRUE(complaints.empty()) << complaints.front();
    // At least 20 s of pictures; stopping here also keeps keys.front() from reading an empty
    // vector.
    ASSERT_GE(pts.size(), size_t(25 * 20)) << "pictures decoded over HTTP";
    EXPECT_TRUE(keys.front()) << "ffmpeg's first picture";
    size_t gaps = 0;
    // A missing picture makes a step of 0.08 s and a repeated one a step of 0, both 0.04 off; the
    // 2 ms tolerance absorbs rounding of the printed times.
    for (size_t k = 1; k < pts.size(); ++k) gaps += std::abs(pts[k] - pts[k - 1] - 0.04) > 0.002;
    EXPECT_EQ(gaps, 0u) << "pictures missing or repeated";

    std::cout << "[ key frames, " << gop << " s groups ] " << copied.size() << " segments: "
              << keyStarts << " start with PAT, PMT and a key frame, " << cleanProbes
              << " open alone in ffprobe with a key frame first and no error line; " << files
              << " playlists parsed, " << warnings << " warnings, shortest live window "
              << shortestWindow << " s; ffmpeg decoded " << pts.size()
              << " pictures over HTTP from a key frame, " << gaps << " gaps; hls.js "
              << behind << " s behind the muxer (its own latency figure " << hlsLatency
              << " s)\n";
}

INSTANTIATE_TEST_SUITE_P(GroupsOfPictures, KeyFrameRun, ::testing::Values(1, 2),
                         [](const ::testing::TestParamInfo<int>& i) {
                             // Gives the names Gop1s and Gop2s; gtest accepts no spaces or
                             // punctuation in them.
                             return "Gop" + std::to_string(i.param) + "s";
                         });

}  // namespace
