// A muxer whose clock the test drives by calling Tick() itself, with its
// callback output captured.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "mux/ts_packet.h"
#include "mux/ts_writer.h"
#include "support/test_support.h"

namespace ts188test {

// One transport packet of a block, as the tests read it.
struct PacketInfo {
    uint16_t pid;
    int cc;
    bool unitStart;
    int adaptationLength;  // -1 when the packet has no adaptation field
    int payloadLength;     // bytes after the header and adaptation field
};

inline PacketInfo Describe(const uint8_t* p) {
    PacketInfo info{Pid(p), Continuity(p), UnitStart(p), -1, 184};
    const int control = (p[3] >> 4) & 3;
    if (control & 2) {
        info.adaptationLength = p[4];
        info.payloadLength = (control & 1) ? 183 - p[4] : 0;
    }
    return info;
}

inline std::vector<PacketInfo> DescribeAll(const Bytes& bytes) {
    std::vector<PacketInfo> out;
    for (size_t i = 0; i + ts188::kPacketSize <= bytes.size(); i += ts188::kPacketSize)
        out.push_back(Describe(bytes.data() + i));
    return out;
}

inline std::vector<uint16_t> Pids(const Bytes& bytes) {
    std::vector<uint16_t> out;
    for (const PacketInfo& p : DescribeAll(bytes)) out.push_back(p.pid);
    return out;
}

class ManualWriter {
public:
    // With `segmentTemplate` and `playlist`, rolling segments at
    // http://192.0.2.7/cam<n>.ts.
    explicit ManualWriter(bool withCallback = true, const char* recordPath = nullptr,
                          const char* segmentTemplate = nullptr, const char* playlist = nullptr)
        : writer(ts188::TsWriter::ClockDrive::kCaller) {
        EXPECT_TRUE(writer.Open(recordPath, segmentTemplate, playlist, segmentTemplate ? "/cam" : nullptr,
                                "192.0.2.7", nullptr, nullptr, 0));
        if (withCallback) {
            EXPECT_TRUE(writer.InstallCallback(&CallbackSink::Receive, &sink));
        }
    }
    ~ManualWriter() {
        if (!finished) writer.Finish();
    }

    // Blocks received since the last call.
    std::vector<Bytes> TakeBlocks() {
        std::vector<Bytes> out;
        std::swap(out, sink.blocks);
        return out;
    }

    ts188::TsWriter writer;
    CallbackSink sink;
    bool finished = false;
};

}  // namespace ts188test
