// Cuts of real recordings, made by our own muxer (through the command-line
// host) and by ffmpeg from the bundled clips, read back by ffprobe and by
// GStreamer's discoverer.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "read/ts_reader.h"
#include "support/require_tool.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188test::Bytes;
using ts188test::ReadFile;
using ts188test::TempDir;

constexpr double kGop = 1.0;              // the clips have a key frame every 25 frames at 25 fps
constexpr double kFrom = 1.5, kTo = 3.0;  // after the first video frame

using ts188test::Clip;

using ShellRun = ts188test::CommandResult;

ShellRun Shell(const std::string& command, const std::string& errFile) {
    return ts188test::RunCommand(command, errFile);
}

struct Cut {
    std::string path;
    double from = 0, to = 0;  // the interval asked for, on the source's time scale
};

class EditPeers : public testing::Test {
  protected:
    static void SetUpTestSuite() {
        missing_ = ts188test::MissingTool("ffmpeg", "ffmpeg");
        if (missing_.empty()) missing_ = ts188test::MissingTool("ffprobe", "ffmpeg");
        if (!missing_.empty()) return;
        dir_ = std::make_unique<TempDir>();
        const std::string err = dir_->File("stderr.txt");
        // Paced as a live encoder feeds it, so that the clock tick writes its
        // table groups between the frames.
        const std::string ours = dir_->File("ours.ts");
        const ShellRun mux =
            Shell(std::string("'") + TS188_CLI_PATH + "' mux --video '" + Clip("clip_h264.h264") +
                      "' --audio '" + Clip("clip_aac.adts") + "' --summary --record '" + ours +
                      "' >/dev/null",
                  err);
        ASSERT_EQ(mux.status, 0) << mux.err;
        // ffmpeg's default layout carries the PCR in each video PES start
        // packet and writes the tables straight before a key frame's, so no
        // packet on the PCR PID lies between them: the cut would take the
        // table group before, and with it the end of the previous GOP. At a
        // constant rate ffmpeg puts PCR-only packets after the tables.
        const std::string theirs = dir_->File("theirs.ts");
        const ShellRun ff = Shell("ffmpeg -hide_banner -loglevel error -y -f h264 -r 25 -i '" +
                                      Clip("clip_h264.h264") + "' -i '" + Clip("clip_aac.adts") +
                                      "' -c copy -bsf:v dump_extra=freq=keyframe -muxrate 1000000 "
                                      "-pcr_period 10 -f mpegts '" +
                                      theirs + "'",
                                  err);
        ASSERT_EQ(ff.status, 0) << ff.err;
        ours_ = CutWithCli(ours, dir_->File("ours_cut.ts"));
        theirs_ = CutWithApi(theirs, dir_->File("theirs_cut.ts"));
    }
    static void TearDownTestSuite() { dir_.reset(); }

    void SetUp() override {
        TS188_SKIP_UNLESS_EMPTY(missing_);
        ASSERT_FALSE(ours_.path.empty());
        ASSERT_FALSE(theirs_.path.empty());
    }

    static double FirstVideoTime(const std::string& path) {
        ts188::TsReader reader;
        if (reader.Open(path.c_str(), 1) != 0) return NAN;
        const auto first = reader.VideoEntry(0);
        return first ? first->time : NAN;
    }

    static Cut CutWithCli(const std::string& source, const std::string& cut) {
        const double first = FirstVideoTime(source);
        Cut c{cut, first + kFrom, first + kTo};
        char times[96];
        std::snprintf(times, sizeof times, " --from %.6f --to %.6f", c.from, c.to);
        const ShellRun r = Shell(
            std::string("'") + TS188_CLI_PATH + "' cut '" + source + "' '" + cut + "'" + times,
            dir_->File("stderr.txt"));
        EXPECT_EQ(r.status, 0) << r.err;
        return r.status == 0 ? c : Cut{};
    }

    static Cut CutWithApi(const std::string& source, const std::string& cut) {
        const double first = FirstVideoTime(source);
        Cut c{cut, first + kFrom, first + kTo};
        void* h = nullptr;
        if (TsEditCreate(source.c_str(), cut.c_str(), &h) != 0) return Cut{};
        TsEditSetInterval(h, c.from, c.to, 0, 0);
        const long r = TsEditTransform(h);
        TsEditDestroy(h);
        return r == 0 ? c : Cut{};
    }

    static std::unique_ptr<TempDir> dir_;
    static std::string missing_;  // why the suite can't run; empty when it can
    static Cut ours_, theirs_;
};

std::unique_ptr<TempDir> EditPeers::dir_;
std::string EditPeers::missing_;
Cut EditPeers::ours_, EditPeers::theirs_;

std::string Field(const std::string& text, const std::string& key) {
    const size_t at = text.find(key + "=");
    if (at == std::string::npos) return "";
    const size_t start = at + key.size() + 1;
    return text.substr(start, text.find_first_of("|\n", start) - start);
}

