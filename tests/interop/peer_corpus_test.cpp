// A corpus of transport streams made at test time by other muxers (ffmpeg's
// encoders and layouts, GStreamer's mpegtsmux) and damaged copies of them, as
// users bring them. For each file, through the exported functions: the index
// agrees with ffprobe (counts, times, key flags, sample bytes), so does the
// stream list (programs, PIDs, codecs, languages), and a cut
// starts with PAT, PMT and a key frame and decodes in ffmpeg without a word.
//
// Every ffmpeg file is muxed with -pes_payload_size 0, so that each audio
// frame has a PES of its own and ffprobe's parsed frames are the index's
// entries; AAC is made at 44.1 kHz, whose ADTS header the reader keeps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "interop/peer_probe.h"
#include "read/ts_reader.h"
#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188peers::Adler32;
using ts188peers::ProbePacket;
using ts188peers::RunShell;
using ts188test::Bytes;
using ts188test::TempDir;

enum class Damage {
    kNone,
    kTruncated,    // the last packet cut short
    kGarbage,      // 50 bytes in front of the first packet
    kSyncFlipped,  // one video packet in the middle without its sync byte
    kDropped,      // one video packet in the middle removed
    kPtsStripped,  // the PTS of every video PES but the key frames' taken out
};

// A tool a case needs: a shell test that succeeds when it is there, and the
// Debian package that brings it.
struct Need {
    const char* what;
    const char* check;
    const char* package;
};

const Need kFfmpeg{"ffmpeg", "command -v ffmpeg && command -v ffprobe", "ffmpeg"};
const Need kGst{"gst-launch-1.0", "command -v gst-launch-1.0", "gstreamer1.0-tools"};
const Need kMpegTsMux{"mpegtsmux", "gst-inspect-1.0 mpegtsmux", "gstreamer1.0-plugins-bad"};
const Need kVoAacEnc{"voaacenc", "gst-inspect-1.0 voaacenc", "gstreamer1.0-plugins-bad"};
const Need kX264Enc{"x264enc", "gst-inspect-1.0 x264enc", "gstreamer1.0-plugins-ugly"};

struct Case {
    const char* name;
    std::vector<Need> needs;
    // {ff}, {v}, {a}, {ts}, {dir} and {out} are replaced (see Expand).
    const char* command;
    Damage damage;
    // ffprobe's streams, by PID, that the index should follow: the first
    // program's first video and first audio stream; after a PMT change moved
    // the PIDs, the new ones continue the lists.
    std::vector<uint32_t> videoPids, audioPids;
    double cutFrom, cutTo;  // after the first sample's time
    size_t packetSize = 188;
    // Decoder lines that a correct cut still brings, '|' between them: a
    // cut that starts at a recovery point rather than an IDR frame keeps
    // frames that refer to pictures before it.
    const char* tolerated = "";
    // ffmpeg's H.265 parser ends each packet at the next access unit's
    // three-byte start code: the first zero of a four-byte start code goes
    // with the packet before. The PES packets, and so the samples, keep it.
    bool zeroGoesBack = false;
};

// The decoder's complaints, less those the case tolerates.
std::string Untolerated(const std::string& err, const std::string& tolerated) {
    std::vector<std::string> allowed;
    for (size_t at = 0; !tolerated.empty() && at <= tolerated.size();) {
        const size_t bar = std::min(tolerated.find('|', at), tolerated.size());
        allowed.push_back(tolerated.substr(at, bar - at));
        at = bar + 1;
    }
    allowed.push_back("Last message repeated");
    std::string left, line;
    std::istringstream lines(err);
    while (std::getline(lines, line)) {
        bool ok = false;
        for (const std::string& a : allowed) ok = ok || line.find(a) != std::string::npos;
        if (!ok && left.size() < 300) left += line + "\n";
    }
    return allowed.size() > 1 ? left : err.substr(0, 300);
}

std::string Expand(std::string s, const std::map<std::string, std::string>& values) {
    for (const auto& [k, v] : values)
        for (size_t at; (at = s.find(k)) != std::string::npos;) s.replace(at, k.size(), v);
    return s;
}

constexpr int64_t kWrap = int64_t{1} << 33;

// ffprobe's times, continued over the 33-bit wrap per stream (ffprobe itself
// shows values before its wrap reference as negative): the scale on which
// the reader's times keep growing. Each time is taken as the one of its
// values modulo 2^33 nearest to the time before it, so a B-frame presented
// before the wrap but stored after a frame past it falls back before the
// wrap again.
std::vector<int64_t> Unwrapped(const std::vector<const ProbePacket*>& packets) {
    std::vector<int64_t> out;
    int64_t last = -1;
    for (const ProbePacket* p : packets) {
        // A packet without PTS has the time of the one before (0 before any).
        if (!p->hasPts) {
            out.push_back(last >= 0 ? last : 0);
            continue;
        }
        int64_t t = ((p->pts % kWrap) + kWrap) % kWrap;
        if (last >= 0) {
            t += (last - t) / kWrap * kWrap;
            if (t < last - kWrap / 2) t += kWrap;
            if (t > last + kWrap / 2) t -= kWrap;
        }
        out.push_back(t);
        last = t;
    }
    return out;
}

