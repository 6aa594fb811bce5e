// `ts188 info` on a file of our muxer: the counts and the per-sample lines
// agree with the reader.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>

#include "read/ts_reader.h"
#include "support/test_support.h"
#include "support/ts_builder.h"

using namespace tsbuild;

namespace {

std::string RunCli(const std::string& args, int& status) {
    const ts188test::CommandResult r =
        ts188test::RunCommand(std::string(TS188_CLI_PATH) + " " + args, "/dev/null");
    status = r.status;
    return r.out;
}

}  // namespace

TEST(InfoCommand, SamplesMatchTheReader) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the command through a POSIX shell";
#endif
    ts188test::TempDir dir;
    TsBuilder f;
    f.Tables();
    for (int i = 0; i < 30; ++i) {
        f.Video(Pts(1.0 + i * 0.04), Concat({ts188test::Hex(i % 10 ? "00 00 01 41" : "00 00 01 65"),
                                             Filler(200 + 50 * i)}));
        f.Audio(Pts(1.0 + i * 0.04), Filler(100 + i));
    }
    f.Add(SummaryPacket(1.16, 30, 30));
    f.Write(dir.File("t.ts"));

    int status = 0;
    const std::string text = RunCli("info " + dir.File("t.ts") + " --samples", status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("video\t30 samples\tH.264\tpid 0x1011"), std::string::npos) << text;
    EXPECT_NE(text.find("audio\t30 samples\tAAC (ADTS)\tpid 0x010F"), std::string::npos) << text;

    ts188::TsReader reader;
    ASSERT_EQ(reader.Open(dir.File("t.ts").c_str(), 1), 0);
    std::istringstream lines(text);
    std::string line;
    int rows = 0;
    while (std::getline(lines, line)) {
        char stream[8];
        unsigned long index, size;
        double time;
        int key;
        long long offset;
        if (std::sscanf(line.c_str(), "%7s\t%lu\t%lf\t%d\t%lu\t%lld", stream, &index, &time, &key,
                        &size, &offset) != 6)
            continue;
        const bool video = std::string(stream) == "video";
        const auto entry = video ? reader.VideoEntry(static_cast<uint32_t>(index))
                                 : reader.AudioEntry(static_cast<uint32_t>(index));
        ASSERT_TRUE(entry) << line;
        const ts188::TsIndexEntry& e = *entry;
        uint64_t expected = 0;
        if (video)
            reader.FetchVideoSample(static_cast<uint32_t>(index), nullptr, &expected, nullptr,
                                    nullptr);
        else
            reader.FetchAudioSample(static_cast<uint32_t>(index), nullptr, &expected, nullptr);
        EXPECT_EQ(offset, e.offset) << line;
        EXPECT_EQ(key, e.key) << line;
        EXPECT_NEAR(time, e.time, 1e-6) << line;
        EXPECT_EQ(size, expected) << line;
        ++rows;
    }
    EXPECT_EQ(rows, 60);

    const std::string json = RunCli("info " + dir.File("t.ts") + " --json", status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(json.find("\"video\": {\"pid\": 4113, \"stream_type\": 27"), std::string::npos)
        << json;
    RunCli("info " + dir.File("missing.ts"), status);
    EXPECT_NE(status, 0);
}
