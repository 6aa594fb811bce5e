// Transport streams written by other muxers (ffmpeg, GStreamer) from the
// bundled clips: the reader's samples agree with ffprobe's packet list.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "interop/peer_probe.h"
#include "read/ts_reader.h"
#include "support/require_tool.h"
#include "support/test_support.h"

using ts188test::ReadFile;
using ts188test::TempDir;

namespace {

using Bytes = std::vector<uint8_t>;

using ts188test::Clip;

using ts188peers::Adler32;
using ts188peers::ProbePacket;
using ts188peers::RunShell;

// ffprobe's packets of one file, by codec_type, in demux order.
std::map<std::string, std::vector<ProbePacket>> Probe(const std::string& path) {
    std::map<std::string, std::vector<ProbePacket>> packets;
    const std::vector<ProbePacket> all = ts188peers::ProbePackets(path);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and can't be used in this
    // function. The test's own minimum packet counts stop it when the map comes back empty.
    EXPECT_FALSE(all.empty()) << "ffprobe failed on " << path;
    for (const ProbePacket& p : all) packets[p.codecType].push_back(p);
    return packets;
}

// The clip without SEI: our reader looks for the slice in the first packet
// only, and the encoder's SEI would push the first IDR slice out of it.
std::string WithoutSei(const TempDir& dir) {
    // Splits the Annex B stream at its start codes, copies the units that are not SEI, and returns
    // the path of the new file in dir.
    const Bytes d = ReadFile(Clip("clip_h264.h264"));
    std::vector<size_t> starts;
    for (size_t i = 0; i + 3 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1) {
            // A zero before 00 00 01 belongs to a four-byte start code, so the unit begins one
            // byte earlier. Otherwise that zero would be left at the end of the previous unit.
            starts.push_back(i > 0 && d[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    Bytes out;
    for (size_t k = 0; k < starts.size(); ++k) {
        const size_t end = k + 1 < starts.size() ? starts[k + 1] : d.size();
        // The third byte tells the two start codes apart. In 00 00 01 06 it is 1 and the header is
        // at offset 3; in 00 00 00 01 06 it is 0 and the header is at offset 4.
        const size_t header = d[starts[k] + 2] == 1 ? starts[k] + 3 : starts[k] + 4;
        // The low five bits are the NAL unit type, and 6 is SEI. A header of 0x06 is dropped,
        // while 0x65 gives 5, an IDR slice, and is kept.
        if ((d[header] & 0x1F) == 6) continue;
        out.insert(out.end(), d.begin() + static_cast<long>(starts[k]),
                   d.begin() + static_cast<long>(end));
    }
    const std::string path = dir.File("nosei.h264");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a muxer opens its path.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(out.data()), static_cast<std::streamsize>(out.size()));
    return path;
}

// ADTS headers of the clip's frames, to rebuild what ffprobe hashes when the
// reader has dropped a 48 kHz AAC-LC header.
std::vector<Bytes> AdtsHeaders() {
    const Bytes d = ReadFile(Clip("clip_aac.adts"));
    std::vector<Bytes> headers;
    for (size_t pos = 0; pos + 7 <= d.size();) {
        // The 13-bit frame length is spread over three bytes: two bits, eight bits, three bits.
        // Bytes 0x80, 0x2E, 0xFF give 0 + 368 + 7 = 375, and that includes the header itself.
        const size_t length = (static_cast<size_t>(d[pos + 3] & 0x03) << 11) |
                              (static_cast<size_t>(d[pos + 4]) << 3) | (d[pos + 5] >> 5);
        // A length below the header's own size can't be a frame, and a length of 0 would keep the
        // loop at the same position forever.
        if (length < 7) break;
        headers.emplace_back(d.begin() + static_cast<long>(pos),
                             d.begin() + static_cast<long>(pos + 7));
        pos += length;
    }
    return headers;
}

// Repeats the reader's arithmetic, so that times can be compared exactly as doubles. The 90 kHz
// PTS is halved to 45 kHz ticks and its lowest bit is lost: 126000 gives 63000 ticks, or 1.4 s,
// and 3601 gives the same time as 3600. After halving, a 33-bit PTS fits in 32 bits.
double ReaderTime(int64_t pts) {
    return static_cast<double>(static_cast<uint32_t>(pts >> 1)) / 45000.0;
}

struct Peer {
    // Also the suffix of the test's name, where gtest accepts letters, digits and underscores and
    // requires each to be unique.
    const char* name;
    const char* tool;
    const char* packages;  // the Debian packages that bring the tool and what it uses
    // {nosei}, {aac}, {m2v}, {mp2}, {out} are replaced.
    const char* command;
    // True when the audio is AAC, whose samples need their ADTS header put back before they are
    // hashed.
    bool aac;
};

// Its name in the test list, rather than its bytes.
void PrintTo(const Peer& peer, std::ostream* os) { *os << peer.name; }

class ReaderPeers : public testing::TestWithParam<Peer> {};

// Replaces each occurrence of a key, searching from the start again after each replacement. A
// value must therefore not contain its own key, or the loop would not end.
std::string Expand(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values)
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    return s;
}

}  // namespace

TEST_P(ReaderPeers, SamplesAgreeWithFfprobe) {
    const Peer& peer = GetParam();
    REQUIRE_TOOL("ffprobe", "ffmpeg");
    REQUIRE_TOOL(peer.tool, peer.packages);
    TempDir dir;
    const std::string out = dir.File("peer.ts");
    // The values are prepared for each peer, used or not: the SEI-free file is written even for
    // the MPEG-2 commands.
    const std::string command = Expand(peer.command, {{"{nosei}", WithoutSei(dir)},
                                                      {"{aac}", Clip("clip_aac.adts")},
                                                      {"{m2v}", Clip("clip_mpeg2.m2v")},
                                                      {"{mp2}", Clip("clip_mp2.mp2")},
                                                      {"{out}", out}});
    ASSERT_TRUE(RunShell(command)) << command;
    auto probed = Probe(out);
    // The minimum counts keep a nearly empty output from passing merely because both sides agree
    // on it.
    ASSERT_GE(probed["video"].size(), 90u);
    ASSERT_GE(probed["audio"].size(), 90u);

    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(out.c_str(), 1), 0);
    const std::vector<Bytes> headers = peer.aac ? AdtsHeaders() : std::vector<Bytes>{};
    for (const bool video : {true, false}) {
        const auto& expected = probed[video ? "video" : "audio"];
        // The entries are copied inside the callback, so the test doesn't depend on the span once
        // the callback has returned.
        const auto copy = [](std::span<const ts188::TsIndexEntry> entries) {
            return std::vector<ts188::TsIndexEntry>(entries.begin(), entries.end());
        };
        const std::vector<ts188::TsIndexEntry> index =
            video ? reader.WithVideoIndex(copy) : reader.WithAudioIndex(copy);
        // Samples and packets are paired by position below, so a different count has to stop the
        // test before any indexing.
        ASSERT_EQ(index.size(), expected.size()) << (video ? "video" : "audio");
        for (size_t i = 0; i < expected.size(); ++i) {
            SCOPED_TRACE(std::string(video ? "video " : "audio ") + std::to_string(i));
            const ProbePacket& p = expected[i];
            EXPECT_EQ(index[i].offset, p.pos);
            EXPECT_EQ(index[i].time, ReaderTime(p.pts));
            if (video) {
                EXPECT_EQ(index[i].key, p.key ? 1 : 0);
            }
            // Each sample is fetched twice: first with a null buffer to learn its size, then into
            // a buffer of that size.
            uint64_t size = 0;
            ASSERT_EQ(
                video ? reader.FetchVideoSample(static_cast<uint32_t>(i), nullptr, &size, nullptr,
                                                nullptr)
                      : reader.FetchAudioSample(static_cast<uint32_t>(i), nullptr, &size, nullptr),
                0);
            Bytes bytes(size);
            ASSERT_EQ(video ? reader.FetchVideoSample(static_cast<uint32_t>(i), bytes.data(), &size,
                                                      nullptr, nullptr)
                            : reader.FetchAudioSample(static_cast<uint32_t>(i), bytes.data(), &size,
                                                      nullptr),
                      0);
            // The one documented difference: the 48 kHz AAC-LC ADTS header.
            if (!video && peer.aac) {
                ASSERT_LT(i, headers.size());
                // With the 7 header bytes back in front, a 368-byte sample becomes the 375 bytes
                // that ffprobe counted and hashed.
                bytes.insert(bytes.begin(), headers[i].begin(), headers[i].end());
            }
            EXPECT_EQ(bytes.size(), p.size);
            EXPECT_EQ(Adler32(bytes), p.hash);
            // Stops at the first sample that disagrees, since a single shift would otherwise
            // repeat the failure for all the samples after it.
            if (HasFailure()) return;
        }
    }
}