double ReaderTime(int64_t pts) { return static_cast<double>(pts >> 1) / 45000.0; }

// ffprobe's packets of the given PIDs, in file order (the index's order).
// ffprobe's own order is its demuxer's: when a PMT change ends a stream, the
// frames its parser still holds only come out at the end of the file.
std::vector<const ProbePacket*> Select(const std::vector<ProbePacket>& packets,
                                       const std::map<int, uint32_t>& pids,
                                       const std::vector<uint32_t>& wanted) {
    std::vector<const ProbePacket*> out;
    for (const ProbePacket& p : packets) {
        const auto pid = pids.find(p.stream);
        if (pid != pids.end() && std::count(wanted.begin(), wanted.end(), pid->second))
            out.push_back(&p);
    }
    // Packets without a position stay where they are.
    if (std::all_of(out.begin(), out.end(), [](const ProbePacket* p) { return p->pos >= 0; }))
        std::stable_sort(out.begin(), out.end(),
                         [](const ProbePacket* a, const ProbePacket* b) { return a->pos < b->pos; });
    return out;
}

uint32_t PacketPid(const Bytes& file, size_t at) {
    return static_cast<uint32_t>(((file[at + 1] & 0x1F) << 8) | file[at + 2]);
}

// A packet of `pid` in the middle of the file that continues a PES (no unit
// start, payload present): losing it costs one sample some bytes.
size_t MiddleContinuation(const Bytes& file, uint32_t pid) {
    for (size_t at = file.size() / 2 / 188 * 188; at + 188 <= file.size(); at += 188)
        if (PacketPid(file, at) == pid && !(file[at + 1] & 0x40) && (file[at + 3] & 0x10))
            return at;
    return std::string::npos;
}

// Applies the damage; returns the offset of the damaged packet in the new
// file (npos when no sample loses bytes).
size_t Apply(Damage damage, Bytes& file, uint32_t videoPid) {
    switch (damage) {
        case Damage::kNone:
            return std::string::npos;
        case Damage::kTruncated:
            file.resize(file.size() - 100);
            return std::string::npos;
        case Damage::kGarbage: {
            Bytes garbage(50);
            uint32_t x = 12345;
            for (uint8_t& b : garbage) b = static_cast<uint8_t>((x = x * 1103515245 + 12345) >> 16);
            garbage[10] = 0x47;  // a false sync byte that the next two positions don't confirm
            file.insert(file.begin(), garbage.begin(), garbage.end());
            return std::string::npos;
        }
        case Damage::kSyncFlipped: {
            const size_t at = MiddleContinuation(file, videoPid);
            if (at != std::string::npos) file[at] = 0x46;
            return at;
        }
        case Damage::kDropped: {
            const size_t at = MiddleContinuation(file, videoPid);
            if (at != std::string::npos)
                file.erase(file.begin() + static_cast<long>(at),
                           file.begin() + static_cast<long>(at + 188));
            return std::string::npos;  // the PES goes on without it, for ffprobe as for us
        }
        case Damage::kPtsStripped: {
            bool first = true;
            for (size_t at = 0; at + 188 <= file.size(); at += 188) {
                uint8_t* p = &file[at];
                if (PacketPid(file, at) != videoPid || !(p[1] & 0x40) || !(p[3] & 0x10)) continue;
                uint8_t* pes = p + 4 + ((p[3] & 0x20) ? 1 + p[4] : 0);
                if (pes + 14 > p + 188 || pes[0] || pes[1] || pes[2] != 1) continue;
                const int timestamps = pes[7] >> 6;  // 2: PTS, 3: PTS and DTS
                const bool randomAccess = (p[3] & 0x20) && p[4] > 0 && (p[5] & 0x40);
                if (first || randomAccess || timestamps < 2 || (pes[7] & 0x3F) != 0) {
                    first = false;
                    continue;
                }
                // The header keeps its length: stuffing where the stamps were.
                pes[7] &= 0x3F;
                std::fill(pes + 9, pes + 9 + (timestamps == 3 ? 10 : 5), 0xFF);
            }
            return std::string::npos;
        }
    }
    return std::string::npos;
}

// gtest names a failing case by this, not by the struct's bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class PeerCorpus : public testing::TestWithParam<Case> {};

