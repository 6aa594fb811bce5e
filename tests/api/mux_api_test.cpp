/*
 * Drives the muxer through its exported functions as a host would, checking the result codes and
 * the transport stream that comes out. A typical test creates a muxer, sets it up, writes frames
 * and destroys it; the output gathered by a CallbackSink is examined only after TsDestroy. The
 * order matters, as the clock source and the segment callback can't be set once a frame has been
 * written. One test uses no muxer at all and compares the library's exported symbols with the
 * header. The tests share no state.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "ts188.h"

using namespace ts188test;

// Both checks are needed where long has 64 bits: 0x80004005 stored there without its sign would be
// 2147500037, which passes the cast to 32 bits but is not below 0.
TEST(MuxApi, ResultCodesAreNegative32BitValues) {
    EXPECT_LT(E_POINTER, 0);
    EXPECT_LT(E_FAIL, 0);
    EXPECT_EQ(static_cast<uint32_t>(E_POINTER), 0x80004003u);
    EXPECT_EQ(static_cast<uint32_t>(E_FAIL), 0x80004005u);
}

// The other arguments are mostly usable ones, so that the null handle is what decides the result.
TEST(MuxApi, NullHandlesAreRefused) {
    unsigned char byte = 0;
    EXPECT_EQ(TsSetType(nullptr, CODECTYPE_MPEG2), E_POINTER);
    EXPECT_EQ(TsSetAudioType(nullptr, AUDIOCODECTYPE_MPEG), E_POINTER);
    EXPECT_EQ(TsSetUserPrivate(nullptr), E_POINTER);
    EXPECT_EQ(TsSetFileSegmentDuration(nullptr, 1000), E_POINTER);
    EXPECT_EQ(TsSetCallBack(nullptr, &CallbackSink::Receive, nullptr), E_POINTER);
    EXPECT_EQ(TsSetSegmentCallBack(nullptr, nullptr, nullptr), E_POINTER);
    EXPECT_EQ(TsSetSegmentMode(nullptr, 0), E_POINTER);
    EXPECT_EQ(TsWriteVideo(nullptr, 0, &byte, 1, 1, 0), E_POINTER);
    EXPECT_EQ(TsWriteAudio(nullptr, 0, &byte, 1, 0), E_POINTER);
    EXPECT_EQ(TsDestroy(nullptr), E_POINTER);

    TempDir dir;
    const std::string path = dir.File("never.ts");
    // Here the null is the place for the new handle. It must be noticed before the output is
    // opened, or a file would be left behind that no handle could close.
    EXPECT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                       nullptr, 0),
              E_POINTER);
    EXPECT_FALSE(FileExists(path));
}

TEST(MuxApi, CreateFailureLeavesHandleUntouched) {
    // A marker that is never dereferenced; it only shows whether the failed create wrote to the
    // caller's variable.
    void* handle = reinterpret_cast<void*>(0x1234);
    EXPECT_EQ(TsCreate("/nonexistent-dir/x/rec.ts", nullptr, nullptr, nullptr, nullptr, &handle,
                       nullptr, nullptr, 0),
              E_FAIL);
    EXPECT_EQ(handle, reinterpret_cast<void*>(0x1234));
}

// Refused settings must leave the muxer usable: the valid ones after them still succeed and show
// up in the PMT at the end.
TEST(MuxApi, CallbackOnlyMuxerAndSetterResults) {
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    CallbackSink sink;
    EXPECT_EQ(TsSetType(h, static_cast<CODECTYPE>(7)), E_FAIL);
    EXPECT_EQ(TsSetAudioType(h, static_cast<AUDIOCODECTYPE>(-1)), E_FAIL);
    EXPECT_EQ(TsSetType(h, CODECTYPE_MPEG2), 0);
    EXPECT_EQ(TsSetAudioType(h, AUDIOCODECTYPE_MPEG), 0);
    EXPECT_EQ(TsSetUserPrivate(h), 0);
    EXPECT_EQ(TsSetFileSegmentDuration(h, 0), 0);
    EXPECT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), 0);
    EXPECT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), E_FAIL);  // once only
    unsigned char frame[300] = {0, 0, 1, 0};
    EXPECT_EQ(TsWriteVideo(h, 1.0, frame, sizeof frame, 1, 0), 0);
    EXPECT_EQ(TsWriteAudio(h, 1.0, frame, sizeof frame, 0), 0);
    // One byte too many for the 16-bit PES length, which also counts 3 bytes of flags and 5 of
    // PTS: 65528 + 8 = 65536, and the field ends at 65535.
    std::vector<unsigned char> big(65528);
    EXPECT_EQ(TsWriteAudio(h, 1.0, big.data(), big.size(), 0), E_FAIL);
    // Only a 64-bit long can hold this size. Cut to 32 bits it would become 0 and look harmless,
    // so it must be refused as it stands, before the 300-byte frame is read.
    if (sizeof(unsigned long) > 4) {
        const unsigned long tooLarge = static_cast<unsigned long>(0xFFFFFFFFu) + 1;
        EXPECT_EQ(TsWriteVideo(h, 1.0, frame, tooLarge, 1, 0), E_FAIL);
        EXPECT_EQ(TsWriteAudio(h, 1.0, frame, tooLarge, 0), E_FAIL);
    }
    EXPECT_EQ(TsDestroy(h), 0);
    const Bytes all = sink.Joined();
    ASSERT_EQ(all.size() % 188, 0u);
    ASSERT_GE(all.size(), 188u * 5);
    // The PMT is the second packet. Its first stream entry follows 4 bytes of packet header, 1
    // pointer byte and 12 bytes of section: offset 17. That entry takes 5 bytes, so the audio one
    // starts at 22.
    EXPECT_EQ(all[188 + 17], 0x02);  // PMT video stream_type of MPEG-2
    EXPECT_EQ(all[188 + 22], 0x03);  // audio stream_type of MPEG audio
}

// /dev/full opens normally but fails each write for lack of space, so the error appears only once
// buffered data is flushed.
TEST(MuxApi, DestroyReportsARecordingThatCouldNotBeCompleted) {
    if (!FileExists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    void* h = nullptr;
    ASSERT_EQ(TsCreate("/dev/full", nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0),
              0);
    unsigned char frame[1000] = {};
    EXPECT_EQ(TsWriteAudio(h, 0, frame, sizeof frame, 0), 0);  // still in the stream's buffer
    EXPECT_EQ(TsDestroy(h), E_FAIL);
}

// The shared library exports exactly the functions that the header declares.
TEST(MuxApi, ExportsExactlyTheDeclaredFunctions) {
#if defined(_WIN32)
    GTEST_SKIP() << "checked on the ELF build";
#else
    std::set<std::string> declared;
    // The header is found relative to the test data directory, so moving either one breaks this
    // path.
    std::ifstream header(std::string(TS188_TESTDATA_DIR) + "/../include/ts188.h");
    std::string line;
    const std::string mark = "TS188_API long ";
    while (std::getline(header, line)) {
        const size_t at = line.find(mark);
        if (at == std::string::npos) continue;
        // The name is what stands between the mark and the parenthesis: "TS188_API long
        // TsDestroy(" gives "TsDestroy". Both must be on the same line of the header.
        const size_t name = at + mark.size();
        declared.insert(line.substr(name, line.find('(', name) - name));
    }
    // If the mark no longer matched anything, an empty set could equal an empty export list and
    // the test would prove nothing.
    ASSERT_FALSE(declared.empty());

    // Lists the dynamic symbols that the library itself defines, with C++ names demangled.
    const std::string cmd = std::string("nm -D --defined-only -C ") + TS188_LIBRARY_PATH;
    FILE* pipe = popen(cmd.c_str(), "r");
    if (!pipe) GTEST_SKIP() << "nm not available";
    std::set<std::string> exported;
    char buf[1024];
    while (fgets(buf, sizeof buf, pipe)) {
        // "<address> <type> <demangled name>": keep the name up to '('.
        std::string s(buf);
        const size_t type = s.find(' ');
        // The name starts 3 characters after the first space: past that space, the one-letter type
        // and another space. Shorter lines are skipped, which keeps substr within range.
        if (type == std::string::npos || type + 3 > s.size()) continue;
        const std::string name = s.substr(type + 3);
        const size_t paren = name.find('(');
        exported.insert(paren == std::string::npos ? name : name.substr(0, paren));
    }
    pclose(pipe);
    // Comparing whole sets catches both a declared function that is not exported and an internal
    // symbol that leaks out.
    EXPECT_EQ(exported, declared);
#endif
}

// The segment event through the exported functions, on the muxer's own
// clock: called on the clock's thread, never the host's, for each segment
// in order; a TsDestroy from inside it is refused; the last one comes from
// TsDestroy with its flag set.
TEST(MuxApi, SegmentEventOnTheClocksThread) {
    // Filled in by the callback without a lock; the test reads it only after TsDestroy has
    // returned.
    struct Heard {
        std::vector<unsigned long> sequence;
        std::vector<int> last;
        std::vector<std::thread::id> threads;
        std::vector<long> destroyInside;
        void* handle = nullptr;
    } heard;
    // Captures nothing, so that it converts to a plain function pointer; its state comes in
    // through the user pointer.
    const TsSegmentCallback onSegment = [](unsigned long sequence, const char*, double, int,
                                           int last, const char*, void* user) {
        Heard& h = *static_cast<Heard*>(user);
        h.sequence.push_back(sequence);
        h.last.push_back(last);
        h.threads.push_back(std::this_thread::get_id());
        // The result is stored and checked at the end. The last event is left out, since it
        // already comes from inside the host's TsDestroy.
        if (!last) h.destroyInside.push_back(TsDestroy(h.handle));
        return 0;
    };
    TempDir dir;
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, dir.File("cam.ts").c_str(), dir.File("live.m3u8").c_str(), "/cam",
                       "192.0.2.7", &h, nullptr, nullptr, 0),
              0);
    // Must be set before the first frame, as the callback uses it from the clock's thread.
    heard.handle = h;
    ASSERT_EQ(TsSetFileSegmentDuration(h, 1000), 0);
    ASSERT_EQ(TsSetSegmentMode(h, 3), E_FAIL);
    ASSERT_EQ(TsSetSegmentCallBack(h, onSegment, &heard), 0);
    std::vector<unsigned char> frame(200, 0x21);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 60; ++i) {  // 2.4 s of audio alone: cuts at the ticks
        ASSERT_EQ(TsWriteAudio(h, i * 0.04, frame.data(), frame.size(), 0), 0);
        // The muxer's own clock runs in real time, so the frames must be paced. Waiting for a time
        // counted from the start keeps late wake-ups from adding up. With segments of 1000 ms, 2.4
        // s gives two cuts and the rest at the destroy: at least three events.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(40 * (i + 1)));
    }
    EXPECT_EQ(TsSetSegmentCallBack(h, onSegment, &heard), E_FAIL) << "after the first frame";
    ASSERT_EQ(TsDestroy(h), 0);
    ASSERT_GE(heard.sequence.size(), 3u);
    for (size_t i = 0; i < heard.sequence.size(); ++i) EXPECT_EQ(heard.sequence[i], i + 1);
    EXPECT_EQ(heard.last.back(), 1);
    EXPECT_EQ(heard.threads.back(), std::this_thread::get_id()) << "the last from TsDestroy";
    // Leaves out the last event, which is checked above; i + 1 on the left avoids subtracting from
    // an unsigned size.
    for (size_t i = 0; i + 1 < heard.threads.size(); ++i) {
        EXPECT_NE(heard.threads[i], std::this_thread::get_id()) << "on the clock's thread";
        EXPECT_EQ(heard.last[i], 0);
    }
    for (long r : heard.destroyInside) EXPECT_EQ(r, E_FAIL);
}

// The clock's source is chosen before the first frame, from the two there are.
TEST(MuxApi, ClockSourceBeforeTheFirstFrameOnly) {
    void* h = nullptr;
    ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
    // Includes the values just outside the two valid ones, -1 and 2.
    for (const int wrong : {-1, 2, 7, 0x7FFFFFFF}) {
        EXPECT_EQ(TsSetClockSource(h, wrong), E_FAIL) << wrong;
    }
    EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME), 0);
    EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_OWN_TIMER), 0);
    // The source may be changed repeatedly before the first frame, and the last choice counts: the
    // packet count below depends on media time.
    EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME), 0);
    CallbackSink sink;
    ASSERT_EQ(TsSetCallBack(h, &CallbackSink::Receive, &sink), 0);
    ASSERT_EQ(TsSetFileSegmentDuration(h, 0), 0);
    unsigned char frame[300] = {0, 0, 0, 1, 0x09, 0xF0};
    // Half a second of media in no time at all: sixteen ticks, each with its
    // clock packet, after the first one of the clock's start.
    for (int i = 0; i <= 12; ++i) {
        // The frames span 12 * 0.04 = 0.48 s, and a tick every 0.03 s makes 16. Starting at 5.0
        // shows that ticks count from the first frame, not from 0.
        EXPECT_EQ(TsWriteVideo(h, 5.0 + i * 0.04, frame, sizeof frame, 1, 0), 0);
    }
    EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_OWN_TIMER), E_FAIL);
    // Even the source already in use is refused now.
    EXPECT_EQ(TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME), E_FAIL);
    EXPECT_EQ(TsDestroy(h), 0);
    const Bytes all = sink.Joined();
    size_t pcrs = 0;
    // Adds 1 for each packet on PID 0x0100, which carries the clock.
    for (size_t at = 0; at + 188 <= all.size(); at += 188) pcrs += Pid(&all[at]) == 0x0100;
    EXPECT_EQ(pcrs, 1u + 16u);
    EXPECT_EQ(TsSetClockSource(nullptr, TS188_CLOCK_MEDIA_TIME), E_POINTER);
}
