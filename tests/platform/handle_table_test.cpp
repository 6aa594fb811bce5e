#include "platform/handle_table.h"

#include <gtest/gtest.h>

using ts188::HandleEntry;
using ts188::HandleTable;

namespace {

constexpr uint64_t kKind = 0x5445535400000001ull;
constexpr uint64_t kOtherKind = 0x5445535400000002ull;

// A destroy from inside a call on the same object (a host's callback) would
// wait for itself: it is refused and the object stays in the table; once the
// call has ended the same destroy goes through.
TEST(HandleTable, AWithdrawFromInsideItsOwnCallIsRefused) {
    HandleTable table;
    HandleEntry object, other;
    const uint64_t key = table.Insert(&object, kKind);
    const uint64_t otherKey = table.Insert(&other, kKind);
    ASSERT_NE(key, 0u);
    ASSERT_NE(key, otherKey);
    HandleEntry* taken = nullptr;
    {
        const HandleTable::Call outer(table, key, kKind);
        ASSERT_TRUE(outer.Found());
        const HandleTable::Call inner(table, key, kKind);  // re-entered: no deadlock
        ASSERT_TRUE(inner.Found());
        EXPECT_EQ(table.Withdraw(key, kKind, &taken), HandleTable::Withdrawal::kOwnCall);
        EXPECT_EQ(taken, nullptr);
        // Another object is not this thread's call.
        EXPECT_EQ(table.Withdraw(otherKey, kKind, &taken), HandleTable::Withdrawal::kDone);
        EXPECT_EQ(taken, &other);
    }
    EXPECT_EQ(table.LiveCount(), 1u);
    EXPECT_FALSE(HandleTable::Call(table, key, kOtherKind).Found());
    EXPECT_EQ(table.Withdraw(key, kOtherKind, &taken), HandleTable::Withdrawal::kNotFound);
    EXPECT_EQ(table.Withdraw(key, kKind, &taken), HandleTable::Withdrawal::kDone);
    EXPECT_EQ(taken, &object);
    EXPECT_FALSE(HandleTable::Call(table, key, kKind).Found());
    EXPECT_EQ(table.Withdraw(key, kKind, &taken), HandleTable::Withdrawal::kNotFound);
    EXPECT_EQ(table.LiveCount(), 0u);
}

}  // namespace