bool FourByteStartCode(const Bytes& b) {
    return b.size() >= 4 && b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 1;
}

// A sample as ffprobe's packet with the split of `zeroGoesBack`.
Bytes AsPeerSplits(Bytes sample, bool first, const Bytes& next) {
    if (!first && FourByteStartCode(sample)) sample.erase(sample.begin());
    if (FourByteStartCode(next)) sample.push_back(0);
    return sample;
}

Bytes Sample(void* reader, bool video, unsigned long index) {
    unsigned long size = 0;
    if ((video ? TsReadGetVideoSample(reader, index, nullptr, &size, nullptr, nullptr)
               : TsReadGetAudioSample(reader, index, nullptr, &size, nullptr)) != 0)
        return {};
    Bytes bytes(size);
    if (video)
        TsReadGetVideoSample(reader, index, bytes.data(), &size, nullptr, nullptr);
    else
        TsReadGetAudioSample(reader, index, bytes.data(), &size, nullptr);
    return bytes;
}

// The index through the exported functions against ffprobe's packets.
void CheckIndex(void* reader, bool video, const std::vector<const ProbePacket*>& expected,
                size_t damaged, bool zeroGoesBack) {
    const std::vector<int64_t> pts = Unwrapped(expected);
    // The sample that the damaged packet falls in: ffprobe skips the packet
    // and reads the PES on, the reader ends the sample there.
    size_t shortened = std::string::npos;
    for (size_t i = 0; i < expected.size(); ++i)
        if (damaged != std::string::npos && expected[i]->pos >= 0 &&
            static_cast<size_t>(expected[i]->pos) < damaged)
            shortened = i;
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(std::string(video ? "video " : "audio ") + std::to_string(i));
        const ProbePacket& p = *expected[i];
        const auto index = static_cast<unsigned long>(i);
        unsigned long size = 0;
        double time = -1;
        int key = -1;
        ASSERT_EQ(video ? TsReadGetVideoSample(reader, index, nullptr, &size, &time, &key)
                        : TsReadGetAudioSample(reader, index, nullptr, &size, &time),
                  0);
        Bytes bytes(size);
        unsigned long again = 0;
        ASSERT_EQ(video
                      ? TsReadGetVideoSample(reader, index, bytes.data(), &again, nullptr, nullptr)
                      : TsReadGetAudioSample(reader, index, bytes.data(), &again, nullptr),
                  0);
        EXPECT_EQ(again, size);
        if (zeroGoesBack) {
            bytes = AsPeerSplits(bytes, i == 0, Sample(reader, video, index + 1));
            size = bytes.size();
        }
        EXPECT_EQ(time, ReaderTime(pts[i]));
        if (video) {
            EXPECT_EQ(key, p.key ? 1 : 0);
        }
        if (i == shortened) {
            EXPECT_LE(size, p.size);
        } else {
            EXPECT_EQ(size, p.size);
            EXPECT_EQ(Adler32(bytes), p.hash);
        }
        if (testing::Test::HasFailure()) return;
    }
}

// Where a packet's section starts: after the adaptation field, if any, and
// the pointer_field.
const uint8_t* SectionOf(const uint8_t* packet) {
    const uint8_t* payload = packet + 4 + ((packet[3] & 0x20) ? 1 + packet[4] : 0);
    return payload + 1 + payload[0];
}

// The cut's first two packets: the PAT, then the PMT of the PAT's first
// program.
void CheckTables(const Bytes& cut, size_t packetSize) {
    const size_t prefix = packetSize - 188;
    ASSERT_GE(cut.size(), 2 * packetSize);
    const uint8_t* pat = &cut[prefix];
    const uint8_t* pmt = &cut[packetSize + prefix];
    ASSERT_EQ(pat[0], 0x47);
    ASSERT_EQ(ts188test::Pid(pat), 0u);
    ASSERT_TRUE(ts188test::UnitStart(pat));
    const uint8_t* section = SectionOf(pat);
    ASSERT_EQ(section[0], 0x00);  // table_id: program_association_section
    // The first program with a number other than 0.
    uint32_t pmtPid = 0;
    const size_t length = static_cast<size_t>(((section[1] & 0x0F) << 8) | section[2]);
    for (size_t at = 8; at + 4 <= 3 + length - 4 && !pmtPid; at += 4)
        if ((section[at] << 8 | section[at + 1]) != 0)
            pmtPid = static_cast<uint32_t>(((section[at + 2] & 0x1F) << 8) | section[at + 3]);
    ASSERT_NE(pmtPid, 0u);
    ASSERT_EQ(pmt[0], 0x47);
    EXPECT_EQ(ts188test::Pid(pmt), pmtPid);
    ASSERT_TRUE(ts188test::UnitStart(pmt));
    EXPECT_EQ(SectionOf(pmt)[0], 0x02);  // table_id: TS_program_map_section
}

