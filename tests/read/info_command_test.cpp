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

// Returns what the command printed and puts its exit status into status, which each call
// overwrites. The arguments join the command line as they stand, without quoting.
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
        // Samples 0, 10 and 20 are key pictures (65, an IDR slice), the others not (41). Each size
        // differs from the one before, so a row paired with the wrong entry shows up in the size
        // check.
        f.Video(Pts(1.0 + i * 0.04), Concat({ts188test::Hex(i % 10 ? "00 00 01 41" : "00 00 01 65"),
                                             Filler(200 + 50 * i)}));
        f.Audio(Pts(1.0 + i * 0.04), Filler(100 + i));
    }
    // 1.16 is the span from the first to the last sample, 29 * 0.04 seconds; the counts match the
    // 30 samples written per stream.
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
        // Room for the seven characters that %7s may store and the terminator.
        char stream[8];
        unsigned long index, size;
        double time;
        int key;
        long long offset;
        // Only sample rows yield all six fields. The heading "video\t30 samples" stops after two,
        // since "samples" is no number, and is skipped like the other lines.
        if (std::sscanf(line.c_str(), "%7s\t%lu\t%lf\t%d\t%lu\t%lld", stream, &index, &time, &key,
                        &size, &offset) != 6)
            continue;
        const bool video = std::string(stream) == "video";
        const auto entry = video ? reader.VideoEntry(static_cast<uint32_t>(index))
                                 : reader.AudioEntry(static_cast<uint32_t>(index));
        // Must stop the test here, because the next line dereferences the entry.
        ASSERT_TRUE(entry) << line;
        const ts188::TsIndexEntry& e = *entry;
        // The fetches below pass no buffer and ask for the size alone.
        uint64_t expected = 0;
        if (video)
            reader.FetchVideoSample(static_cast<uint32_t>(index), nullptr, &expected, nullptr,
                                    nullptr);
        else
            reader.FetchAudioSample(static_cast<uint32_t>(index), nullptr, &expected, nullptr);
        EXPECT_EQ(offset, e.offset) << line;
        EXPECT_EQ(key, e.key) << line;
        // The time has passed through decimal text and may be rounded; the other columns are whole
        // numbers and must match exactly.
        EXPECT_NEAR(time, e.time, 1e-6) << line;
        EXPECT_EQ(size, expected) << line;
        ++rows;
    }
    // 30 video and 30 audio rows. Without this count the loop would also pass if no line had
    // matched the format.
    EXPECT_EQ(rows, 60);

    const std::string json = RunCli("info " + dir.File("t.ts") + " --json", status);
    EXPECT_EQ(status, 0);
    // JSON gives the numbers in decimal: 4113 is 0x1011 and 27 is 0x1B.
    EXPECT_NE(json.find("\"video\": {\"pid\": 4113, \"stream_type\": 27"), std::string::npos)
        << json;
    RunCli("info " + dir.File("missing.ts"), status);
    EXPECT_NE(status, 0);
}

