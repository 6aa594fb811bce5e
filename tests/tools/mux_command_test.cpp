// The mux subcommand's exits and messages for bad arguments, bad input and
// failing output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ts188test::Bytes;
using ts188test::TempDir;

using Outcome = ts188test::CommandResult;

// Only the program path is quoted here. The arguments are joined on as they stand, so a caller
// that needs a space inside one argument brings its own quotes, as the `--host "a b"` case does.
Outcome Mux(const std::string& args, const TempDir& dir) {
    return ts188test::RunCommand("\"" + std::string(TS188_CLI_PATH) + "\" mux " + args,
                                 dir.File("stderr.txt"));
}

using ts188test::Clip;
using ts188test::WriteFile;

// Each case must be turned down while the arguments are read: exit status 2, a message naming the
// option, and the usage text. Status 1 is kept for runs that start with well-formed arguments and
// then fail, which the next test covers.
TEST(MuxCommand, RefusesBadArgumentsWithUsage) {
    TempDir dir;
    // Both inputs are real clips, so in the rows that start with them the option under test is the
    // only thing wrong. The leading space doesn't matter to the command line, and the rows can
    // append to it directly.
    const std::string clips =
        " --video " + Clip("clip_h264.h264") + " --audio " + Clip("clip_aac.adts");
    // `message` is matched as a substring of the error output, so a row needs just the part that
    // identifies its rule. Numeric rows sit close to the limit where they can: 999 is one below
    // the smallest segment length of 1000.
    const struct {
        std::string args;
        const char* message;
    } cases[] = {
        {clips, "--record is required"},
        {"--record x.ts", "give --video, --audio or both"},
        {clips + " --record x.ts --codec vp9", "--codec must be one of h264|hevc|mpeg2"},
        {clips + " --record x.ts --fps 0", "--fps must lie between"},
        {clips + " --record x.ts --frobnicate", "unknown option --frobnicate"},
        {clips + " --record x.ts --resume", "--resume needs --hls"},
        {clips + " --record x.ts --segment-ms 2000", "--segment-ms needs --hls"},
        {clips + " --record x.ts --host 127.0.0.1", "--host needs --hls or --fixed-playlist"},
        {clips + " --record x.ts --fixed-url /a.m3u8", "--fixed-url needs --fixed-playlist"},
        {clips + " --record x.ts --fixed-playlist a.m3u8", "--fixed-playlist needs --fixed-url"},
        {clips + " --hls d --segment-ms 999", "--segment-ms must lie between 1000 and"},
        {clips + " --hls d --segment-ms 1500.5", "whole number of milliseconds"},
        {clips + " --hls d --single-file --segment-ms 2000", "--single-file takes no --segment-ms"},
        {clips + " --hls d --url-path hls/cam", "--url-path must start with '/'"},
        {clips + " --hls d --host \"a b\"", "--host must be a host name"},
        {clips + " --hls d --host h/x", "--host must be a host name"},
        {clips + " --hls d --fixed-playlist f.m3u8 --fixed-url x.m3u8", "--fixed-url must start"},
        {clips + " --hls d --fast --loop", "--loop with --fast needs --duration"},
    };
    // The checks are EXPECT, not ASSERT, so one failing row doesn't hide the rows after it.
    for (const auto& c : cases) {
        const Outcome o = Mux(c.args, dir);
        EXPECT_EQ(o.status, 2) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << o.err;
        EXPECT_NE(o.err.find("usage: ts188 mux"), std::string::npos) << o.err;
    }
}

// The arguments are well formed here and the fault lies in the files or paths they name. Hence
// exit status 1, and no check for the usage text.
TEST(MuxCommand, ReportsInputAndOutputFailures) {
    TempDir dir;
    const Bytes aac = ts188test::ReadFile(Clip("clip_aac.adts"));
    // The last ADTS frame's header still states the full length, but 10 of its bytes are gone, so
    // the reader runs out of data inside that frame.
    WriteFile(dir.File("cut.adts"), Bytes(aac.begin(), aac.end() - 10));
    WriteFile(dir.File("empty.h264"), {});
    // Over a megabyte of output, so that the recording's stdio buffer must
    // be written out while frames still come.
    Bytes big;
    const Bytes h264 = ts188test::ReadFile(Clip("clip_h264.h264"));
    // An H.264 elementary stream is split at its start codes, so copies joined end to end still
    // read as one longer stream.
    for (int i = 0; i < 16; ++i) big.insert(big.end(), h264.begin(), h264.end());
    WriteFile(dir.File("big.h264"), big);

    const std::string out = " --record " + dir.File("out.ts");
    // The output rows fail at different stages. A missing parent folder stops the recording from
    // being created; /dev/full opens normally and fails only when bytes are written, which is why
    // it gets the big input; /dev/null is not a folder, so nothing can be made beneath it. The
    // "would both be" rows point two outputs at one path, such as hls/cam.ts for the recording and
    // the single file.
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
        {"--fast --video " + Clip("clip_h264.h264") + " --hls /dev/null/hls",
         "cannot create the HLS folder '/dev/null/hls'"},
        {"--fast --video " + Clip("clip_h264.h264") + " --record " + dir.File("hls/cam.ts") +
             " --hls " + dir.File("hls") + " --single-file",
         "the recording and the single file would both be"},
        {"--fast --video " + Clip("clip_h264.h264") + " --hls " + dir.File("hls") +
             " --fixed-playlist " + dir.File("hls/live.m3u8"),
         "the rolling playlist and the one-entry playlist would both be"},
        {"--fast --video " + Clip("clip_h264.h264") + " --hls " + dir.File("hls") +
             " --host 127.0.0.1 --url-path /" + std::string(300, 'u'),
         "longer than the playlists allow"},
    };
    for (const auto& c : cases) {
        const Outcome o = Mux(c.args, dir);
        EXPECT_EQ(o.status, 1) << c.args;
        EXPECT_NE(o.err.find(c.message), std::string::npos) << c.args << ": " << o.err;
    }
}

