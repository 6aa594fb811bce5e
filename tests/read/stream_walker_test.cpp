// The stream walker on small built files: which events come, where each
// section and payload begins, and how a walk ends.
#include "read/stream_walker.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "support/ts_builder.h"

using namespace tsbuild;
using ts188::WalkEnd;

namespace {

// What the walker reported: kind, packet offset, PID, the first byte and the
// size of the bytes handed over (section or payload).
struct Event {
    char kind;  // 'A' PAT, 'M' PMT, 'S' PES start, 'C' continuation
    int64_t offset;
    uint32_t pid;  // for a PAT: the PMT PID the walker now follows
    int first;     // -1 for no bytes
    size_t size;
    bool inPacket = true;
    bool operator==(const Event&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Event& e) {
    return os << e.kind << "@" << e.offset << " pid " << e.pid << " first " << e.first << " size "
              << e.size << (e.inPacket ? "" : " past the packet");
}

int First(ts188::ByteSpan b) { return b.empty() ? -1 : b[0]; }

template <bool Continuations>
struct Recorder : ts188::WalkConsumer {
    static constexpr bool kContinuations = Continuations;
    std::vector<Event> events;
    // Ends the walk after this many events; 0 never.
    size_t stopAfter = 0;

    bool Keep() { return stopAfter == 0 || events.size() < stopAfter; }
    bool OnPat(const ts188::TableSection& s, uint32_t pmtPid) {
        events.push_back({'A', s.offset, pmtPid, First(s.bytes), s.bytes.size()});
        return Keep();
    }
    bool OnPmt(const ts188::TableSection& s) {
        events.push_back({'M', s.offset, 0, First(s.bytes), s.bytes.size()});
        return Keep();
    }
    bool OnEsStart(const ts188::EsPacket& p) {
        events.push_back({'S', p.offset, p.pid, First(p.payload), p.payload.size(), p.inPacket});
        return Keep();
    }
    bool OnEsContinuation(const ts188::EsPacket& p) {
        events.push_back({'C', p.offset, p.pid, First(p.payload), p.payload.size(), p.inPacket});
        return Keep();
    }
};

// Walks `bytes` from a file, three packets a block (the least the walker
// takes), so that walks cross blocks.
template <typename Consumer>
WalkEnd WalkBytes(const Bytes& bytes, Consumer& consumer, size_t blockPackets = 3,
                  uint64_t* passedOver = nullptr, uint64_t* lostSync = nullptr) {
    ts188test::TempDir dir;
    const std::string path = dir.File("w.ts");
    ts188test::WriteFile(path, bytes);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    if (!f) return WalkEnd::kReadError;
    std::vector<uint8_t> block(blockPackets * kPacket);
    ts188::StreamWalker walker(f, block.data(), blockPackets);
    const WalkEnd end = walker.Run(consumer);
    std::fclose(f);
    if (passedOver) *passedOver = walker.PassedOver();
    if (lostSync) *lostSync = walker.LostSync();
    return end;
}

constexpr int64_t P = static_cast<int64_t>(kPacket);

std::vector<int64_t> Concat2(std::vector<int64_t> a, const std::vector<int64_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
constexpr int kTableId = 0x00, kPmtTableId = 0x02;

Bytes Pat(const Programs& programs = {{1, kPmtPid}}) { return PatPacket(programs); }
Bytes Pmt() { return PmtPacket(kPmtPid, kPcrPid, DefaultStreams()); }

// A PAT whose pointer_field skips `skip` bytes ahead of the section.
Bytes PatBehindPointer(uint8_t skip) {
    const Bytes pat = Pat();
    Bytes p(pat.begin(), pat.begin() + 4);
    p.push_back(skip);
    p.insert(p.end(), skip, 0xAB);
    p.insert(p.end(), pat.begin() + 5, pat.begin() + static_cast<long>(kPacket - skip));
    return p;
}

TEST(StreamWalker, TablesAndPayloadsWhereTheyBegin) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<Event> events;  // with continuations
    };
    const Bytes pes = Concat({PesHeader(0xE0, Pts(1.0)), Filler(400)});
    uint8_t cc = 0;
    const Bytes video = PesPackets(kVideoPid, pes, cc);  // 3 packets, the last stuffed
    const auto packetOf = [&](int i) {
        return Bytes(video.begin() + i * P, video.begin() + (i + 1) * P);
    };
    // The PES start, with an adaptation field whose length runs past the packet.
    Bytes farField = packetOf(0);
    farField[3] = static_cast<uint8_t>(0x30 | (farField[3] & 0x0F));
    farField[4] = 200;
    // A PMT packet without unit start: its section starts after the
    // pointer_field of the unit start packet before it, of whatever PID.
    Bytes pmtContinued = Pmt();
    pmtContinued[1] &= static_cast<uint8_t>(~0x40);
    Bytes badPointer = Pat();
    badPointer[4] = 200;

