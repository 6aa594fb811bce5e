#include "probe/nal_search.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <vector>

#include "support/test_support.h"

namespace {

using ts188::SearchPrefixNal;
using ts188test::Bytes;
using ts188test::Hex;

struct NalCase {
    const char* name;
    const char* hex;
    std::optional<int> answer;
};

TEST(NalSearch, PrefixNalUnitAndItsFlag) {
    const NalCase cases[] = {
        {"MultiviewThreeByteStartCode", "00 00 01 6E 40 00", 1},
        {"ScalableFourByteStartCode", "00 00 00 01 6E 80 00", 0},
        {"OtherUnitsFirst", "00 00 00 01 09 F0 00 00 01 67 42 00 00 01 6E 00 11", 1},
        // nal_ref_idc 0: type 14 all the same.
        {"RefIdcZero", "00 00 01 0E 7F 22", 1},
        {"SliceDoesNotStopTheSearch", "00 00 01 65 88 00 00 01 6E C0 11", 0},
        {"LeadingZeros", "00 00 00 00 00 01 6E 00 11", 1},
        {"OneByteBeforeTheStartCode", "01 00 00 01 6E 00 11", 1},
        // A start code in the last four bytes: its header byte is not tested.
        {"StartCodeFourBytesBeforeEnd", "22 33 00 00 01 6E", std::nullopt},
        {"FourByteStartCodeAtTheEnd", "22 00 00 00 01", std::nullopt},
        // The header ends the data: no flag to read.
        {"HeaderIsTheLastByte", "22 00 00 00 01 6E", std::nullopt},
        {"NoPrefixUnit", "00 00 01 09 F0 00 00 01 65 88 84", std::nullopt},
        {"TooShort", "00 00 01", std::nullopt},
        {"Empty", "", std::nullopt},
    };
    for (const NalCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes data = Hex(c.hex);
        EXPECT_EQ(SearchPrefixNal(data), c.answer);
    }
}

// The search step by step, one position at a time, as a reference for the
// one that jumps between candidate bytes.
std::optional<int> Reference(const Bytes& d) {
    size_t p = 0, r = d.size();
    while (r >= 4) {
        size_t header;
        if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            header = p + 3;
            p += 4;
            r -= 4;
        } else if (r >= 5 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 0 && d[p + 3] == 1) {
            header = p + 4;
            p += 5;
            r -= 5;
        } else if (r == 4 && d[p] == 0 && d[p + 1] == 0 && d[p + 2] == 1) {
            p += 4;
            r = 0;
            continue;
        } else {
            ++p;
            --r;
            continue;
        }
        if ((d[header] & 0x1F) == 14) {
            if (r == 0) return std::nullopt;
            return (d[p] & 0x80) == 0 ? 1 : 0;
        }
    }
    return std::nullopt;
}

TEST(NalSearch, GrowingDataGiveTheAnswerOfTheWholeData) {
    // A four-byte start code and its header arrive before the flag byte.
    const Bytes d = Hex("22 00 00 00 01 6E 40 11 22 33");
    ts188::PrefixNalSearch search;
    EXPECT_EQ(search.Run(ts188::ByteSpan(d.data(), 6), false), std::nullopt);
    EXPECT_EQ(search.Run(d, true), 1);
    // An answer found early stays.
    EXPECT_EQ(search.Run(d, true), 1);
    search.Reset();
    EXPECT_EQ(search.Run(ts188::ByteSpan(d.data(), 5), true), std::nullopt);
}

TEST(NalSearch, AgreesWithTheStepByStepSearchOnRandomData) {
    std::mt19937 random(188);
    // Bytes drawn mostly from {00, 01, 0E, 6E, 8E, other} so that start codes
    // and prefix units come often, at every distance from the end.
    const uint8_t alphabet[] = {0x00, 0x00, 0x00, 0x01, 0x6E, 0x0E, 0xEE, 0x41, 0x80, 0x65};
    int answered = 0;
    for (int round = 0; round < 50000; ++round) {
        Bytes d(random() % 40);
        for (auto& b : d) b = alphabet[random() % sizeof alphabet];
        const auto expected = Reference(d);
        answered += expected.has_value();
        ASSERT_EQ(SearchPrefixNal(d), expected) << d.size() << " bytes, round " << round;
        // The same data searched as they grow, byte by byte or a few at a time.
        ts188::PrefixNalSearch growing;
        for (size_t n = 0; n < d.size(); n += round % 2 ? 1 : 1 + random() % 5)
            growing.Run(ts188::ByteSpan(d.data(), n), false);
        ASSERT_EQ(growing.Run(d, true), expected) << "grown, round " << round;
    }
    EXPECT_GT(answered, 500);  // the draw does reach the interesting cases
}

}  // namespace