// `ts188 info --samples` against the reader: the streams it marks as
// indexed are the case's (one mark per map version), and each sample line
// gives the reader's offset, time, key flag and size, marked "no PTS" where
// the reader took the time of the frame before.
void CheckInfo(const std::string& path, const Case& c) {
    const ts188test::CommandResult r = ts188test::RunCommand(
        std::string("'") + TS188_CLI_PATH + "' info '" + path + "' --samples", "/dev/null");
    ASSERT_EQ(r.status, 0) << r.err;
    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(path.c_str(), 1), 0);
    std::vector<uint32_t> markedVideo, markedAudio;
    std::istringstream lines(r.out);
    std::string line;
    size_t rows = 0;
    while (std::getline(lines, line)) {
        unsigned pid = 0;
        if (std::sscanf(line.c_str(), "\tstream\tpid 0x%x", &pid) == 1) {
            if (line.find("\tindexed video") != std::string::npos) markedVideo.push_back(pid);
            if (line.find("\tindexed audio") != std::string::npos) markedAudio.push_back(pid);
            continue;
        }
        char stream[8];
        unsigned long index = 0, size = 0;
        double time = 0;
        int key = 0;
        long long offset = 0;
        if (std::sscanf(line.c_str(), "%7s\t%lu\t%lf\t%d\t%lu\t%lld", stream, &index, &time,
                        &key, &size, &offset) != 6)
            continue;
        const bool video = std::string(stream) == "video";
        const auto i = static_cast<uint32_t>(index);
        const auto entry = video ? reader.VideoEntry(i) : reader.AudioEntry(i);
        ASSERT_TRUE(entry) << line;
        uint64_t expected = 0;
        if (video)
            reader.FetchVideoSample(i, nullptr, &expected, nullptr, nullptr);
        else
            reader.FetchAudioSample(i, nullptr, &expected, nullptr);
        EXPECT_EQ(offset, entry->offset) << line;
        EXPECT_EQ(key, entry->key) << line;
        EXPECT_NEAR(time, entry->time, 1e-6) << line;
        EXPECT_EQ(size, expected) << line;
        EXPECT_EQ(line.find("\tno PTS") != std::string::npos, entry->untimed != 0) << line;
        ++rows;
        if (testing::Test::HasFailure()) return;
    }
    EXPECT_EQ(rows, size_t{reader.VideoCount()} + reader.AudioCount());
    EXPECT_EQ(markedVideo, c.videoPids);
    EXPECT_EQ(markedAudio, c.audioPids);
}

// Our names for ffprobe's codecs; MPEG audio is named by its stream_type.
// A stream that the map declares as private data (stream_type 0x06) without
// a descriptor naming its codec is "private data", whatever ffprobe makes of
// its bytes.
bool SameCodec(const std::string& peer, const TsStreamInfo& listed) {
    const std::string ours = listed.codec;
    if (listed.streamType == 0x06 && ours == "private data") return peer != "ac3" && peer != "eac3";
    static const std::map<std::string, std::set<std::string>> names = {
        {"h264", {"H.264"}},          {"hevc", {"H.265"}},
        {"mpeg2video", {"MPEG-2 video"}}, {"aac", {"AAC (ADTS)"}},
        {"ac3", {"AC-3"}},            {"eac3", {"E-AC-3"}},
        {"mp2", {"MPEG-1 audio", "MPEG-2 audio"}}};
    const auto known = names.find(peer);
    return known != names.end() && known->second.count(ours) > 0;
}

