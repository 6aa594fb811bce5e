// 64-bit positions and seeks on stdio streams: past 4 GiB (where a 32-bit
// long offset would wrap, as on Windows) and back from the end of a file.
#include "platform/file_io.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <vector>

#include "support/test_support.h"

#if defined(_WIN32)
#include <windows.h>
#endif

using namespace ts188;
using ts188test::TempDir;

namespace {

constexpr int64_t kFourGiB = int64_t{1} << 32;

std::vector<uint8_t> Packet(uint8_t seed) {
    std::vector<uint8_t> p(188);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>(seed + i * 13);
    p[0] = 0x47;
    return p;
}

}  // namespace

TEST(FileIo, PositionsPastFourGiB) {
    TempDir dir;
    const std::string path = dir.File("big.ts");
    // Sparse where the file system allows it: nothing below 4 GiB is written.
    const int64_t at = kFourGiB + 188 * 3;
    {
        std::FILE* f = std::fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
        std::error_code ec;
        std::filesystem::resize_file(path, static_cast<uintmax_t>(at), ec);
        if (ec) GTEST_SKIP() << "no room for a file past 4 GiB: " << ec.message();
        f = std::fopen(path.c_str(), "r+b");
        ASSERT_NE(f, nullptr);
        ASSERT_TRUE(SeekToEnd(f));
        EXPECT_EQ(Tell(f), at);
        const auto p = Packet(1);
        ASSERT_EQ(std::fwrite(p.data(), 1, p.size(), f), p.size());
        EXPECT_EQ(Tell(f), at + 188);
        std::fclose(f);
    }

    std::FILE* f = OpenForReading(path.c_str());
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(SeekToEnd(f));
    EXPECT_EQ(Tell(f), at + 188);
    ASSERT_TRUE(SeekTo(f, at));
    EXPECT_EQ(Tell(f), at);
    std::vector<uint8_t> got(188);
    EXPECT_EQ(ReadUnlocked(got.data(), got.size(), f), got.size());
    EXPECT_EQ(got, Packet(1));
    // A read at the end sets the end-of-file flag; a seek back must clear it.
    EXPECT_EQ(ReadUnlocked(got.data(), 1, f), 0u);
    EXPECT_TRUE(AtEnd(f));
    ASSERT_TRUE(SeekTo(f, kFourGiB));  // in the hole: zeros
    EXPECT_FALSE(AtEnd(f));
    EXPECT_EQ(ReadUnlocked(got.data(), got.size(), f), got.size());
    EXPECT_EQ(got, std::vector<uint8_t>(188, 0));
    EXPECT_EQ(Tell(f), kFourGiB + 188);
    std::fclose(f);
}

TEST(FileIo, SeekBackFromTheEndReadsAgain) {
    TempDir dir;
    const std::string path = dir.File("small.ts");
    std::FILE* w = std::fopen(path.c_str(), "wb");
    ASSERT_NE(w, nullptr);
    for (uint8_t k = 0; k < 3; ++k) {
        const auto p = Packet(k);
        ASSERT_EQ(std::fwrite(p.data(), 1, p.size(), w), p.size());
    }
    std::fclose(w);

    std::FILE* f = OpenForReading(path.c_str());
    ASSERT_NE(f, nullptr);
    SetStreamBuffer(f, 1 << 16);
    std::vector<uint8_t> got(188);
    ASSERT_TRUE(SeekTo(f, 2 * 188));
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), 0u);
    EXPECT_TRUE(AtEnd(f));
    for (int64_t k : {0, 1, 2}) {
        ASSERT_TRUE(SeekTo(f, k * 188));
        EXPECT_FALSE(AtEnd(f)) << k;
        EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size()) << k;
        EXPECT_EQ(got, Packet(static_cast<uint8_t>(k))) << k;
    }
    // Seeking to the end and back again, as the reader does on opening.
    ASSERT_TRUE(SeekToEnd(f));
    EXPECT_EQ(Tell(f), 3 * 188);
    EXPECT_EQ(std::fread(got.data(), 1, 1, f), 0u);
    ASSERT_TRUE(SeekTo(f, 188));
    EXPECT_EQ(std::fread(got.data(), 1, got.size(), f), got.size());
    EXPECT_EQ(got, Packet(1));
    std::fclose(f);
}

// A file replaced as a whole: the new bytes, a shorter text leaves no tail,
// and the temporary file is gone afterwards; without a folder to write the
// temporary file in, the replacement fails and leaves nothing behind.
TEST(FileIo, ReplaceFileContents) {
    TempDir dir;
    const std::string path = dir.File("list.m3u8"), temp = path + ".tmp";
    const std::string longer = "#EXTM3U\r\nsomething longer\r\n", shorter = "#EXTM3U\r\n";
    for (const std::string* text : {&longer, &shorter}) {
        ASSERT_TRUE(ReplaceFileContents(path.c_str(), temp.c_str(), text->data(), text->size()));
        const ts188test::Bytes b = ts188test::ReadFile(path);
        EXPECT_EQ(std::string(b.begin(), b.end()), *text);
        EXPECT_FALSE(PathExists(temp.c_str()));
    }
    const std::string gone = dir.File("gone/list.m3u8");
    EXPECT_FALSE(ReplaceFileContents(gone.c_str(), (gone + ".tmp").c_str(), "x", 1));
    EXPECT_FALSE(PathExists(dir.File("gone").c_str()));
#if defined(_WIN32)
    // A reader holding the file open without delete sharing: the rename is
    // refused, and the file is rewritten in place instead.
    const std::wstring wide(path.begin(), path.end());
    HANDLE reader = CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(ReplaceFileContents(path.c_str(), temp.c_str(), longer.data(), longer.size()));
    EXPECT_FALSE(PathExists(temp.c_str()));
    CloseHandle(reader);
    const ts188test::Bytes b = ts188test::ReadFile(path);
    EXPECT_EQ(std::string(b.begin(), b.end()), longer);
#endif
}

// After a write that ends inside a record, the file is cut back to its last
// whole record and writing goes on from there.
TEST(FileIo, TrimToWholeRecords) {
    TempDir dir;
    const std::string path = dir.File("rec.ts");
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    const std::vector<uint8_t> p = Packet(1);
    std::fwrite(p.data(), 1, p.size(), f);
    std::fwrite(p.data(), 1, 100, f);  // a part of a packet, as a short write leaves it
    ASSERT_TRUE(TrimToWholeRecords(f, 188));
    std::fwrite(p.data(), 1, p.size(), f);
    std::fclose(f);
    EXPECT_EQ(ts188test::ReadFile(path).size(), 2u * 188);
}