    const std::vector<Case> cases = {
        {"PAT, PMT, then a PES over three packets",
         {Pat(), Pmt(), packetOf(0), packetOf(1), packetOf(2)},
         {{'A', 0, kPmtPid, kTableId, 183},
          {'M', P, 0, kPmtTableId, 183},
          {'S', 2 * P, kVideoPid, 0x00, 184},
          {'C', 3 * P, kVideoPid, pes[184], 184},
          // Stuffed: the adaptation field is left out of the payload.
          {'C', 4 * P, kVideoPid, pes[368], pes.size() - 368}}},
        {"tables behind an adaptation field",
         {WithAdaptationField(Pat(), 10), WithAdaptationField(Pmt(), 0)},
         {{'A', 0, kPmtPid, kTableId, 183 - 11}, {'M', P, 0, kPmtTableId, 183 - 1}}},
        {"a pointer_field that skips bytes",
         {PatBehindPointer(7), Pmt()},
         {{'A', 0, kPmtPid, kTableId, 183 - 7}, {'M', P, 0, kPmtTableId, 183}}},
        {"a pointer_field past the packet: the PAT is passed over, no PMT followed",
         {badPointer, Pmt()},
         {{'S', P, kPmtPid, 0x00, 184}}},
        {"a PMT packet without unit start takes the last pointer_field",
         {Pat(), PatBehindPointer(3), pmtContinued},
         {{'A', 0, kPmtPid, kTableId, 183}, {'M', 2 * P, 0, pmtContinued[5 + 3], 183 - 3}}},
        // The first program in loop order (before, the last one won).
        {"later PATs change nothing; the first program of the first one wins",
         {Pat({{0, 0x0010}, {2, kPmtPid}, {1, 0x0200}}), Pat({{1, 0x0300}}), Pmt()},
         {{'A', 0, kPmtPid, kTableId, 183}, {'M', 2 * P, 0, kPmtTableId, 183}}},
        {"a PAT that names no program keeps PID 0 the only table",
         {Pat({{0, 0x0010}}), Pmt(), Pat()},
         {{'A', 0, 0, kTableId, 183},
          // Not followed: to the walker a packet like any other.
          {'S', P, kPmtPid, 0x00, 184},
          {'A', 2 * P, kPmtPid, kTableId, 183}}},
        {"an adaptation field running past the packet",
         {Pat(), Pmt(), farField, packetOf(1)},
         {{'A', 0, kPmtPid, kTableId, 183},
          {'M', P, 0, kPmtTableId, 183},
          {'S', 2 * P, kVideoPid, -1, 0, false},
          {'C', 3 * P, kVideoPid, pes[184], 184}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes file;
        for (const Bytes& p : c.packets) file.insert(file.end(), p.begin(), p.end());
        const std::vector<Event>& expected = c.events;

        Recorder<true> all;
        EXPECT_EQ(WalkBytes(file, all), WalkEnd::kEndOfFile);
        EXPECT_EQ(all.events, expected);

        // Without continuations, the same events less the 'C' ones.
        Recorder<false> starts;
        EXPECT_EQ(WalkBytes(file, starts), WalkEnd::kEndOfFile);
        std::vector<Event> noContinuations;
        for (const Event& e : expected)
            if (e.kind != 'C') noContinuations.push_back(e);
        EXPECT_EQ(starts.events, noContinuations);
    }
}

// Damaged and growing files: a lost sync byte is searched for again, a short
// last packet and garbage are passed over. (Before, a lost sync byte or a
// short last packet ended the walk as a failure.)
TEST(StreamWalker, HowAWalkEndsAndWhatIsPassedOver) {
    // Each filler holds a 0x47 at its own position: no false sync in a row.
    const Bytes file = Concat({Pat(), Pmt(), Packet(kVideoPid, true, Filler(184, 1)),
                               Packet(kVideoPid, true, Filler(184, 2)),
                               Packet(kVideoPid, true, Filler(184, 3))});
    const std::vector<int64_t> all = {0, P, 2 * P, 3 * P, 4 * P};
    const auto shifted = [&](int64_t by, size_t from) {
        std::vector<int64_t> out;
        for (size_t i = from; i < all.size(); ++i) out.push_back(all[i] + by);
        return out;
    };
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        size_t stopAfter;
        WalkEnd end;
        std::vector<int64_t> offsets;  // of the packets that made events
        uint64_t passedOver;
        uint64_t lostSync;
    };
    const std::vector<Case> cases = {
        {"whole packets", [](Bytes&) {}, 0, WalkEnd::kEndOfFile, all, 0, 0},
        {"an empty file", [](Bytes& b) { b.clear(); }, 0, WalkEnd::kEndOfFile, {}, 0, 0},
        {"the consumer stops", [](Bytes&) {}, 3, WalkEnd::kStopped, {0, P, 2 * P}, 0, 0},
        {"no sync byte in the fourth packet: that packet is passed over",
         [](Bytes& b) { b[3 * kPacket] = 0x46; }, 0, WalkEnd::kEndOfFile, {0, P, 2 * P, 4 * P}, P,
         1},
        {"no sync byte in the last packet", [](Bytes& b) { b[4 * kPacket] = 0x46; }, 0,
         WalkEnd::kEndOfFile, {0, P, 2 * P, 3 * P}, P, 1},
        {"a short last packet (a file still being written)",
         [](Bytes& b) { b.resize(b.size() - 100); }, 0, WalkEnd::kEndOfFile, {0, P, 2 * P, 3 * P},
         88, 0},
        {"garbage in front, sync bytes among it",
         [](Bytes& b) {
             Bytes junk(50, 0x47);
             junk[1] = 0x00;
             b.insert(b.begin(), junk.begin(), junk.end());
         },
         0, WalkEnd::kEndOfFile, shifted(50, 0), 50, 0},
        {"a file that starts inside a packet", [](Bytes& b) { b.erase(b.begin(), b.begin() + 100); },
         0, WalkEnd::kEndOfFile, shifted(-100, 1), 88, 0},
        {"bytes inserted between packets",
         [](Bytes& b) { b.insert(b.begin() + 3 * kPacket, 10, 0x00); }, 0, WalkEnd::kEndOfFile,
         Concat2({0, P, 2 * P}, shifted(10, 3)), 10, 1},
        {"a piece of a packet alone", [](Bytes& b) { b.resize(100); }, 0, WalkEnd::kNoPacket, {},
         100, 0},
        {"no sync byte anywhere", [](Bytes& b) { b.assign(1000, 0x46); }, 0, WalkEnd::kNoPacket,
         {}, 1000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = file;
        c.change(bytes);
        for (size_t blockPackets : {3u, 4u, 5u, 8u}) {
            SCOPED_TRACE(blockPackets);
            Recorder<false> r;
            r.stopAfter = c.stopAfter;
            uint64_t passedOver = 0, lostSync = 0;
            EXPECT_EQ(WalkBytes(bytes, r, blockPackets, &passedOver, &lostSync), c.end);
            std::vector<int64_t> offsets;
            for (const Event& e : r.events) offsets.push_back(e.offset);
            EXPECT_EQ(offsets, c.offsets);
            if (c.stopAfter == 0) {
                EXPECT_EQ(passedOver, c.passedOver);
                EXPECT_EQ(lostSync, c.lostSync);
            }
        }
    }
}

// Packets behind a 4-byte prefix (192 bytes apart, the first sync byte at
// offset 4): the stride is found with the first packet, offsets name the
// 188-byte packet, the prefixes are no damage.
TEST(StreamWalker, PrefixedPackets) {
    const std::vector<Bytes> packets = {Pat(), Pmt(), Packet(kVideoPid, true, Filler(184, 2)),
                                        Packet(kVideoPid, false, Filler(184, 3)),
                                        Packet(kVideoPid, true, Filler(184, 4))};
    const auto prefixed = [&](size_t from) {
        Bytes out;
        for (size_t i = from; i < packets.size(); ++i) {
            const uint8_t prefix[4] = {0x00, 0x01, 0x12, static_cast<uint8_t>(i)};
            out.insert(out.end(), prefix, prefix + 4);
            out.insert(out.end(), packets[i].begin(), packets[i].end());
        }
        return out;
    };
    struct Case {
        const char* name;
        Bytes bytes;
        std::vector<int64_t> offsets;
        uint64_t passedOver;
    } cases[] = {
        {"whole", prefixed(0), {4, 196, 388, 580, 772}, 0},
        {"the last one short",
         [&] {
             Bytes b = prefixed(0);
             b.pop_back();
             return b;
         }(),
         {4, 196, 388, 580}, 187},
        {"no sync byte in the fourth",
         [&] {
             Bytes b = prefixed(0);
             b[580] = 0x00;
             return b;
         }(),
         {4, 196, 388, 772}, 188},
        {"garbage in front", Concat({Bytes(7, 0x33), prefixed(1)}), {11, 203, 395, 587}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t blockPackets : {3u, 7u}) {
            SCOPED_TRACE(blockPackets);
            struct StrideRecorder : Recorder<true> {
                std::vector<uint32_t> strides;
                void OnPacketStride(uint32_t stride) { strides.push_back(stride); }
            } r;
            uint64_t passedOver = 0;
            EXPECT_EQ(WalkBytes(c.bytes, r, blockPackets, &passedOver), WalkEnd::kEndOfFile);
            std::vector<int64_t> offsets;
            for (const Event& e : r.events) offsets.push_back(e.offset);
            EXPECT_EQ(offsets, c.offsets);
            EXPECT_EQ(r.strides, std::vector<uint32_t>{192});
            EXPECT_EQ(passedOver, c.passedOver);
        }
    }
}

// Packets that say they are damaged, or carry only an adaptation field, make
// no event, PUSI or not (a constant-rate muxer's clock packets).
TEST(StreamWalker, PacketsThatCarryNothing) {
    Bytes damaged = Packet(kVideoPid, true, Filler(184));
    damaged[1] |= 0x80;  // transport_error_indicator
    Bytes damagedPat = Pat();
    damagedPat[1] |= 0x80;
    Bytes clock = PcrPacket(kVideoPid);
    clock[1] |= 0x40;  // unit start on an adaptation-only packet
    Bytes reserved = Packet(kVideoPid, true, Filler(184));
    reserved[3] &= 0xCF;  // adaptation_field_control 0
    const Bytes file = Concat({damagedPat, Pat(), Pmt(), damaged, clock, reserved,
                               Packet(kVideoPid, true, Filler(184))});
    Recorder<true> r;
    EXPECT_EQ(WalkBytes(file, r), WalkEnd::kEndOfFile);
    std::vector<char> kinds;
    for (const Event& e : r.events) kinds.push_back(e.kind);
    EXPECT_EQ(kinds, (std::vector<char>{'A', 'M', 'S'}));
    EXPECT_EQ(r.events.back().offset, 6 * P);
}

// KeepWalking is asked before every packet, with the packet's offset.
TEST(StreamWalker, KeepWalkingBeforeEachPacket) {
    struct Counter : ts188::WalkConsumer {
        std::vector<int64_t> asked;
        bool KeepWalking(int64_t offset) {
            asked.push_back(offset);
            return asked.size() < 3;
        }
    };
    Counter c;
    const Bytes file = Concat({Pat(), Pmt(), Pmt(), Pmt()});
    EXPECT_EQ(WalkBytes(file, c), WalkEnd::kStopped);
    EXPECT_EQ(c.asked, (std::vector<int64_t>{0, P, 2 * P}));
}

}  // namespace