// The stream list through the exported functions against ffprobe's streams
// and programs: every stream with its PID, codec and language, and every
// program, listed.
void CheckStreamList(const std::string& path) {
    std::string out;
    ASSERT_TRUE(RunShell("ffprobe -v error -show_entries stream=id,codec_name:stream_tags=language "
                         "-of compact=p=0 '" + path + "'",
                         &out));
    struct Peer {
        std::string codec, language;
    };
    std::map<uint32_t, Peer> peers;  // by PID; ffprobe names a program's streams twice
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        std::map<std::string, std::string> fields;
        std::istringstream parts(line);
        std::string part;
        while (std::getline(parts, part, '|')) {
            const size_t eq = part.find('=');
            if (eq != std::string::npos) fields[part.substr(0, eq)] = part.substr(eq + 1);
        }
        if (!fields.count("id")) continue;
        Peer& p = peers[static_cast<uint32_t>(std::stoul(fields["id"], nullptr, 16))];
        p.codec = fields["codec_name"];
        if (fields.count("tag:language")) p.language = fields["tag:language"];
    }
    ASSERT_FALSE(peers.empty()) << out;
    std::set<unsigned long> peerPrograms;
    ASSERT_TRUE(RunShell("ffprobe -v error -show_entries program=program_id -of csv=p=0 '" + path +
                             "'",
                         &out));
    std::istringstream programLines(out);
    while (std::getline(programLines, line))
        if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0])))
            peerPrograms.insert(std::stoul(line));

    void* reader = nullptr;
    ASSERT_EQ(TsReadCreate(path.c_str(), &reader), 0);
    unsigned long count = 0;
    EXPECT_EQ(TsReadGetStreamCount(reader, &count), 0);
    std::map<uint32_t, TsStreamInfo> listed;
    std::set<unsigned long> programs;
    for (unsigned long i = 0; i < count; ++i) {
        TsStreamInfo info{};
        info.size = sizeof info;
        ASSERT_EQ(TsReadGetStream(reader, i, &info), 0);
        programs.insert(info.program);
        if (info.pid != 0) listed[static_cast<uint32_t>(info.pid)] = info;
    }
    TsReadDestroy(reader);
    for (const auto& [pid, peer] : peers) {
        SCOPED_TRACE("PID " + std::to_string(pid) + ", " + peer.codec);
        const auto it = listed.find(pid);
        ASSERT_NE(it, listed.end()) << "not listed";
        EXPECT_TRUE(SameCodec(peer.codec, it->second)) << "listed as " << it->second.codec;
        EXPECT_EQ(peer.language, it->second.language);
    }
    if (!peerPrograms.empty()) {
        EXPECT_EQ(programs, peerPrograms);
    }
}

constexpr int kSpreadCuts = 20;

// A cut [from, to) through the exported functions: whole packets that begin
// with PAT and PMT, a first video frame that is key, every frame presented
// from the cut's start up to `to` in it, and ffmpeg decoding it without an
// error line. `near`: the start lies within a GOP (a second) of `from`.
void CutAndCheck(const Case& c, const std::string& out, const TempDir& dir, double from, double to,
                 const std::vector<const ProbePacket*>& video,
                 const std::vector<const ProbePacket*>& audio, bool near) {
    const std::string cutPath = dir.File(c.packetSize == 192 ? "cut.m2ts" : "cut.ts");
    void* editor = nullptr;
    ASSERT_EQ(TsEditCreate(out.c_str(), cutPath.c_str(), &editor), 0);
    EXPECT_EQ(TsEditSetInterval(editor, from, to, 0, 0), 0);
    EXPECT_EQ(TsEditTransform(editor), 0);
    EXPECT_EQ(TsEditDestroy(editor), 0);
    const Bytes cut = ts188test::ReadFile(cutPath);
    ASSERT_EQ(cut.size() % c.packetSize, 0u) << "whole packets of the source's size";
    CheckTables(cut, c.packetSize);

    const ts188test::CommandResult decoded = ts188test::RunCommand(
        "ffmpeg -nostdin -v error -i '" + cutPath + "' -f null -", dir.File("decode.txt"));
    EXPECT_EQ(decoded.status, 0);
    EXPECT_EQ(Untolerated(decoded.err, c.tolerated), "") << "ffmpeg decoding the cut (first lines)";

    const std::vector<ProbePacket> cutProbed = ts188peers::ProbePackets(cutPath);
    const std::map<int, uint32_t> cutPids = ts188peers::ProbeStreamPids(cutPath);
    const std::vector<uint32_t>& mainPids = video.empty() ? c.audioPids : c.videoPids;
    const auto source = video.empty() ? audio : video;
    const auto kept = Select(cutProbed, cutPids, mainPids);
    ASSERT_FALSE(kept.empty()) << "the cut holds no packet of the stream";
    if (!video.empty()) {
        EXPECT_TRUE(kept[0]->key) << "the cut's first video frame is not key";
    }
    // From the start point at or before `from` up to `to`, every frame whose
    // time lies in between is in the cut, B-frames included.
    // The cut's times on the source's scale: a cut that starts after the
    // wrap would count on from its own first value.
    const std::vector<int64_t> sourcePts = Unwrapped(source);
    std::map<int64_t, int64_t> onSourceScale;
    for (size_t i = 0; i < source.size(); ++i)
        if (source[i]->hasPts) onSourceScale[((source[i]->pts % kWrap) + kWrap) % kWrap] = sourcePts[i];
    std::vector<int64_t> keptPts;
    for (const ProbePacket* p : kept) {
        const auto at = onSourceScale.find(((p->pts % kWrap) + kWrap) % kWrap);
        if (p->hasPts && at != onSourceScale.end()) {
            keptPts.push_back(at->second);
        } else {
            keptPts.push_back(keptPts.empty() ? 0 : keptPts.back());
        }
    }
    const double start = ReaderTime(keptPts[0]);
    EXPECT_LE(start, from + 1e-6);
    if (near) {
        EXPECT_GE(start, from - 1.1) << "the cut starts more than a GOP early";
    }
    const std::set<int64_t> inCut(keptPts.begin(), keptPts.end());
    for (const int64_t pts : sourcePts) {
        const double t = ReaderTime(pts);
        if (t >= start && t < to) {
            EXPECT_TRUE(inCut.count(pts)) << "frame at " << t << " left out";
        }
    }
    EXPECT_LT(ReaderTime(*std::max_element(keptPts.begin(), keptPts.end())), to + 0.5)
        << "the cut runs on past its end";
}

}  // namespace

