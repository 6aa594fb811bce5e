// ts188 mux under faults and at its end, from outside the process: a muxer
// killed with SIGKILL leaves a recording of whole packets that holds all but
// about the last second; when a run ends, players stop instead of waiting for
// more, and players that join at any moment meanwhile never miss a listed
// segment.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "hls/live_hls.h"
#include "support/require_tool.h"
#include "support/test_support.h"

namespace {

using hlstest::Lines;
using hlstest::LiveRun;

double ProbeDuration(const std::string& path, const std::string& scratch) {
    const hlstest::CommandResult r = hlstest::Run(
        {"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path},
        scratch, 30.0);
    return r.status == 0 ? std::atof(r.out.c_str()) : -1.0;
}

long long EpochMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// SIGKILL after N seconds of a paced run: the recording on disk is whole
// packets and holds at least N - 1.5 s of media (it is flushed every second).
TEST(MuxFaults, RecordingSurvivesSigkill) {
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    REQUIRE_TOOL("python3", "python3");
    constexpr double kSeconds = 6.0;
    LiveRun run;
    std::string error;
    ASSERT_TRUE(run.Start(60.0, true, &error)) << error;
    std::this_thread::sleep_for(std::chrono::duration<double>(kSeconds));
    ASSERT_TRUE(run.muxer().Running()) << run.muxerLog();
    ::kill(-run.muxer().pid(), SIGKILL);
    EXPECT_EQ(run.muxer().Wait(5.0), 128 + SIGKILL);

    const size_t size = ts188test::ReadFile(run.recordPath()).size();
    EXPECT_GT(size, 0u);
    EXPECT_EQ(size % 188, 0u) << size << " bytes: the recording ends inside a packet";
    const double duration = ProbeDuration(run.recordPath(), run.dir());
    EXPECT_GE(duration, kSeconds - 1.5) << "seconds of media left after the kill";
    // The playlist on disk is whole too, and lists segments that exist.
    const hlstest::Playlist p = hlstest::ReadPlaylist(run.playlistPath());
    ASSERT_TRUE(p.valid);
    // With a recording, segments are named after it.
    for (const std::string& uri : p.uris) {
        const long n = hlstest::SegmentNumber(uri, "record");
        EXPECT_TRUE(ts188test::FileExists(run.hlsDir() + "/record" + std::to_string(n) + ".ts"))
            << uri;
    }
    std::cout << "[ sigkill ] after " << kSeconds << " s: " << size << " bytes, " << duration
              << " s of media on disk\n";
}

// A 60 s run watched to its end: players join over and over (fetch the
// playlist, then each listed segment after a random delay of up to the
// target duration) and never get a 404; hls.js in Chromium, playing along,
// stops within a few seconds after the muxer ends, since the last playlist
// closes its list.
TEST(MuxFaults, PlayersJoinAnyTimeAndStopAtTheEnd) {
    REQUIRE_BROWSER_HARNESS(chromium);

    constexpr double kSeconds = 60.0;
    LiveRun run;
    std::string error;
    ASSERT_TRUE(run.Start(kSeconds, false, &error)) << error;
    ASSERT_TRUE(run.WaitForPlaylist(10.0)) << run.muxerLog();

    hlstest::Child joiner, player;
    ASSERT_TRUE(joiner.Start({"python3", hlstest::ScriptDir() + "/joiner.py", run.Url("/live.m3u8"),
                              "55"},
                             run.dir() + "/joiner.out", run.dir() + "/joiner.err"));
    const std::string screenshot = hlstest::ArtifactDir() + "/hls_live_end.png";
    ASSERT_TRUE(player.Start({"node", hlstest::ScriptDir() + "/play_live.js", run.Url("/live.m3u8"),
                              chromium, screenshot, "4", "90", "until-ended"},
                             run.dir() + "/player.out", run.dir() + "/player.err",
                             hlstest::ScriptDir()));

    ASSERT_TRUE(hlstest::WaitUntil(kSeconds + 15, [&] { return !run.muxer().Running(); }));
    const long long muxerEnd = EpochMs();
    EXPECT_EQ(run.muxer().Wait(1.0), 0) << run.muxerLog();
    const hlstest::Playlist last = hlstest::ReadPlaylist(run.playlistPath());
    EXPECT_NE(hlstest::ReadText(run.playlistPath()).find("#EXT-X-ENDLIST\r\n"), std::string::npos);
    EXPECT_EQ(last.uris.size(), 3u);  // the window of three 1 s segments

    EXPECT_EQ(player.Wait(30.0), 0) << hlstest::ReadText(run.dir() + "/player.err");
    bool ended = false;
    long long endedAt = 0;
    std::string fatal;
    for (const std::string& line : Lines(hlstest::ReadText(run.dir() + "/player.out"))) {
        std::istringstream in(line);
        std::string key, value, tag;
        in >> key;
        if (key == "ended") {
            in >> value >> tag >> endedAt;
            ended = value == "true";
        }
        if (key == "error" && (in >> value, value == "true")) fatal += line + "\n";
    }
    EXPECT_TRUE(fatal.empty()) << fatal;
    ASSERT_TRUE(ended) << "hls.js kept waiting after the end\n"
                       << hlstest::ReadText(run.dir() + "/player.out");
    const double stopSeconds = (endedAt - muxerEnd) / 1000.0;
    EXPECT_LT(stopSeconds, 10.0) << "seconds from the muxer's end to the player's";

    EXPECT_EQ(joiner.Wait(20.0), 0) << hlstest::ReadText(run.dir() + "/joiner.err");
    long joins = 0, segments = 0;
    std::string missing;
    for (const std::string& line : Lines(hlstest::ReadText(run.dir() + "/joiner.out"))) {
        if (line.rfind("joins ", 0) == 0) joins = std::atol(line.c_str() + 6);
        if (line.rfind("segments ", 0) == 0) segments = std::atol(line.c_str() + 9);
        if (line.rfind("missing ", 0) == 0 || line.rfind("playlistError ", 0) == 0)
            missing += line + "\n";
    }
    EXPECT_TRUE(missing.empty()) << missing;
    EXPECT_GE(joins, 20);
    std::cout << "[ end of stream ] hls.js stopped " << stopSeconds
              << " s after the muxer; joiners: " << joins << " playlists, " << segments
              << " segments, none missing\n";
}

}  // namespace
