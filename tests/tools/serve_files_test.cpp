// What the server of --serve answers for: one range or the whole file, and
// only the names the muxer writes into the HLS folder.
#include <gtest/gtest.h>

#include <string>

#include "tools/serve/byte_range.h"
#include "tools/serve/stream_files.h"

namespace {

using ts188cli::ByteRange;

TEST(ServeFiles, OneRangeOrTheWholeFile) {
    // Both ends of a range are included: 188-563 is 563 - 188 + 1 = 376 bytes. An end past the
    // file is cut back, so 900-5000 of 1000 bytes gives 100. A suffix counts from the end: -188
    // starts at 1000 - 188 = 812, and -5000 takes the whole file, still as a part.
    const struct {
        const char* header;
        uint64_t size;
        ByteRange::Kind kind;
        uint64_t first, length;
    } cases[] = {
        {"", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=0-99", 1000, ByteRange::kPart, 0, 100},
        {"bytes=188-563", 1000, ByteRange::kPart, 188, 376},
        {"bytes=900-", 1000, ByteRange::kPart, 900, 100},
        {"bytes=900-5000", 1000, ByteRange::kPart, 900, 100},
        {"bytes=-188", 1000, ByteRange::kPart, 812, 188},
        {"bytes=-5000", 1000, ByteRange::kPart, 0, 1000},
        {"bytes = 1 - 2", 1000, ByteRange::kPart, 1, 2},
        {"bytes=999-999", 1000, ByteRange::kPart, 999, 1},
        {"bytes=1000-", 1000, ByteRange::kUnsatisfiable, 0, 0},
        {"bytes=5000-6000", 1000, ByteRange::kUnsatisfiable, 0, 0},
        {"bytes=-0", 1000, ByteRange::kUnsatisfiable, 0, 0},
        {"bytes=0-", 0, ByteRange::kUnsatisfiable, 0, 0},
        // Lists and anything malformed: the whole file.
        {"bytes=0-0,2-2", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=0-1,0-1,0-1,0-1,0-1,0-1,0-1,0-1,0-1", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=5-1", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=-", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=a-b", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=1-2x", 1000, ByteRange::kWhole, 0, 0},
        {"items=0-1", 1000, ByteRange::kWhole, 0, 0},
        {"bytes=99999999999999999999-", 1000, ByteRange::kWhole, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header);
        // A start at or past the end is unsatisfiable, which makes "0-" of an empty file
        // unsatisfiable too. An overlong number counts as malformed instead, not as a start past
        // the end.
        const ByteRange r = ts188cli::ParseByteRange(c.header, c.size);
        EXPECT_EQ(r.kind, c.kind);
        // The position and length are compared for parts alone; the zeros in the other rows are
        // fillers.
        if (c.kind == ByteRange::kPart) {
            EXPECT_EQ(r.first, c.first);
            EXPECT_EQ(r.length, c.length);
        }
    }
}

TEST(ServeFiles, OnlyTheStreamsOwnNames) {
    using ts188cli::StreamFile;
    // With the last field false, segments are the stem, a number and ".ts"; the bare cam.ts is
    // then no name of the stream.
    ts188cli::StreamFiles rolling{"live.m3u8", "fixed.m3u8", "cam", false};
    // With the last field true it is the other way round: cam.ts is the one media file and cam1.ts
    // is refused.
    ts188cli::StreamFiles single{"live.m3u8", "", "cam", true};
    // A number has one spelling, so cam01.ts is refused while cam0.ts and cam1.ts pass. Names must
    // match from start to end: a temporary suffix, a folder in front or a leading dot makes them
    // kNone.
    const struct {
        const ts188cli::StreamFiles* files;
        const char* name;
        StreamFile kind;
        uint64_t number;
    } cases[] = {
        {&rolling, "live.m3u8", StreamFile::kPlaylist, 0},
        {&rolling, "fixed.m3u8", StreamFile::kFixedPlaylist, 0},
        {&rolling, "cam1.ts", StreamFile::kSegment, 1},
        {&rolling, "cam0.ts", StreamFile::kSegment, 0},
        {&rolling, "cam123456.ts", StreamFile::kSegment, 123456},
        {&rolling, "cam.ts", StreamFile::kNone, 0},
        {&rolling, "cam01.ts", StreamFile::kNone, 0},
        {&rolling, "cam1.ts.tmp", StreamFile::kNone, 0},
        {&rolling, "cam-1.ts", StreamFile::kNone, 0},
        {&rolling, "cam1x.ts", StreamFile::kNone, 0},
        {&rolling, "other1.ts", StreamFile::kNone, 0},
        {&rolling, "cam9999999999999999999.ts", StreamFile::kNone, 0},
        {&rolling, ".live.m3u8", StreamFile::kNone, 0},
        {&rolling, ".ssh", StreamFile::kNone, 0},
        {&rolling, "sub/cam1.ts", StreamFile::kNone, 0},
        {&rolling, "", StreamFile::kNone, 0},
        {&rolling, "index.html", StreamFile::kNone, 0},
        {&single, "cam.ts", StreamFile::kSingleFile, 0},
        {&single, "cam1.ts", StreamFile::kNone, 0},
        {&single, "live.m3u8", StreamFile::kPlaylist, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A start value that no row expects. For cam0.ts it proves that 0 was really written and
        // not just left there.
        uint64_t number = 77;
        EXPECT_EQ(ts188cli::ClassifyStreamFile(*c.files, c.name, number), c.kind);
        if (c.kind == StreamFile::kSegment) {
            EXPECT_EQ(number, c.number);
        }
    }
}

TEST(ServeFiles, NewestListedSegment) {
    // -1 means that no segment is listed, which 0 could not say, since cam0.ts is a valid segment.
    EXPECT_EQ(ts188cli::NewestListedSegment("#EXTM3U\n#EXT-X-TARGETDURATION:1\n", "cam"), -1);
    EXPECT_EQ(ts188cli::NewestListedSegment("", "cam"), -1);
    // Takes CRLF line ends and full URLs: the number comes from the last part of the path, and of
    // 7 and 8 the later one is returned.
    EXPECT_EQ(ts188cli::NewestListedSegment("#EXTM3U\r\n#EXTINF:1.000,\r\nhttp://h:1/a/cam7.ts\r\n"
                                            "#EXTINF:1.000,\r\nhttp://h:1/a/cam8.ts\r\n",
                                            "cam"),
              8);
    // A segment with another stem doesn't count, even when it is the only one listed.
    EXPECT_EQ(ts188cli::NewestListedSegment("#EXTM3U\n#EXTINF:1,\nhttp://h/other9.ts\n", "cam"), -1);
}

}  // namespace