TEST_P(PeerCorpus, IndexAgreesWithFfprobeAndACutDecodes) {
    const Case& c = GetParam();
    for (const Need& need : c.needs)
        if (!RunShell(std::string(need.check) + " 2>/dev/null"))
            GTEST_SKIP() << "needs " << need.what << ": apt-get install " << need.package;
    TempDir dir;
    const std::string out = dir.File(c.packetSize == 192 ? "peer.m2ts" : "peer.ts");
    const std::string command =
        Expand(c.command, {{"{ff}", "ffmpeg -nostdin -v error -y"},
                           {"{v}", "-f lavfi -i testsrc2=s=160x120:r=25:d=4"},
                           {"{a}", "-f lavfi -i sine=f=440:r=44100:d=4"},
                           {"{ts}", "-pes_payload_size 0 -f mpegts"},
                           {"{dir}", dir.path()},
                           {"{out}", out}});
    std::string log;
    ASSERT_TRUE(RunShell("(" + command + ") 2>&1", &log)) << command << "\n" << log;
    size_t damaged = std::string::npos;
    if (c.damage != Damage::kNone) {
        Bytes file = ts188test::ReadFile(out);
        damaged = Apply(c.damage, file, c.videoPids.empty() ? 0 : c.videoPids[0]);
        ASSERT_TRUE(c.damage != Damage::kSyncFlipped || damaged != std::string::npos);
        ts188test::WriteFile(out, file);
    }

    const std::vector<ProbePacket> probed = ts188peers::ProbePackets(out);
    const std::map<int, uint32_t> pids = ts188peers::ProbeStreamPids(out);
    const auto video = Select(probed, pids, c.videoPids);
    const auto audio = Select(probed, pids, c.audioPids);
    ASSERT_EQ(video.empty(), c.videoPids.empty()) << "ffprobe found no video on the PIDs given";
    ASSERT_EQ(audio.empty(), c.audioPids.empty()) << "ffprobe found no audio on the PIDs given";

    void* reader = nullptr;
    ASSERT_EQ(TsReadCreate(out.c_str(), &reader), 0) << "the reader refuses the file";
    double duration = 0;
    unsigned long videoCount = 0, audioCount = 0;
    EXPECT_EQ(TsReadGetProperty(reader, &duration, &videoCount, &audioCount), 0);
    EXPECT_EQ(videoCount, video.size());
    EXPECT_EQ(audioCount, audio.size());
    if (videoCount == video.size()) CheckIndex(reader, true, video, damaged, c.zeroGoesBack);
    if (audioCount == audio.size()) CheckIndex(reader, false, audio, std::string::npos, false);
    // The duration spans the times of the longer stream, over a wrap too.
    const auto span = [](const std::vector<const ProbePacket*>& packets) {
        if (packets.empty()) return 0.0;
        const std::vector<int64_t> pts = Unwrapped(packets);
        const auto [lo, hi] = std::minmax_element(pts.begin(), pts.end());
        return ReaderTime(*hi) - ReaderTime(*lo);
    };
    EXPECT_NEAR(duration, std::max(span(video), span(audio)), 1e-6);
    double first = -1;
    if (video.empty())
        TsReadGetAudioSample(reader, 0, nullptr, nullptr, &first);
    else
        TsReadGetVideoSample(reader, 0, nullptr, nullptr, &first, nullptr);
    TsReadDestroy(reader);
    {
        SCOPED_TRACE("ts188 info");
        CheckInfo(out, c);
    }
    {
        SCOPED_TRACE("the stream list");
        CheckStreamList(out);
    }

    {
        SCOPED_TRACE("the case's cut");
        CutAndCheck(c, out, dir, first + c.cutFrom, first + c.cutTo, video, audio, true);
    }
    // Cuts at start times spread over the file (a second each, at odd
    // times); a file damaged in the middle only before the damage, which the
    // decoder would rightly report.
    const double last = span(video.empty() ? audio : video);
    const bool middle = c.damage == Damage::kSyncFlipped || c.damage == Damage::kDropped;
    const double reach = middle ? 0.2 : last - 1.0;
    for (int k = 0; k < kSpreadCuts && !testing::Test::HasFailure(); ++k) {
        const double from = first + reach * k / (kSpreadCuts - 1) + 0.0137 * (k % 5);
        SCOPED_TRACE(testing::Message() << "cut " << k << " from " << from);
        CutAndCheck(c, out, dir, from, from + 1.0, video, audio, false);
    }
}