constexpr const char* kGstreamer =
    "gstreamer1.0-tools gstreamer1.0-plugins-good gstreamer1.0-plugins-bad";

// The commands copy or parse the clips without encoding them, because the hashes need the original
// bytes. For ffmpeg, -pes_payload_size 0 keeps it from gathering several audio frames into one PES
// packet, so each frame has a position and a timestamp of its own to compare.
INSTANTIATE_TEST_SUITE_P(
    Muxers, ReaderPeers,
    testing::Values(
        Peer{"ffmpeg_h264_aac", "ffmpeg", "ffmpeg",
             "ffmpeg -nostdin -loglevel error -y -framerate 25 -f h264 -i '{nosei}' -i '{aac}' "
             "-c copy -pes_payload_size 0 -f mpegts '{out}'",
             true},
        // Constant rate: clock-only packets on the video PID between its payload packets.
        Peer{"ffmpeg_h264_aac_cbr", "ffmpeg", "ffmpeg",
             "ffmpeg -nostdin -loglevel error -y -framerate 25 -f h264 -i '{nosei}' -i '{aac}' "
             "-c copy -pes_payload_size 0 -muxrate 4000000 -f mpegts '{out}'",
             true},
        Peer{"ffmpeg_mpeg2_mp2", "ffmpeg", "ffmpeg",
             "ffmpeg -nostdin -loglevel error -y -fflags +genpts -r 25 -f mpegvideo -i '{m2v}' "
             "-i '{mp2}' -c copy -pes_payload_size 0 -f mpegts '{out}'",
             false},
        Peer{"gstreamer_h264_aac", "gst-launch-1.0", kGstreamer,
             "gst-launch-1.0 -q filesrc location='{nosei}' ! h264parse ! mpegtsmux name=m ! "
             "filesink location='{out}' filesrc location='{aac}' ! aacparse ! m.",
             true},
        Peer{"gstreamer_mpeg2_mp2", "gst-launch-1.0", kGstreamer,
             "gst-launch-1.0 -q filesrc location='{m2v}' ! mpegvideoparse ! mpegtsmux name=m ! "
             "filesink location='{out}' filesrc location='{mp2}' ! mpegaudioparse ! m.",
             false}),
    [](const testing::TestParamInfo<Peer>& info) { return std::string(info.param.name); });