// A bad last frame makes the command fail, yet what was written before it must remain a complete
// stream: whole packets, with the closing packet in place.
TEST(MuxCommand, TruncatedAudioStillLeavesAFinishedRecording) {
    TempDir dir;
    const Bytes aac = ts188test::ReadFile(Clip("clip_aac.adts"));
    WriteFile(dir.File("cut.adts"), Bytes(aac.begin(), aac.end() - 10));
    const Outcome o =
        Mux("--fast --summary --audio " + dir.File("cut.adts") + " --record " + dir.File("out.ts"),
            dir);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.out.find("0 video frames, 188 audio frames"), std::string::npos) << o.out;
    const Bytes ts = ts188test::ReadFile(dir.File("out.ts"));
    // This has to stop the test: with fewer than 188 bytes, the unsigned subtraction below would
    // wrap and index far outside the buffer.
    ASSERT_GE(ts.size(), 188u);
    EXPECT_EQ(ts.size() % 188, 0u);
    EXPECT_EQ(ts188test::Pid(&ts[ts.size() - 188]), 0x0195);  // the summary packet closes it
}

// The 188-byte packets of a stream file, sorted: the recording and the HLS
// files get the same packets, but a clock tick may fall between them in a
// different place.
std::vector<Bytes> SortedPackets(const std::vector<std::string>& paths) {
    std::vector<Bytes> packets;
    for (const std::string& path : paths) {
        const Bytes b = ts188test::ReadFile(path);
        // An ASSERT can't be used in a function that returns a value. The loop bound therefore
        // copes with an odd size by itself, leaving out a trailing partial packet.
        EXPECT_EQ(b.size() % 188, 0u) << path;
        for (size_t i = 0; i + 188 <= b.size(); i += 188) packets.emplace_back(&b[i], &b[i + 188]);
    }
    // Sorting drops the order but keeps repeats, so two equal results mean the same packets, each
    // the same number of times.
    std::sort(packets.begin(), packets.end());
    return packets;
}

// The packets of a muxer's segments in order, less what the key-frame mode
// adds at the start of each segment after the muxer's first: the repeated
// PAT and PMT and the clock packet.
std::vector<Bytes> SortedSegmentPackets(const std::vector<std::string>& paths) {
    std::vector<Bytes> packets;
    for (size_t k = 0; k < paths.size(); ++k) {
        const Bytes b = ts188test::ReadFile(paths[k]);
        EXPECT_EQ(b.size() % 188, 0u) << paths[k];
        // The first path must be the first segment its run wrote. That segment's opening tables
        // and clock packet are in the recording too, so they stay; later segments lose 3 * 188 =
        // 564 bytes.
        const size_t skip = k == 0 ? 0 : 3;
        EXPECT_GE(b.size(), skip * 188) << paths[k];
        for (size_t i = skip * 188; i + 188 <= b.size(); i += 188)
            packets.emplace_back(&b[i], &b[i + 188]);
    }
    std::sort(packets.begin(), packets.end());
    return packets;
}

// Line endings are kept as they are, so the playlist comparisons also check each CR LF.
std::string Text(const std::string& path) {
    const Bytes b = ts188test::ReadFile(path);
    return std::string(b.begin(), b.end());
}

