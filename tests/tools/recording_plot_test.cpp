// The recording plot: where a stream's time breaks (gaps, jumps, and the
// reordered pictures that are neither), and what the picture shows of them.
#include "tools/plot/recording_plot.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_support.h"

namespace {

using ts188cli::LayOutStream;
using ts188cli::PlotSample;
using ts188cli::RecordingPlotSvg;
using ts188cli::RecordingSamples;
using ts188cli::TimeBreak;

// `count` samples `interval` apart from `start`, a key frame every `keyEvery`.
std::vector<PlotSample> Samples(double start, int count, double interval = 0.04, int keyEvery = 25,
                                uint64_t size = 5000) {
    std::vector<PlotSample> out;
    for (int i = 0; i < count; ++i)
        out.push_back({start + i * interval, size, keyEvery > 0 && i % keyEvery == 0});
    return out;
}

std::vector<PlotSample> Joined(std::vector<std::vector<PlotSample>> parts) {
    std::vector<PlotSample> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(RecordingPlot, FindsGapsAndJumpsButNotReorderedPictures) {
    // Pictures with B-frames in file order: 0 3 1 2 6 4 5 ... (frame numbers).
    std::vector<PlotSample> reordered;
    for (int gop = 0; gop < 40; ++gop)
        for (int k : {0, 3, 1, 2}) reordered.push_back({10 + (gop * 4 + k) * 0.04, 3000, k == 0});

    const struct {
        const char* name;
        std::vector<PlotSample> samples;
        std::vector<TimeBreak> breaks;  // kind, axis position, width, step
    } cases[] = {
        {"even", Samples(100, 250), {}},
        {"reordered", reordered, {}},
        // 4 s of pictures, nothing for 2 s, then 4 s more.
        {"gap",
         Joined({Samples(100, 100), Samples(106, 100)}),
         {{TimeBreak::Kind::kGap, 4.0, 2.0, 2.04}}},
        // A clock that restarts: back by 50 s; the axis runs on from 4 s.
        {"jump back",
         Joined({Samples(100, 100), Samples(54, 100)}),
         {{TimeBreak::Kind::kJump, 4.0, 0, -49.96}}},
        // Far ahead: a jump, not a gap of a minute.
        {"jump ahead",
         Joined({Samples(100, 100), Samples(200, 100)}),
         {{TimeBreak::Kind::kJump, 4.0, 0, 96.04}}},
        // A short step just below the gap threshold (0.2 s): nothing.
        {"short pause", Joined({Samples(100, 100), Samples(104.15, 100)}), {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto layout = LayOutStream(c.samples, c.samples.front().time);
        EXPECT_NEAR(layout.frameInterval, 0.04, 1e-9);
        ASSERT_EQ(layout.breaks.size(), c.breaks.size());
        for (size_t i = 0; i < c.breaks.size(); ++i) {
            EXPECT_EQ(layout.breaks[i].kind, c.breaks[i].kind);
            EXPECT_NEAR(layout.breaks[i].at, c.breaks[i].at, 1e-6);
            EXPECT_NEAR(layout.breaks[i].width, c.breaks[i].width, 1e-6);
            EXPECT_NEAR(layout.breaks[i].step, c.breaks[i].step, 1e-6);
        }
        // The axis never leaves the picture: from 0 to the stream's length
        // with the jumps taken out.
        ASSERT_EQ(layout.axisTimes.size(), c.samples.size());
        for (double t : layout.axisTimes) {
            EXPECT_GE(t, 0.0);
            EXPECT_LT(t, 12.0);
        }
    }
}

TEST(RecordingPlot, DrawsRowsKeyFramesAndBreaksAsPlainSvg) {
    RecordingSamples r;
    r.name = "cam <1> & \"2\".ts";
    r.duration = 12;
    // Video: 4 s, a 2 s gap, 4 s, a jump back, 2 s; key frames once a second.
    r.video = Joined({Samples(10, 100, 0.04, 25, 4000), Samples(16, 100, 0.04, 25, 4000),
                      Samples(3, 50, 0.04, 25, 4000)});
    r.audio = Samples(10, 470, 1024 / 48000.0, 0, 400);
    const std::string svg = RecordingPlotSvg(r);

    EXPECT_EQ(svg.rfind("<svg xmlns=\"http://www.w3.org/2000/svg\"", 0), 0u);
    EXPECT_EQ(svg.find("<script"), std::string::npos);
    EXPECT_NE(svg.find("cam &lt;1&gt; &amp; &quot;2&quot;.ts"), std::string::npos);
    EXPECT_EQ(Count(svg, "class=\"bitrate\""), 2u);
    EXPECT_EQ(Count(svg, "class=\"gap\""), 1u);
    EXPECT_EQ(Count(svg, "class=\"jump\""), 1u);
    EXPECT_NE(svg.find("time jump -16.96 s"), std::string::npos) << svg;
    EXPECT_NE(svg.find("gap 2.00 s"), std::string::npos) << svg;
    EXPECT_NE(svg.find("10 key frames"), std::string::npos);
    EXPECT_NE(svg.find("1 gap, 1 time jump"), std::string::npos);
    // One key mark per key frame, each its own "M x y v12" step.
    const size_t keyPath = svg.find("class=\"key\"");
    ASSERT_NE(keyPath, std::string::npos);
    EXPECT_EQ(Count(svg.substr(keyPath, svg.find("/>", keyPath) - keyPath), "v12"), 10u);
    // Video at 4000 bytes x 25 per second: 800 kbit/s, on a scale up to 1000.
    EXPECT_NE(svg.find(">1000</text>"), std::string::npos);
    EXPECT_NE(svg.find(">500</text>"), std::string::npos);
    EXPECT_EQ(svg, RecordingPlotSvg(r)) << "the same samples give the same picture";
}

TEST(RecordingPlot, AnEmptyStreamSaysSo) {
    RecordingSamples r;
    r.name = "audio only";
    r.duration = 2;
    r.audio = Samples(0, 94, 1024 / 48000.0, 0, 400);
    const std::string svg = RecordingPlotSvg(r);
    EXPECT_EQ(Count(svg, "no samples"), 1u);
    EXPECT_EQ(Count(svg, "class=\"bitrate\""), 1u);
    EXPECT_EQ(svg.find("class=\"key\""), std::string::npos);
}

// The command: a plot beside the listing, and never over the recording.
TEST(RecordingPlot, InfoWritesThePlotButNotOverTheRecording) {
    ts188test::TempDir dir;
    const std::string cli = "\"" + std::string(TS188_CLI_PATH) + "\"";
    const std::string record = dir.File("rec.ts");
    ASSERT_EQ(ts188test::RunCommand(cli + " mux --fast --video " +
                                        ts188test::Clip("clip_h264.h264") + " --audio " +
                                        ts188test::Clip("clip_aac.adts") + " --record " + record,
                                    dir.File("mux.err"))
                  .status,
              0);
    auto o = ts188test::RunCommand(cli + " info " + record + " --plot " + dir.File("rec.svg"),
                                   dir.File("info.err"));
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.out.find("duration"), std::string::npos);
    const ts188test::Bytes svg = ts188test::ReadFile(dir.File("rec.svg"));
    EXPECT_EQ(std::string(svg.begin(), svg.end()).rfind("<svg ", 0), 0u);

    const ts188test::Bytes before = ts188test::ReadFile(record);
    o = ts188test::RunCommand(cli + " info " + record + " --plot " + record, dir.File("info.err"));
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("would overwrite the recording"), std::string::npos) << o.err;
    EXPECT_EQ(ts188test::ReadFile(record), before);
}

}  // namespace