void CheckWithFfprobe(const Cut& cut, const std::string& errFile) {
    SCOPED_TRACE(cut.path);
    // Every video frame decoded, and not a word on stderr.
    const ShellRun all = Shell(
        "ffprobe -v error -count_frames -show_entries "
        "format=duration:stream=codec_type,nb_read_frames -of compact '" +
            cut.path + "'",
        errFile);
    EXPECT_EQ(all.status, 0);
    EXPECT_EQ(all.err, "");
    EXPECT_NE(all.out.find("codec_type=video"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("codec_type=audio"), std::string::npos) << all.out;
    const double duration = std::atof(Field(all.out, "duration").c_str());
    const double interval = cut.to - cut.from;
    // The start goes back to a key frame, at most a GOP before.
    EXPECT_GE(duration, interval - 0.1) << all.out;
    EXPECT_LE(duration, interval + kGop + 0.1) << all.out;

    // The first video packet and the first decoded frame are a key frame.
    const ShellRun first = Shell(
        "ffprobe -v error -select_streams v:0 -read_intervals %+#1 "
        "-show_entries packet=flags:frame=key_frame,pict_type -of compact '" +
            cut.path + "'",
        errFile);
    EXPECT_EQ(first.status, 0);
    EXPECT_EQ(first.err, "");
    EXPECT_EQ(Field(first.out, "flags").substr(0, 1), "K") << first.out;
    EXPECT_EQ(Field(first.out, "key_frame"), "1") << first.out;
    EXPECT_EQ(Field(first.out, "pict_type"), "I") << first.out;

    // PAT, then the PMT that the PAT names.
    const Bytes bytes = ReadFile(cut.path);
    ASSERT_GE(bytes.size(), 2u * 188);
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(cut.path.c_str(), 1), 0);
    EXPECT_EQ(ts188test::Pid(&bytes[0]), 0x0000);
    EXPECT_EQ(ts188test::Pid(&bytes[188]), reader.PmtPid());
    EXPECT_NE(reader.PmtPid(), 0u);
}

TEST_F(EditPeers, FfprobeReadsACutOfOurRecording) { CheckWithFfprobe(ours_, dir_->File("e1.txt")); }

TEST_F(EditPeers, FfprobeReadsACutOfAnFfmpegRecording) {
    CheckWithFfprobe(theirs_, dir_->File("e2.txt"));
}

TEST_F(EditPeers, GstDiscovererReadsBothCuts) {
    REQUIRE_TOOL("gst-discoverer-1.0", "gstreamer1.0-plugins-base-apps");
    for (const Cut* cut : {&ours_, &theirs_}) {
        SCOPED_TRACE(cut->path);
        const ShellRun r = Shell("gst-discoverer-1.0 '" + cut->path + "'", dir_->File("e3.txt"));
        EXPECT_EQ(r.status, 0);
        // The discoverer reports a failure in its output, not its exit status.
        EXPECT_EQ(r.out.find("error"), std::string::npos) << r.out << r.err;
        EXPECT_NE(r.out.find("H.264"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("AAC"), std::string::npos) << r.out;
        const size_t at = r.out.find("Duration: ");
        ASSERT_NE(at, std::string::npos) << r.out;
        int h = 0, m = 0;
        double s = 0;
        ASSERT_EQ(std::sscanf(r.out.c_str() + at, "Duration: %d:%d:%lf", &h, &m, &s), 3);
        const double duration = h * 3600 + m * 60 + s;
        const double interval = cut->to - cut->from;
        EXPECT_GE(duration, interval - 0.1);
        EXPECT_LE(duration, interval + kGop + 0.1);
    }
}

// Our own recording (its tables on the clock's tick, between frames) cut at
// 20 odd times: each cut's first decoded frame is its key frame, ffmpeg
// decodes it without a word, and mkvmerge makes a block of every video PES
// (it drops, without a word, frames it can't decode from the start).
TEST_F(EditPeers, OurRecordingCutAtTwentyOddTimes) {
    REQUIRE_TOOL("mkvmerge", "mkvtoolnix");
    REQUIRE_TOOL("mkvinfo", "mkvtoolnix");
    const std::string source = dir_->File("ours.ts");
    double first = 0, last = 0;
    {
        ts188::TsReader reader;
        ASSERT_EQ(reader.Open(source.c_str(), 1), 0);
        ASSERT_GT(reader.VideoCount(), 50u);
        first = reader.VideoEntry(0)->time;
        last = reader.VideoEntry(reader.VideoCount() - 1)->time;
    }
    const std::string cut = dir_->File("odd.ts"), mkv = dir_->File("odd.mkv");
    const std::string err = dir_->File("e4.txt");
    for (int k = 0; k < 20; ++k) {
        const double from = first + (last - first - 1.0) * k / 19.0 + 0.0137 * (k % 7);
        const double to = from + 0.77;
        SCOPED_TRACE(testing::Message() << "cut " << k << " from " << from);
        void* h = nullptr;
        ASSERT_EQ(TsEditCreate(source.c_str(), cut.c_str(), &h), 0);
        EXPECT_EQ(TsEditSetInterval(h, from, to, 0, 0), 0);
        EXPECT_EQ(TsEditTransform(h), 0);
        EXPECT_EQ(TsEditDestroy(h), 0);

        const ShellRun decoded = Shell("ffmpeg -nostdin -v error -i '" + cut + "' -f null -", err);
        EXPECT_EQ(decoded.status, 0);
        EXPECT_EQ(decoded.err, "");
        const ShellRun firstFrame = Shell(
            "ffprobe -v error -select_streams v:0 -read_intervals %+#1 "
            "-show_entries frame=key_frame,pict_type -of compact '" + cut + "'",
            err);
        EXPECT_EQ(Field(firstFrame.out, "key_frame"), "1") << firstFrame.out;
        EXPECT_EQ(Field(firstFrame.out, "pict_type"), "I") << firstFrame.out;

        ts188::TsReader reader;
        ASSERT_EQ(reader.Open(cut.c_str(), 1), 0);
        const ShellRun merged = Shell("mkvmerge -q -o '" + mkv + "' -A '" + cut + "'", err);
        EXPECT_EQ(merged.status, 0) << merged.out << merged.err;
        const ShellRun blocks = Shell("mkvinfo -s '" + mkv + "' | grep -c 'frame, track'", err);
        EXPECT_EQ(std::atoi(blocks.out.c_str()), static_cast<int>(reader.VideoCount()));
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace
