// Splitting the bundled clips and broken inputs into frames.
#include "tools/input/elementary_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#if !defined(_WIN32)
#include <unistd.h>
#endif
#include <string>
#include <vector>

#include "support/test_support.h"

namespace ts188cli {
namespace {

using ts188test::Bytes;
using ts188test::TempDir;

// frames and bytes run in parallel: bytes[i] is the content of frames[i]. An empty error means the
// input ended cleanly.
struct Split {
    std::vector<Frame> frames;  // data pointers are dangling; sizes, keys, times kept
    std::vector<Bytes> bytes;
    std::string error;
};

// Runs one source over a whole file. A failed open returns no frames and the reason; a failure
// partway keeps the frames delivered before it. The rate of 25 is passed for audio formats too,
// though their expected times follow the sample rate.
Split SplitFile(const std::string& path, StreamFormat format, size_t blockSize = 1 << 20,
                size_t maxFrame = BlockReader::kDefaultMaxWindow) {
    Split s;
    // The constructor takes the frame limit first and the block size second, the reverse of this
    // function's parameters. Both are sizes, so a swap would still compile.
    ElementaryStreamSource source(maxFrame, blockSize);
    if (!source.Open(path, format, 25.0)) {
        s.error = source.error();
        return s;
    }
    Frame f;
    while (source.Next(f)) {
        s.frames.push_back(f);
        // Copied at once, because the data pointer can't be relied on after the next call to Next.
        s.bytes.emplace_back(f.data, f.data + f.size);
    }
    // Next returns false both at the end of the input and on an error, so only the error text
    // tells the two apart.
    s.error = source.error();
    return s;
}

using ts188test::Clip;

// Frame and key-frame counts as ffprobe reports them for the raw clips
// (ffprobe -show_packets: 100 video packets with K at 0, 25, 50, 75; 189
// ADTS and 154 MPEG audio packets).
struct ClipCase {
    const char* file;
    StreamFormat format;
    size_t frames;
    // Indices of the key frames. Left empty for the audio clips, whose frames are all expected to
    // be keys and are checked by count instead.
    std::vector<size_t> keys;
};

const ClipCase kClips[] = {
    {"clip_h264.h264", StreamFormat::kH264, 100, {0, 25, 50, 75}},
    {"clip_hevc.h265", StreamFormat::kHevc, 100, {0, 25, 50, 75}},
    {"clip_mpeg2.m2v", StreamFormat::kMpeg2Video, 100, {0, 25, 50, 75}},
    {"clip_aac.adts", StreamFormat::kAdts, 189, {}},
    {"clip_mp2.mp2", StreamFormat::kMpegAudio, 154, {}},
};

TEST(ElementaryStreamSource, BundledClipsSplitLikeFfprobe) {
    for (const ClipCase& c : kClips) {
        SCOPED_TRACE(c.file);
        const Bytes file = ts188test::ReadFile(Clip(c.file));
        const Split s = SplitFile(Clip(c.file), c.format);
        EXPECT_EQ(s.error, "");
        // Fatal, so a wrong count is reported once instead of as a run of offset mismatches.
        ASSERT_EQ(s.frames.size(), c.frames);
        // The frames tile the file: each begins where the last ended.
        uint64_t offset = 0;
        std::vector<size_t> keys;
        for (size_t i = 0; i < s.frames.size(); ++i) {
            // offset is the sum of the sizes so far, so a gap, an overlap or a dropped byte shows
            // at the first frame after it.
            EXPECT_EQ(s.frames[i].offset, offset) << "frame " << i;
            offset += s.frames[i].size;
            if (s.frames[i].key) keys.push_back(i);
        }
        // Together with the loop this proves that no bytes are left over behind the last frame.
        EXPECT_EQ(offset, file.size());
        if (c.format == StreamFormat::kAdts || c.format == StreamFormat::kMpegAudio) {
            EXPECT_EQ(keys.size(), c.frames);  // every audio frame stands alone
        } else {
            EXPECT_EQ(keys, c.keys);
            // Each access unit begins with a start code; H.264/H.265 ones a
            // four-byte code, as the encoder wrote them.
            for (const Bytes& b : s.bytes) {
                ASSERT_GE(b.size(), 4u);
                // Index of the three-byte 00 00 01 pattern: at once for MPEG-2, after one leading
                // byte for H.264 and H.265. The highest index read is z + 2, at most 3, which the
                // size check above makes valid.
                const size_t z = c.format == StreamFormat::kMpeg2Video ? 0 : 1;
                EXPECT_TRUE(b[z] == 0 && b[z + 1] == 0 && b[z + 2] == 1);
            }
        }
    }
}

TEST(ElementaryStreamSource, SmallReadBlocksGiveTheSameFrames) {
    for (const ClipCase& c : kClips) {
        SCOPED_TRACE(c.file);
        const Split whole = SplitFile(Clip(c.file), c.format);
        // Blocks of 1 and 7 bytes make start codes and headers fall across reads, and 1000 is
        // smaller than the 3811-byte first H.264 frame, so frames have to be joined from several
        // blocks.
        for (size_t block : {1u, 7u, 1000u}) {
            const Split pieces = SplitFile(Clip(c.file), c.format, block);
            EXPECT_EQ(pieces.error, "");
            // Compares the full contents, so a different number of frames fails as well.
            EXPECT_EQ(pieces.bytes, whole.bytes) << "block " << block;
        }
    }
}

TEST(ElementaryStreamSource, Times) {
    const Split video = SplitFile(Clip("clip_h264.h264"), StreamFormat::kH264);
    ASSERT_EQ(video.frames.size(), 100u);
    EXPECT_DOUBLE_EQ(video.frames[0].time, 0.0);
    // Video times are the frame index divided by the rate given to Open: 99 / 25 = 3.96 s.
    EXPECT_DOUBLE_EQ(video.frames[99].time, 99 / 25.0);
    const Split aac = SplitFile(Clip("clip_aac.adts"), StreamFormat::kAdts);
    ASSERT_EQ(aac.frames.size(), 189u);
    // An AAC frame here carries 1024 samples at 48000 Hz, so frame 188 starts at 192512 / 48000,
    // about 4.011 s. The expected value multiplies first and divides once, so it carries no sum of
    // rounded durations.
    EXPECT_DOUBLE_EQ(aac.frames[188].time, 188 * 1024 / 48000.0);
    EXPECT_DOUBLE_EQ(aac.frames[188].duration, 1024 / 48000.0);
    const Split mp2 = SplitFile(Clip("clip_mp2.mp2"), StreamFormat::kMpegAudio);
    ASSERT_EQ(mp2.frames.size(), 154u);
    // An MP2 frame carries 1152 samples at 44100 Hz, so frame 153 starts at 176256 / 44100, about
    // 3.997 s.
    EXPECT_DOUBLE_EQ(mp2.frames[153].time, 153 * 1152 / 44100.0);
}

// Hand-made streams for the boundary rules that the clips don't show:
// several slices per picture, delimiters, SEI and suffix units, field pairs.
TEST(ElementaryStreamSource, AccessUnitBoundaries) {
    struct Case {
        const char* name;
        StreamFormat format;
        const char* hex;
        // Sizes include the start codes. In the first case the opening unit is 6 + 6 + 5 + 5 = 22
        // bytes: two parameter sets with four-byte codes and two slices with three-byte ones.
        std::vector<uint32_t> sizes;
        std::vector<bool> keys;
    };
    const Case cases[] = {
        {"h264 two slices per picture, SEI opens a unit",
         StreamFormat::kH264,
         "00 00 00 01 67 42 00 00 00 01 68 CE 00 00 01 65 88 00 00 01 65 40 "  // SPS PPS IDR IDR
         "00 00 00 01 41 9A 00 00 01 41 20 "                                   // P (2 slices)
         "00 00 00 01 06 05 00 00 01 41 9A",                                   // SEI P
         {22, 11, 11},
         {true, false, false}},
        {"h264 delimiter leads, parameter sets after it stay",
         StreamFormat::kH264,
         "00 00 00 01 09 10 00 00 00 01 67 42 00 00 00 01 65 88 "
         "00 00 00 01 09 30 00 00 00 01 68 CE 00 00 00 01 41 9A 00 00 00 01 0B",  // ..., EOS
         {18, 23},
         {true, false}},
        {"hevc slice segments and a suffix SEI",
         StreamFormat::kHevc,
         "00 00 00 01 40 01 0C 00 00 01 26 01 AF 00 00 01 26 01 2F "  // VPS IDR IDR(segment)
         "00 00 00 01 02 01 D0 00 00 01 50 01 05",                    // TRAIL_R, suffix SEI
         {19, 13},
         {true, false}},
        {"mpeg2 field pair is one frame",
         StreamFormat::kMpeg2Video,
         "00 00 01 B3 14 00 F0 13 00 00 01 00 00 0F 00 00 01 B5 8F FF F1 00 00 01 01 AA "  // I top
         "00 00 01 00 00 17 00 00 01 B5 8F FF F2 00 00 01 01 BB "              // P bottom
         "00 00 01 00 00 57 00 00 01 B5 8F FF F3 00 00 01 01 CC 00 00 01 B7",  // P frame
         {44, 22},
         {true, false}},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one file name; each write replaces the previous input before it is
        // split.
        ts188test::WriteFile(dir.File("input"), ts188test::Hex(c.hex));
        const Split s = SplitFile(dir.File("input"), c.format);
        EXPECT_EQ(s.error, "");
        std::vector<uint32_t> sizes;
        std::vector<bool> keys;
        // Collected into vectors first, so one missing or extra unit shows up in the comparison as
        // a whole list.
        for (const Frame& f : s.frames) {
            sizes.push_back(f.size);
            keys.push_back(f.key);
        }
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(keys, c.keys);
    }
}

// n must not exceed b.size(), or the end iterator would lie past the buffer.
Bytes Prefix(const Bytes& b, size_t n) { return Bytes(b.begin(), b.begin() + n); }
// Takes a by value and appends to that copy, so the clip passed in stays unchanged for the
// following cases.
Bytes Cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Inputs that must stop with an error naming the problem, after the frames
// before it.
TEST(ElementaryStreamSource, BrokenInputs) {
    const Bytes aac = ts188test::ReadFile(Clip("clip_aac.adts"));
    const Bytes mp2 = ts188test::ReadFile(Clip("clip_mp2.mp2"));
    const Bytes h264 = ts188test::ReadFile(Clip("clip_h264.h264"));
    const Bytes m2v = ts188test::ReadFile(Clip("clip_mpeg2.m2v"));
    const Bytes garbage = ts188test::Hex("12 34 56 78 9A BC DE F0 11 22 33 44");
    struct Case {
        const char* name;
        StreamFormat format;
        Bytes input;
        size_t frames;  // delivered before the error
        const char* error;
    };
    // The cut positions follow from frame sizes. The first AAC frame has 235 bytes, so 235 + 3
    // leaves one whole frame and three bytes of the next header. The first H.264 unit has 3811
    // bytes, yet the two cases that cut right behind it expect 0 frames: a unit is delivered only
    // once what follows proves it complete, and there the following header is the part that fails.
    const Case cases[] = {
        {"aac cut inside the last frame", StreamFormat::kAdts, Prefix(aac, aac.size() - 10), 188,
         "last frame cut off"},
        {"aac cut inside a header", StreamFormat::kAdts, Prefix(aac, 235 + 3), 1,
         "ADTS header cut off"},
        {"aac then garbage", StreamFormat::kAdts, Cat(Prefix(aac, 235), garbage), 1,
         "no ADTS sync word"},
        {"aac bad sampling index", StreamFormat::kAdts, ts188test::Hex("FF F1 7C 80 2E FF FC"), 0,
         "sampling_frequency_index"},
        {"aac frame_length below its header", StreamFormat::kAdts,
         ts188test::Hex("FF F1 4C 80 00 BF FC"), 0, "shorter than its header"},
        {"adts fed as mpeg audio", StreamFormat::kMpegAudio, aac, 0, "reserved MPEG audio layer"},
        {"mp2 cut inside the last frame", StreamFormat::kMpegAudio, Prefix(mp2, mp2.size() - 1),
         153, "last frame cut off"},
        {"mp2 free format", StreamFormat::kMpegAudio, ts188test::Hex("FF FD 04 00"), 0,
         "free-format"},
        {"mp2 garbage", StreamFormat::kMpegAudio, garbage, 0, "no MPEG audio frame sync"},
        {"h264 garbage", StreamFormat::kH264, garbage, 0, "expected a start code"},
        {"h264 forbidden bit", StreamFormat::kH264, ts188test::Hex("00 00 00 01 E5 88 84"), 0,
         "forbidden_zero_bit"},
        {"h264 header cut off", StreamFormat::kH264,
         Cat(Prefix(h264, 3811), ts188test::Hex("00 00 01")), 0, "NAL unit header cut off"},
        {"h264 slice header cut off", StreamFormat::kH264,
         Cat(Prefix(h264, 3811), ts188test::Hex("00 00 00 01 41")), 0, "NAL unit header cut off"},
        {"h264 parameter sets only", StreamFormat::kH264, Prefix(h264, 37), 0,
         "access unit without a slice"},
        {"hevc temporal id 0", StreamFormat::kHevc, ts188test::Hex("00 00 01 40 00 0C"), 0,
         "nuh_temporal_id_plus1"},
        {"mpeg2 program stream", StreamFormat::kMpeg2Video,
         ts188test::Hex("00 00 01 BA 44 00 04 00 04 01"), 0, "system start code"},
        {"mpeg2 picture header cut off", StreamFormat::kMpeg2Video,
         ts188test::Hex("00 00 01 B3 14 00 F0 13 00 00 01 00 00"), 0, "picture header cut off"},
        {"mpeg2 garbage", StreamFormat::kMpeg2Video, garbage, 0, "expected a start code"},
        {"mpeg2 without a picture", StreamFormat::kMpeg2Video, Prefix(m2v, 12), 0, "no picture"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.File("input");
        ts188test::WriteFile(path, c.input);
        const Split s = SplitFile(path, c.format);
        // The count matters as much as the message: frames ahead of the damage must still come
        // out, such as 188 of the 189 AAC frames when the last one is cut.
        EXPECT_EQ(s.frames.size(), c.frames);
        EXPECT_NE(s.error.find(c.error), std::string::npos) << s.error;
        // Each of these errors also has to say where in the input it happened, not only what was
        // wrong.
        EXPECT_NE(s.error.find("byte offset"), std::string::npos) << s.error;
    }
}

TEST(ElementaryStreamSource, EmptyAndMissingFiles) {
    TempDir dir;
    ts188test::WriteFile(dir.File("empty"), {});
    // Opening succeeds on an empty file and the first Next returns false, so the loop in SplitFile
    // never runs.
    for (StreamFormat f : {StreamFormat::kH264, StreamFormat::kMpeg2Video, StreamFormat::kAdts,
                           StreamFormat::kMpegAudio}) {
        const Split s = SplitFile(dir.File("empty"), f);
        EXPECT_EQ(s.frames.size(), 0u);
        EXPECT_EQ(s.error, "");  // no frames, nothing wrong: the caller decides
    }
    // Here Open itself fails, and SplitFile returns before asking for a frame.
    const Split missing = SplitFile(dir.File("missing"), StreamFormat::kAdts);
    EXPECT_NE(missing.error.find("cannot open"), std::string::npos) << missing.error;
}

TEST(ElementaryStreamSource, FrameLargerThanTheWindowIsRefused) {
    // Blocks of 1024 bytes with a limit of 2048: the first unit's end lies beyond what the window
    // may hold, so the source has to stop with an error instead of growing the window or handing
    // out part of a frame.
    const Split s = SplitFile(Clip("clip_h264.h264"), StreamFormat::kH264, 1024, 2048);
    EXPECT_EQ(s.frames.size(), 0u);  // the first access unit has 3811 bytes
    EXPECT_NE(s.error.find("larger than"), std::string::npos) << s.error;
}

TEST(ElementaryStreamSource, LeadingZerosAndId3TagAreSkipped) {
    TempDir dir;
    const Bytes h264 = ts188test::ReadFile(Clip("clip_h264.h264"));
    ts188test::WriteFile(dir.File("zeros.h264"), Cat(Bytes(9, 0), h264));
    const Split v = SplitFile(dir.File("zeros.h264"), StreamFormat::kH264);
    ASSERT_EQ(v.frames.size(), 100u);
    // The nine extra zeros are dropped, but the zeros belonging to the clip's own first start code
    // have to survive, so frame 0 equals the clip's first 3811 bytes exactly.
    EXPECT_EQ(v.bytes[0], Prefix(h264, 3811));

    // However many zeros, and however the reads fall, those of the first
    // start code stay with it.
    for (const size_t zeros : {size_t{1} << 20, (size_t{1} << 20) + 2}) {
        ts188test::WriteFile(dir.File("many.h264"), Cat(Bytes(zeros, 0), h264));
        for (const size_t block : {size_t{7}, size_t{4096}, size_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(zeros) + " zeros, block " + std::to_string(block));
            const Split m = SplitFile(dir.File("many.h264"), StreamFormat::kH264, block);
            EXPECT_EQ(m.error, "");
            ASSERT_EQ(m.frames.size(), 100u);
            EXPECT_EQ(m.bytes[0], Prefix(h264, 3811));
        }
    }


    // However many zeros, and however the reads fall, those of the first
    // start code stay with it.
    for (const size_t zeros : {size_t{1} << 20, (size_t{1} << 20) + 2}) {
        ts188test::WriteFile(dir.File("many.h264"), Cat(Bytes(zeros, 0), h264));
        for (const size_t block : {size_t{7}, size_t{4096}, size_t{1} << 20}) {
            SCOPED_TRACE(std::to_string(zeros) + " zeros, block " + std::to_string(block));
            const Split m = SplitFile(dir.File("many.h264"), StreamFormat::kH264, block);
            EXPECT_EQ(m.error, "");
            ASSERT_EQ(m.frames.size(), 100u);
            EXPECT_EQ(m.bytes[0], Prefix(h264, 3811));
        }
    }

    const Bytes mp2 = ts188test::ReadFile(Clip("clip_mp2.mp2"));
    // The tag is a 10-byte header plus its 5-byte body, so the first audio frame begins at offset
    // 15. Skipping only the header would leave the splitter on bytes that are no frame sync.
    Bytes tag = ts188test::Hex("49 44 33 04 00 00 00 00 00 05 00 00 00 00 00");  // 5-byte body
    ts188test::WriteFile(dir.File("tagged.mp2"), Cat(tag, mp2));
    const Split a = SplitFile(dir.File("tagged.mp2"), StreamFormat::kMpegAudio);
    EXPECT_EQ(a.error, "");
    // The same count as for the untagged clip, so skipping the tag costs no frame.
    EXPECT_EQ(a.frames.size(), 154u);
}

#if !defined(_WIN32)
// A live encoder on a pipe: each frame is handed out as soon as the start of
// the next one shows it complete, while the writer keeps the pipe open and
// sends nothing more; a read never waits to fill a block.
TEST(ElementaryStreamSource, PipeFramesComeOutAsTheyArrive) {
    const Bytes h264 = ts188test::ReadFile(Clip("clip_h264.h264"));
    // The split of the complete file supplies the offsets for cutting the writes and the bytes
    // each frame should have.
    const Split whole = SplitFile(Clip("clip_h264.h264"), StreamFormat::kH264);
    ASSERT_EQ(whole.frames.size(), 100u);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ElementaryStreamSource source;
    // Opens the read end by path, since Open takes a file name. The write end stays open in this
    // process, so the reader sees no end of file while the test runs.
    ASSERT_TRUE(source.Open("/dev/fd/" + std::to_string(fds[0]), StreamFormat::kH264, 25.0))
        << source.error();
    size_t sent = 0;
    for (size_t n = 0; n < 5; ++n) {
        // Frame n whole and the first bytes of frame n + 1.
        const size_t upTo = whole.frames[n + 1].offset + 8;
        // Written before Next is called on this same thread, so a piece must fit in the pipe's
        // buffer or the write would block with nobody reading. The first piece is 3811 + 8 = 3819
        // bytes; later ones begin where the last stopped, 8 bytes into the current frame.
        ASSERT_EQ(::write(fds[1], h264.data() + sent, upTo - sent), static_cast<ssize_t>(upTo - sent));
        sent = upTo;
        // Shared with the watchdog thread, hence atomic. Both are new for each frame, so one round
        // can't affect the next.
        std::atomic<bool> done{false}, waited{false};
        // Polls for up to 300 * 10 ms, about three seconds. Without it, a reader that wants more
        // bytes would block the test forever, because the writer sends nothing until Next returns.
        std::thread watchdog([&] {
            for (int i = 0; i < 300 && !done; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (done) return;
            waited = true;
            ::close(fds[1]);  // ends the wait of a reader that wants more
        });
        Frame f;
        const bool got = source.Next(f);
        // Set before the join; otherwise the watchdog would run out its time, close the pipe and
        // report a wait that never happened.
        done = true;
        // Joined ahead of the assertions, since a failed one returns from the test and destroying
        // a thread that is still joinable ends the program.
        watchdog.join();
        // Checked before got, because closing the pipe can let Next succeed late: the end of input
        // also completes a frame, so a true result alone doesn't prove that it came promptly.
        ASSERT_FALSE(waited) << "frame " << n << " waited for bytes after it";
        ASSERT_TRUE(got) << "frame " << n << ": " << source.error();
        // Compared while f.data is still valid, before the next round calls Next again.
        ASSERT_EQ(Bytes(f.data, f.data + f.size), whole.bytes[n]) << "frame " << n;
    }
    ::close(fds[1]);
    ::close(fds[0]);
}
#endif

}  // namespace
}  // namespace ts188cli
