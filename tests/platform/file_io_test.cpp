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
