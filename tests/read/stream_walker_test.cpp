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

// Walks `bytes` from a file, two packets a block, so that walks cross blocks.
template <typename Consumer>
WalkEnd WalkBytes(const Bytes& bytes, Consumer& consumer, size_t blockPackets = 2) {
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
    return end;
}

constexpr int64_t P = static_cast<int64_t>(kPacket);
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
        {"later PATs change nothing; the last program of the first one wins",
         {Pat({{0, 0x0010}, {1, 0x0200}, {2, kPmtPid}}), Pat({{1, 0x0300}}), Pmt()},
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

TEST(StreamWalker, HowAWalkEnds) {
    Bytes file =
        Concat({Pat(), Pmt(), Packet(kVideoPid, true, Filler(184)),
                Packet(kVideoPid, true, Filler(184)), Packet(kVideoPid, true, Filler(184))});
    struct Case {
        const char* name;
        std::function<void(Bytes&)> change;
        size_t stopAfter;
        WalkEnd end;
        size_t events;
    };
    const std::vector<Case> cases = {
        {"whole packets", [](Bytes&) {}, 0, WalkEnd::kEndOfFile, 5},
        {"an empty file", [](Bytes& b) { b.clear(); }, 0, WalkEnd::kEndOfFile, 0},
        {"the consumer stops", [](Bytes&) {}, 3, WalkEnd::kStopped, 3},
        {"no sync byte in the fourth packet", [](Bytes& b) { b[3 * kPacket] = 0x46; }, 0,
         WalkEnd::kLostSync, 3},
        // The whole packets before the piece are walked first.
        {"a partial last packet", [](Bytes& b) { b.resize(b.size() - 100); }, 0,
         WalkEnd::kPartialPacket, 4},
        {"a piece of a packet alone", [](Bytes& b) { b.resize(100); }, 0, WalkEnd::kPartialPacket,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes bytes = file;
        c.change(bytes);
        for (size_t blockPackets : {1u, 2u, 5u, 8u}) {
            SCOPED_TRACE(blockPackets);
            Recorder<false> r;
            r.stopAfter = c.stopAfter;
            EXPECT_EQ(WalkBytes(bytes, r, blockPackets), c.end);
            ASSERT_EQ(r.events.size(), c.events);
            // Offsets run on across blocks.
            for (size_t i = 0; i < r.events.size(); ++i)
                EXPECT_EQ(r.events[i].offset, static_cast<int64_t>(i) * P);
        }
    }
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