// One line of the table per case, as written.
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Peers, PeerCorpus,
    testing::Values(
        // x264's defaults, except a key frame every second so that a cut has
        // several to choose from; its version SEI pushes the first IDR slice
        // out of the PES's first packet.
        Case{"ffmpeg_x264", {kFfmpeg}, "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0},
        // One IDR frame only (key frames 250 apart): the cut stays within a
        // second of it.
        Case{"ffmpeg_x264_defaults", {kFfmpeg}, "{ff} {v} {a} -c:v libx264 -c:a aac {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 0.5, 2.0},
        // Random access only at recovery-point SEI.
        Case{"ffmpeg_x264_open_gop", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -x264-params open-gop=1 -c:a aac {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0, 188, "mmco: unref short failure"},
        Case{"ffmpeg_x264_intra_refresh", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -x264-params intra-refresh=1 -c:a aac {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0, 188,
             "mmco: unref short failure|number of reference frames"},
        Case{"ffmpeg_x265", {kFfmpeg},
             "{ff} {v} {a} -c:v libx265 -x265-params keyint=25:log-level=error -c:a aac {ts} "
             "'{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0, 188, "", true},
        Case{"ffmpeg_mpeg2_mp2_22khz", {kFfmpeg},
             "{ff} {v} {a} -c:v mpeg2video -g 25 -c:a mp2 -ar 22050 {ts} '{out}'", Damage::kNone,
             {0x100}, {0x101}, 1.5, 3.0},
        Case{"ffmpeg_audio_only_mp2_22khz", {kFfmpeg}, "{ff} {a} -c:a mp2 -ar 22050 {ts} '{out}'",
             Damage::kNone, {}, {0x100}, 1.5, 3.0},
        Case{"ffmpeg_two_audio_tracks", {kFfmpeg},
             "{ff} {v} {a} -f lavfi -i sine=f=660:r=44100:d=4 -map 0:v -map 1:a -map 2:a "
             "-c:v libx264 -g 25 -c:a aac -metadata:s:a:0 language=eng -metadata:s:a:1 "
             "language=fra {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0},
        // AC-3 first in the map, listed with its language but not indexed:
        // the index takes the first audio stream it can read, the AAC after it.
        Case{"ffmpeg_ac3_before_aac", {kFfmpeg},
             "{ff} {v} {a} -f lavfi -i sine=f=660:r=44100:d=4 -map 0:v -map 1:a -map 2:a "
             "-c:v libx264 -g 25 -c:a:0 ac3 -c:a:1 aac -metadata:s:a:0 language=eng "
             "-metadata:s:a:1 language=deu {ts} '{out}'",
             Damage::kNone, {0x100}, {0x102}, 1.5, 3.0},
        Case{"ffmpeg_two_programs", {kFfmpeg},
             "{ff} {v} {a} -f lavfi -i sine=f=660:r=44100:d=4 "
             "-f lavfi -i testsrc=s=160x120:r=25:d=4 -map 0:v -map 1:a -map 3:v -map 2:a "
             "-c:v libx264 -g 25 -c:a aac -program title=A:st=0:st=1 -program title=B:st=2:st=3 "
             "{ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0},
        Case{"ffmpeg_cbr", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac -muxrate 2000000 {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 1.5, 3.0},
        // ffmpeg's 192-byte mode writes every audio codec but AC-3 and
        // its kin as private data (stream_type 0x06), which is not indexed:
        // the file has video samples only.
        Case{"ffmpeg_m2ts", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac -mpegts_m2ts_mode 1 {ts} '{out}'",
             Damage::kNone, {0x1011}, {}, 1.5, 3.0, 192},
        Case{"gst_x264enc", {kGst, kMpegTsMux, kVoAacEnc, kX264Enc},
             "gst-launch-1.0 -q videotestsrc num-buffers=100 ! "
             "video/x-raw,width=160,height=120,framerate=25/1 ! x264enc key-int-max=25 ! "
             "h264parse ! mpegtsmux name=m ! filesink location='{out}' "
             "audiotestsrc num-buffers=172 ! voaacenc ! aacparse ! m.",
             Damage::kNone, {0x41}, {0x42}, 1.5, 3.0},
        Case{"gst_x264enc_bitrate", {kGst, kMpegTsMux, kVoAacEnc, kX264Enc},
             "gst-launch-1.0 -q videotestsrc num-buffers=100 ! "
             "video/x-raw,width=160,height=120,framerate=25/1 ! x264enc key-int-max=25 ! "
             "h264parse ! mpegtsmux name=m bitrate=2000000 ! filesink location='{out}' "
             "audiotestsrc num-buffers=172 ! voaacenc ! aacparse ! m.",
             Damage::kNone, {0x41}, {0x42}, 1.5, 3.0},
        // The same layout from an ffmpeg-encoded stream, where x264enc is
        // missing. h264parse stamps the raw stream's frames in decoding
        // order, B-frames included, so the times never reorder: ffmpeg's
        // null muxer complains about its dts at the end of the source file
        // as at the end of a cut.
        Case{"gst_h264_bitrate", {kFfmpeg, kGst, kMpegTsMux, kVoAacEnc},
             "{ff} {v} -c:v libx264 -g 25 -f h264 '{dir}/v.h264' && gst-launch-1.0 -q filesrc "
             "location='{dir}/v.h264' ! h264parse ! mpegtsmux name=m bitrate=2000000 ! "
             "filesink location='{out}' audiotestsrc num-buffers=172 ! voaacenc ! aacparse ! m.",
             Damage::kNone, {0x41}, {0x42}, 1.5, 3.0, 188,
             "non monotonically increasing dts to muxer"},
        Case{"damaged_truncated", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{out}'", Damage::kTruncated, {0x100},
             {0x101}, 1.5, 3.0},
        Case{"damaged_garbage_in_front", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{out}'", Damage::kGarbage, {0x100},
             {0x101}, 1.5, 3.0},
        // The cuts of these two stay before the damage in the middle, which
        // the decoder would rightly report.
        Case{"damaged_sync_byte", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{out}'", Damage::kSyncFlipped,
             {0x100}, {0x101}, 0.2, 1.2},
        Case{"damaged_packet_dropped", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{out}'", Damage::kDropped, {0x100},
             {0x101}, 0.2, 1.2},
        // Two recordings one after the other, the second with new PIDs and a
        // new table version, its times going on.
        Case{"damaged_pmt_version_moves_pids", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac {ts} '{dir}/a.ts' && "
             "{ff} {v} {a} -c:v libx264 -g 25 -c:a aac -mpegts_start_pid 0x200 -tables_version 1 "
             "-output_ts_offset 4.2 {ts} '{dir}/b.ts' && cat '{dir}/a.ts' '{dir}/b.ts' >'{out}'",
             Damage::kNone, {0x100, 0x200}, {0x101, 0x201}, 3.0, 6.0},
        // MPEG-2 open GOPs: the B pictures after an I picture are shown
        // before it and refer to the GOP before.
        Case{"ffmpeg_mpeg2_open_gop", {kFfmpeg},
             "{ff} {v} {a} -c:v mpeg2video -g 12 -bf 2 -c:a mp2 {ts} '{out}'", Damage::kNone,
             {0x100}, {0x101}, 1.5, 3.0},
        // libx265's defaults: CRA pictures (open GOP) with their RASL
        // pictures, the first 10 s on from the IDR.
        Case{"ffmpeg_x265_defaults", {kFfmpeg},
             "{ff} -f lavfi -i testsrc2=s=160x120:r=25:d=12 -f lavfi -i sine=f=440:r=44100:d=12 "
             "-c:v libx265 -x265-params log-level=error -c:a aac {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 10.5, 11.5, 188, "", true},
        // A PTS on the key frames' PES only, one in 25 (muxers that write
        // one now and then, as esmerge does on the first only).
        Case{"pts_on_key_frames_only", {kFfmpeg},
             "{ff} {v} {a} -c:v libx264 -g 25 -sc_threshold 0 -bf 0 -c:a aac {ts} '{out}'",
             Damage::kPtsStripped, {0x100}, {0x101}, 1.5, 3.0, 188,
             "non monotonically increasing dts to muxer"},
        // The 33-bit clock wraps about 4.3 s in; the cut crosses it.
        Case{"damaged_pts_wrap", {kFfmpeg},
             "{ff} -f lavfi -i testsrc2=s=160x120:r=25:d=6 -f lavfi -i sine=f=440:r=44100:d=6 "
             "-c:v libx264 -g 25 -c:a aac -output_ts_offset 95438 {ts} '{out}'",
             Damage::kNone, {0x100}, {0x101}, 3.0, 5.0}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });
// clang-format on