TEST(MuxCommand, SingleFileWithOneEntryPlaylists) {
    TempDir dir;
    // Nothing creates out/hls beforehand, so the command has to make both levels. The --url-path
    // value supplies the URLs: /hls/cam gives /hls/cam.ts for the media, and live.m3u8 takes the
    // place of its last part for the playlist.
    const Outcome o =
        Mux("--fast --video " + Clip("clip_h264.h264") + " --audio " + Clip("clip_aac.adts") +
                " --record " + dir.File("cam.ts") + " --hls " + dir.File("out/hls") +
                " --single-file --host 127.0.0.1:8080 --url-path /hls/cam"
                " --fixed-playlist " +
                dir.File("fixed.m3u8"),
            dir);
    ASSERT_EQ(o.status, 0) << o.err;
    // With --single-file the media goes to cam.ts, with no numbered segments.
    EXPECT_FALSE(ts188test::FileExists(dir.File("out/hls/cam1.ts")));
    EXPECT_EQ(Text(dir.File("out/hls/live.m3u8")),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n#EXTINF:1,\r\n"
              "http://127.0.0.1:8080/hls/cam.ts\r\n");
    // By default the one-entry playlist names the rolling playlist's URL.
    EXPECT_EQ(Text(dir.File("fixed.m3u8")),
              "#EXTM3U\r\n#EXT-X-TARGETDURATION:1\r\n#EXT-X-MEDIA-SEQUENCE:1\r\n#EXTINF:1,\r\n"
              "http://127.0.0.1:8080/hls/live.m3u8");
    const std::vector<Bytes> record = SortedPackets({dir.File("cam.ts")});
    // Without a minimum, two empty files would pass the comparison below.
    EXPECT_GT(record.size(), 500u);
    EXPECT_TRUE(record == SortedPackets({dir.File("out/hls/cam.ts")}));
}

// Real time, segments opened at the clip's key frames (one a second): 2.6 s
// of media give segments of 1, 1 and 0.6 s, all listed, and the end of the
// stream closes the list.
TEST(MuxCommand, RollingSegmentsThenResume) {
    TempDir dir;
    const std::string hls = dir.File("hls");
    // There is no --fast, so each of the two runs takes about 2.6 s of real time.
    const std::string args = "--video " + Clip("clip_h264.h264") + " --audio " +
                             Clip("clip_aac.adts") + " --duration 2.6 --segment-ms 1000" +
                             " --host 127.0.0.1:8080 --hls " + hls;
    const Outcome first = Mux(args + " --record " + dir.File("cam.ts"), dir);
    ASSERT_EQ(first.status, 0) << first.err;
    // The text stops just before the sequence number, because the two runs expect different ones.
    const std::string header = "#EXTM3U\r\n#EXT-X-VERSION:3\r\n#EXT-X-TARGETDURATION:1\r\n"
                               "#EXT-X-MEDIA-SEQUENCE:";
    const auto entry = [](const char* seconds, int n) {
        return std::string("#EXTINF:") + seconds + ",\r\nhttp://127.0.0.1:8080/cam" +
               std::to_string(n) + ".ts\r\n";
    };
    EXPECT_EQ(Text(hls + "/live.m3u8"), header + "1\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n" +
                                            entry("1.000", 1) + entry("1.000", 2) +
                                            entry("0.600", 3) + "#EXT-X-ENDLIST\r\n");
    // Ending the stream must not open a further, empty segment. It also means that the cam4.ts
    // checked later can only come from the resumed run.
    EXPECT_FALSE(ts188test::FileExists(hls + "/cam4.ts"));
    EXPECT_TRUE(SortedPackets({dir.File("cam.ts")}) ==
                SortedSegmentPackets({hls + "/cam1.ts", hls + "/cam2.ts", hls + "/cam3.ts"}))
        << "the segments do not hold the recording's packets";

    // Resumed from sequence 1: the first segment is 2, written afresh, and
    // the new list is live until this run ends too.
    const Bytes oldFirst = ts188test::ReadFile(hls + "/cam1.ts");
    // The same paths are used again: cam.ts now holds this run's recording, and the old cam2.ts
    // and cam3.ts are replaced.
    const Outcome second = Mux(args + " --record " + dir.File("cam.ts") + " --resume", dir);
    ASSERT_EQ(second.status, 0) << second.err;
    // The sequence number is that of the first listed segment, so the whole list moves up by one:
    // 2, 3, 4 in place of 1, 2, 3.
    EXPECT_EQ(Text(hls + "/live.m3u8"), header + "2\r\n#EXT-X-INDEPENDENT-SEGMENTS\r\n" +
                                            entry("1.000", 2) + entry("1.000", 3) +
                                            entry("0.600", 4) + "#EXT-X-ENDLIST\r\n");
    EXPECT_TRUE(ts188test::ReadFile(hls + "/cam1.ts") == oldFirst) << "left alone";
    // cam2.ts comes first because it is this run's opening segment, and so it keeps its leading
    // packets in the comparison.
    EXPECT_TRUE(SortedPackets({dir.File("cam.ts")}) ==
                SortedSegmentPackets({hls + "/cam2.ts", hls + "/cam3.ts", hls + "/cam4.ts"}));
}

}  // namespace
