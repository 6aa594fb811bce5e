// ts188 mux against ffprobe: the bundled clips go in, and ffprobe must find
// every frame with its bytes, its time and no complaint; a paced run must
// carry clock packets on the 30 ms tick.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/clock_lead.h"
#include "support/require_tool.h"
#include "support/test_support.h"

namespace {

using ts188test::Bytes;
using ts188test::TempDir;

using ts188test::CommandResult;

CommandResult RunCommand(const std::string& command, const TempDir& dir) {
    return ts188test::RunCommand(command, dir.File("stderr.txt"));
}

struct Packet {
    std::string type;  // "video" or "audio"
    long long pts = -1;
    bool key = false;
    Bytes data;
};

// ffprobe's packets with their bytes, parsed from its default writer: one
// "key=value" per line and, after "data=", a hex dump of `size` bytes
// ("00000000: 0000 0001 0910 ...  ascii").
std::vector<Packet> ParsePackets(const std::string& text) {
    std::vector<Packet> packets;
    std::istringstream in(text);
    std::string line;
    size_t size = 0;
    while (std::getline(in, line)) {
        if (line == "[PACKET]") {
            packets.emplace_back();
        } else if (packets.empty()) {
            continue;
        } else if (line.rfind("codec_type=", 0) == 0) {
            packets.back().type = line.substr(11);
        } else if (line.rfind("pts=", 0) == 0) {
            packets.back().pts = line.substr(4) == "N/A" ? -1 : std::stoll(line.substr(4));
        } else if (line.rfind("flags=", 0) == 0) {
            packets.back().key = line.size() > 6 && line[6] == 'K';
        } else if (line.rfind("size=", 0) == 0) {
            size = std::stoul(line.substr(5));
        } else if (line == "data=") {
            Bytes& data = packets.back().data;
            while (data.size() < size && std::getline(in, line)) {
                const size_t want = std::min<size_t>(16, size - data.size());
                size_t pos = 10;  // past "00000000: "
                for (size_t i = 0; i < want && pos + 1 < line.size(); ++i) {
                    if (line[pos] == ' ') ++pos;
                    data.push_back(
                        static_cast<uint8_t>(std::stoul(line.substr(pos, 2), nullptr, 16)));
                    pos += 2;
                }
            }
        }
    }
    return packets;
}

std::vector<Packet> Probe(const std::string& path, const TempDir& dir, std::string* warnings) {
    const CommandResult r =
        RunCommand("ffprobe -v warning -show_packets -show_data '" + path + "'", dir);
    EXPECT_EQ(r.status, 0) << r.err;
    if (warnings) *warnings = r.err;
    return ParsePackets(r.out);
}

using ts188test::Clip;

bool StartCodeAt(const Bytes& b, size_t p) {
    return b[p] == 0 && b[p + 1] == 0 && (b[p + 2] == 1 || (b[p + 2] == 0 && b[p + 3] == 1));
}

// The PES payload that the muxer makes of an H.264 access unit: a picture
// parameter set right behind the six-byte delimiter of a non-key picture is
// dropped up to the next start code, and a unit that does not begin with a
// delimiter gets one (primary_pic_type byte 10 for key pictures, 30 else).
struct H264Rules {
    int delimiters = 0;  // frames that got a delimiter
    int drops = 0;       // frames that lost a parameter set
};

Bytes ExpectedH264Payload(const Bytes& au, bool key, H264Rules& rules) {
    Bytes out;
    const bool startsWithCode = au.size() >= 4 && au[0] == 0 && au[1] == 0 &&
                                ((au[2] == 1 && au[3] != 0x09) ||
                                 (au.size() >= 5 && au[2] == 0 && au[3] == 1 && au[4] != 0x09));
    if (startsWithCode) {
        out = {0, 0, 0, 1, 0x09, static_cast<uint8_t>(key ? 0x10 : 0x30)};
        ++rules.delimiters;
    }
    size_t resume = 0;
    if (!key && au.size() >= 11 && au[6] == 0 && au[7] == 0 && au[8] == 0 && au[9] == 1 &&
        (au[10] & 0x1F) == 8) {
        for (size_t p = 11; au.size() - p >= 4; ++p) {
            if (StartCodeAt(au, p)) {
                resume = p;
                break;
            }
        }
    }
    if (resume) {
        ++rules.drops;
        out.insert(out.end(), au.begin(), au.begin() + 6);
        out.insert(out.end(), au.begin() + static_cast<long>(resume), au.end());
    } else {
        out.insert(out.end(), au.begin(), au.end());
    }
    return out;
}

size_t FirstDifference(const Bytes& a, const Bytes& b) {
    size_t i = 0;
    while (i < a.size() && i < b.size() && a[i] == b[i]) ++i;
    return i;
}

struct PairCase {
    const char* video;
    const char* audio;
    const char* codec;
    const char* audioCodec;
    double samplesPerFrame;
    double sampleRate;
};

void PrintTo(const PairCase& c, std::ostream* os) { *os << c.video << " + " << c.audio; }

class MuxFfprobe : public ::testing::TestWithParam<PairCase> {};

TEST_P(MuxFfprobe, EveryFrameArrivesWholeAndOnTime) {
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    const PairCase& c = GetParam();
    TempDir dir;
    const std::string out = dir.File("out.ts");
    const CommandResult mux =
        RunCommand(std::string(TS188_CLI_PATH) + " mux --video '" + Clip(c.video) +
                       "' --audio '" + Clip(c.audio) + "' --codec " + c.codec + " --audio-codec " +
                       c.audioCodec + " --record '" + out + "'",
                   dir);
    ASSERT_EQ(mux.status, 0) << mux.err;
    // Fed in real time (a fast feed runs ahead of the clock by design),
    // every frame leads the latest clock reference by 0 to 1 s.
    ts188test::ClockLead lead;
    const Bytes recording = ts188test::ReadFile(out);
    lead.Feed(recording.data(), recording.size());
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();

    // What went in, as ffprobe splits the elementary streams themselves.
    const std::vector<Packet> videoIn = Probe(Clip(c.video), dir, nullptr);
    const std::vector<Packet> audioIn = Probe(Clip(c.audio), dir, nullptr);
    ASSERT_FALSE(videoIn.empty());
    ASSERT_FALSE(audioIn.empty());
    EXPECT_NE(mux.out.find(std::to_string(videoIn.size()) + " video frames, " +
                           std::to_string(audioIn.size()) + " audio frames"),
              std::string::npos)
        << mux.out;

    std::string warnings;
    const std::vector<Packet> packets = Probe(out, dir, &warnings);
    EXPECT_EQ(warnings, "") << "ffprobe complained about the recording";
    std::vector<const Packet*> video, audio;
    for (const Packet& p : packets) (p.type == "video" ? video : audio).push_back(&p);
    ASSERT_EQ(video.size(), videoIn.size());
    ASSERT_EQ(audio.size(), audioIn.size());
    EXPECT_EQ(lead.frames(), video.size() + audio.size());

    // Both streams' first frames have time 0, so whichever thread reaches
    // the muxer first fixes the time base at 0.09 s for both.
    constexpr long long kStart = 8100;  // 0.09 s in 90 kHz ticks
    EXPECT_EQ(video[0]->pts, kStart);
    EXPECT_EQ(audio[0]->pts, kStart);
    const bool h264 = std::string(c.codec) == "h264";
    H264Rules rules;
    for (size_t i = 0; i < video.size(); ++i) {
        SCOPED_TRACE("video frame " + std::to_string(i));
        EXPECT_NEAR(static_cast<double>(video[i]->pts), kStart + i * 90000.0 / 25.0, 1.0);
        const Bytes expected =
            h264 ? ExpectedH264Payload(videoIn[i].data, videoIn[i].key, rules) : videoIn[i].data;
        ASSERT_EQ(video[i]->data.size(), expected.size());
        ASSERT_TRUE(video[i]->data == expected)
            << "first difference at byte " << FirstDifference(video[i]->data, expected);
    }
    if (h264) {
        // The clip has frames without delimiters (0-24, 50-99) and non-key
        // frames with a delimiter and a parameter set (26-49).
        EXPECT_EQ(rules.delimiters, 75);
        EXPECT_EQ(rules.drops, 24);
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        SCOPED_TRACE("audio frame " + std::to_string(i));
        EXPECT_NEAR(static_cast<double>(audio[i]->pts),
                    kStart + i * c.samplesPerFrame * 90000.0 / c.sampleRate, 1.0);
        ASSERT_TRUE(audio[i]->data == audioIn[i].data)
            << "first difference at byte " << FirstDifference(audio[i]->data, audioIn[i].data);
    }
}

// Program clock reference of a clock packet in seconds, or -1.
double PcrSeconds(const uint8_t* p) {
    if ((p[3] & 0x20) == 0 || p[4] < 7 || (p[5] & 0x10) == 0) return -1.0;
    const uint64_t base = (static_cast<uint64_t>(p[6]) << 25) | (p[7] << 17) | (p[8] << 9) |
                          (p[9] << 1) | (p[10] >> 7);
    const uint64_t extension = ((p[10] & 1u) << 8) | p[11];
    return static_cast<double>(base * 300 + extension) / 27e6;
}

// PTS of a PES packet that starts in this transport packet, in seconds, or -1.
double PtsSeconds(const uint8_t* p) {
    size_t h = 4;
    if (p[3] & 0x20) h += 1 + p[4];
    if (h + 14 > 188 || p[h] != 0 || p[h + 1] != 0 || p[h + 2] != 1 || (p[h + 7] & 0x80) == 0)
        return -1.0;
    const uint8_t* t = p + h + 9;
    const uint64_t pts = (static_cast<uint64_t>((t[0] >> 1) & 7) << 30) | (t[1] << 22) |
                         ((t[2] >> 1) << 15) | (t[3] << 7) | (t[4] >> 1);
    return static_cast<double>(pts) / 90000.0;
}

// A real-time run: the clock tick writes a clock packet every 30 ms and
// the tables every third tick, and the clock keeps up with the wall clock.
TEST(MuxPaced, ClockPacketsFollowTheTick) {
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    TempDir dir;
    const std::string out = dir.File("paced.ts");
    const auto begin = std::chrono::steady_clock::now();
    const CommandResult mux = RunCommand(
        std::string(TS188_CLI_PATH) + " mux --duration 2.5 --video '" + Clip("clip_h264.h264") +
            "' --audio '" + Clip("clip_aac.adts") + "' --record '" + out + "'",
        dir);
    const double wall =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ASSERT_EQ(mux.status, 0) << mux.err;
    EXPECT_NE(mux.out.find("63 video frames, 118 audio frames"), std::string::npos) << mux.out;
    std::string warnings;
    Probe(out, dir, &warnings);
    EXPECT_EQ(warnings, "");

    const Bytes ts = ts188test::ReadFile(out);
    ASSERT_EQ(ts.size() % 188, 0u);
    std::vector<double> pcrs;
    std::vector<int> tablesBefore;  // PAT+PMT pairs seen since the previous clock packet
    int tables = 0;
    double lastPcr = -1.0;
    int videoFrames = 0;
    for (size_t at = 0; at < ts.size(); at += 188) {
        const uint8_t* p = &ts[at];
        ASSERT_EQ(p[0], 0x47);
        const uint16_t pid = ts188test::Pid(p);
        if (pid == 0x0000) {
            ++tables;
        } else if (pid == 0x0110) {
            EXPECT_GT(tables, 0) << "PMT without a PAT before it";
        } else if (pid == 0x0100) {
            lastPcr = PcrSeconds(p);
            ASSERT_GE(lastPcr, 0.0);
            pcrs.push_back(lastPcr);
            tablesBefore.push_back(tables);
            tables = 0;
        } else if (pid == 0x1011 && ts188test::UnitStart(p)) {
            // A live frame at t is written about t seconds in, when the clock
            // stands near t: its PTS (t + 0.09) leads the clock.
            const double lead = PtsSeconds(p) - lastPcr;
            if (++videoFrames > 1) {
                EXPECT_GT(lead, 0.0) << "video frame " << videoFrames;
                EXPECT_LT(lead, 0.3) << "video frame " << videoFrames;
            }
        }
    }
    ts188test::ClockLead lead;
    lead.Feed(ts.data(), ts.size());
    EXPECT_EQ(lead.frames(), 63u + 118u);
    EXPECT_EQ(lead.Outside(), 0u) << lead.Describe();
    ASSERT_GT(pcrs.size(), 60u);
    EXPECT_EQ(pcrs[0], 0.0);
    EXPECT_EQ(tablesBefore[0], 1);  // the first write: PAT, PMT, PCR 0
    for (size_t k = 1; k < pcrs.size(); ++k) {
        SCOPED_TRACE("tick " + std::to_string(k));
        EXPECT_NEAR(pcrs[k] - pcrs[k - 1], 0.03, 0.0001);
        EXPECT_EQ(tablesBefore[k], k % 3 == 0 ? 1 : 0);
    }
    // The last clock packet stands where the wall clock was when the feed
    // ended (2.5 s of media in real time); loose, for a loaded machine.
    EXPECT_GT(pcrs.back(), 2.0);
    EXPECT_LT(pcrs.back(), wall + 0.1);
}

INSTANTIATE_TEST_SUITE_P(
    Clips, MuxFfprobe,
    ::testing::Values(PairCase{"clip_h264.h264", "clip_aac.adts", "h264", "aac", 1024, 48000},
                      PairCase{"clip_mpeg2.m2v", "clip_mp2.mp2", "mpeg2", "mpeg", 1152, 44100},
                      PairCase{"clip_hevc.h265", "clip_aac.adts", "hevc", "aac", 1024, 48000}),
    [](const auto& info) { return std::string(info.param.codec); });

}  // namespace