// Every program and stream of the file, those the reader does not index
// included; marked are the PAT's first program's first video and first audio
// stream, and after a new map version the new table's.
TEST(InfoCommand, ListsEveryProgramAndStream) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the command through a POSIX shell";
#endif
    ts188test::TempDir dir;
    TsBuilder f;
    // Program 3 is announced here but no map is written on 0x0130, which gives the "no map found"
    // line.
    f.Add(PatPacket({{1, 0x0110}, {2, 0x0120}, {3, 0x0130}}));
    // The AC-3 stream comes first in the map and yet the mark goes to the AAC stream 0x010F; the
    // second AAC stream stays unmarked too.
    f.Add(MapPacket(0x0110, 1, 0,
                    {{0x81, 0x1100, {}},
                     {0x1B, 0x1011, {}},
                     {0x0F, 0x010F, LanguageDescriptor("eng")},
                     {0x0F, 0x0111, LanguageDescriptor("fra")}}));
    // Type 0x06 only says private data. The descriptor with tag 6A is what makes the command name
    // the stream AC-3.
    f.Add(MapPacket(
        0x0120, 2, 0,
        {{0x02, 0x1200, {}}, {0x11, 0x1201, {}}, {0x06, 0x1202, ts188test::Hex("6A 01 00")}}));
    for (int i = 0; i < 5; ++i) {
        f.Video(Pts(1.0 + i * 0.04), Concat({ts188test::Hex("00 00 01 65"), Filler(300)}));
        f.Audio(Pts(1.0 + i * 0.04), Filler(100));
    }
    // No packet follows on these new PIDs, so their lines and marks can come from the table alone.
    f.Add(MapPacket(0x0110, 1, 1, {{0x24, 0x1021, {}}, {0x04, 0x1022, {}}}));
    f.Write(dir.File("t.ts"));

    int status = 0;
    const std::string text = RunCli("info " + dir.File("t.ts"), status);
    ASSERT_EQ(status, 0) << text;
    // Lines are grouped by program, not by place in the file: version 1 of program 1 is written
    // last but listed before program 2. A "-" stands for a missing language. The search is for one
    // unbroken text, so an extra line in between fails the test.
    const char* expected =
        "program\t1\tpmt 0x0110\tversion 0\n"
        "\tstream\tpid 0x1100\ttype 0x81\tAC-3\t-\n"
        "\tstream\tpid 0x1011\ttype 0x1B\tH.264\t-\tindexed video\n"
        "\tstream\tpid 0x010F\ttype 0x0F\tAAC (ADTS)\teng\tindexed audio\n"
        "\tstream\tpid 0x0111\ttype 0x0F\tAAC (ADTS)\tfra\n"
        "program\t1\tpmt 0x0110\tversion 1\n"
        "\tstream\tpid 0x1021\ttype 0x24\tH.265\t-\tindexed video\n"
        "\tstream\tpid 0x1022\ttype 0x04\tMPEG-2 audio\t-\tindexed audio\n"
        "program\t2\tpmt 0x0120\tversion 0\n"
        "\tstream\tpid 0x1200\ttype 0x02\tMPEG-2 video\t-\n"
        "\tstream\tpid 0x1201\ttype 0x11\tAAC (LATM)\t-\n"
        "\tstream\tpid 0x1202\ttype 0x06\tAC-3\t-\n"
        "program\t3\tpmt 0x0130\tno map found\n";
    EXPECT_NE(text.find(expected), std::string::npos) << text;

    const std::string json = RunCli("info --json " + dir.File("t.ts"), status);
    EXPECT_EQ(status, 0);
    // 288 is PID 0x0120 and 4608 is 0x1200; null is the counterpart of the missing mark in the
    // text form.
    EXPECT_NE(json.find("{\"program\": 2, \"pmt_pid\": 288, \"version\": 0, \"streams\": [\n"
                        "   {\"pid\": 4608, \"stream_type\": 2, \"codec\": \"MPEG-2 video\", "
                        "\"language\": \"\", \"indexed\": null},"),
              std::string::npos)
        << json;
    EXPECT_NE(json.find("{\"pid\": 271, \"stream_type\": 15, \"codec\": \"AAC (ADTS)\", "
                        "\"language\": \"eng\", \"indexed\": \"audio\"}"),
              std::string::npos)
        << json;
}

// `ts188 probe` says why the interleave probe has no answer.
TEST(ProbeCommand, SaysWhyItCantAnswer) {
#if defined(_WIN32)
    GTEST_SKIP() << "runs the command through a POSIX shell";
#endif
    ts188test::TempDir dir;
    // Writes one file and returns its path. Video packets are written whatever the streams say: in
    // audio.ts they are present, but the map doesn't name their PID, so the reader has no video
    // samples.
    const auto make = [&](const std::string& name, int frames, const Streams& streams) {
        TsBuilder f;
        f.Tables(streams);
        for (int i = 0; i < frames; ++i) {
            f.Video(Pts(1.0 + i * 0.04), Concat({ts188test::Hex("00 00 01 65"), Filler(300)}));
            f.Audio(Pts(1.0 + i * 0.04), Filler(100));
        }
        f.Write(dir.File(name));
        return dir.File(name);
    };
    const struct {
        // The three cases are too few samples (7 of 20), no indexed video stream, and 30 samples
        // with distinct times, which is a real "no".
        std::string path, says;
    } cases[] = {
        {make("few.ts", 7, DefaultStreams()),
         "interleaved: unknown (fewer than 20 video samples (7))"},
        {make("audio.ts", 30, {{0x0F, kAudioPid}}),
         "interleaved: unknown (no video samples: no video stream that the reader indexes)"},
        {make("enough.ts", 30, DefaultStreams()), "interleaved: no"},
    };
    for (const auto& c : cases) {
        int status = 0;
        const std::string text = RunCli("probe " + c.path, status);
        // An unknown answer is still a successful run.
        EXPECT_EQ(status, 0) << c.path;
        // The added newline pins the end of the line; without it "interleaved: no" would also
        // match a longer line with the same beginning.
        EXPECT_NE(text.find(c.says + "\n"), std::string::npos) << c.path << "\n" << text;
    }
}
