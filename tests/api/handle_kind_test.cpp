// Handles are checked for their kind: a handle of another family, or one
// already destroyed, is refused with E_FAIL instead of being used.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188test::TempDir;

// Has the signature TsSetCallBack takes. Only its address is used here: the tests below pass it on
// handles that have to be refused, so it is not expected to run.
int Ignore(unsigned char*, unsigned long, void*) { return 0; }

// Every exported function that takes a handle, called on `h`.
struct HandleCall {
    // Printed when an expectation fails, since the loops below run every function through the same
    // EXPECT line.
    const char* name;
    // Takes the handle as a bare void*, so that an entry of one family can be called on an object
    // of another.
    std::function<long(void*)> call;
};

// The other arguments are ordinary ones on purpose: a bad codec type also gives E_FAIL, which
// would hide a handle that was wrongly accepted.
std::vector<HandleCall> MuxCalls() {
    // Static because the lambdas run after this function has returned; it also lets them name the
    // array without a capture.
    static unsigned char frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    return {
        {"TsSetType", [](void* h) { return TsSetType(h, CODECTYPE_H264); }},
        {"TsSetAudioType", [](void* h) { return TsSetAudioType(h, AUDIOCODECTYPE_AAC); }},
        {"TsSetUserPrivate", [](void* h) { return TsSetUserPrivate(h); }},
        {"TsSetFileSegmentDuration", [](void* h) { return TsSetFileSegmentDuration(h, 2000); }},
        {"TsSetCallBack", [](void* h) { return TsSetCallBack(h, &Ignore, nullptr); }},
        {"TsWriteVideo", [](void* h) { return TsWriteVideo(h, 0.0, frame, sizeof frame, 1, 0.0); }},
        {"TsWriteAudio", [](void* h) { return TsWriteAudio(h, 0.0, frame, sizeof frame, 0.0); }},
        {"TsDestroy", [](void* h) { return TsDestroy(h); }},
    };
}

std::vector<HandleCall> ReadCalls() {
    return {
        {"TsReadGetProperty",
         [](void* h) {
             double d = 0;
             unsigned long v = 0, a = 0;
             return TsReadGetProperty(h, &d, &v, &a);
         }},
        {"TsReadGetVideoSample",
         [](void* h) {
             // With a null buffer and a size of 0 the call has no room to copy a sample into.
             unsigned long size = 0;
             return TsReadGetVideoSample(h, 0, nullptr, &size, nullptr, nullptr);
         }},
        {"TsReadGetAudioSample",
         [](void* h) {
             unsigned long size = 0;
             return TsReadGetAudioSample(h, 0, nullptr, &size, nullptr);
         }},
        {"TsReadDestroy", [](void* h) { return TsReadDestroy(h); }},
    };
}

// The interval and the transform would change a real editor, so a call that got through to the
// wrong object could do harm, not just return a wrong code.
std::vector<HandleCall> EditCalls() {
    return {
        {"TsEditSetInterval", [](void* h) { return TsEditSetInterval(h, 0.0, 1.0, 0.0, 0.0); }},
        {"TsEditTransform", [](void* h) { return TsEditTransform(h); }},
        {"TsEditGetError", [](void* h) { return TsEditGetError(h, nullptr, 0); }},
        {"TsEditDestroy", [](void* h) { return TsEditDestroy(h); }},
    };
}

// Gives each test one live object of each family. A test that destroys one itself must set its
// member to null.
class HandleKinds : public ::testing::Test {
  protected:
    void SetUp() override {
        source = dir.File("source.ts");
        // A small recording of our own: the reader and the editor open it.
        void* mux = nullptr;
        ASSERT_EQ(TsCreate(source.c_str(), nullptr, nullptr, nullptr, nullptr, &mux, nullptr,
                           nullptr, 0),
                  0);
        unsigned char idr[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
        for (int i = 0; i < 3; ++i) ASSERT_EQ(TsWriteVideo(mux, i * 0.04, idr, sizeof idr, 1, 0.0), 0);
        // The recording has to be finished before the reader and the editor open it below.
        ASSERT_EQ(TsDestroy(mux), 0);

        // Created without any path, so this muxer writes no recording of its own.
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &writer, nullptr, nullptr, 0), 0);
        ASSERT_EQ(TsReadCreate(source.c_str(), &reader), 0);
        ASSERT_EQ(TsEditCreate(source.c_str(), dir.File("cut.ts").c_str(), &editor), 0);
    }
    // Runs even if an ASSERT in SetUp failed, hence the null checks. The expected 0 also shows
    // that no call in the test had already destroyed the object.
    void TearDown() override {
        if (writer) {
            EXPECT_EQ(TsDestroy(writer), 0);
        }
        if (reader) {
            EXPECT_EQ(TsReadDestroy(reader), 0);
        }
        if (editor) {
            EXPECT_EQ(TsEditDestroy(editor), 0);
        }
    }

    TempDir dir;
    std::string source;
    void* writer = nullptr;
    void* reader = nullptr;
    void* editor = nullptr;
};

// Sixteen functions (8, 4 and 4) each get two handles of other families, a foreign pointer and
// null: 64 calls, none of which may succeed.
TEST_F(HandleKinds, AHandleOfAnotherFamilyIsRefusedAndLeftWhole) {
    struct Family {
        const char* name;
        std::vector<HandleCall> calls;
        void* own;
    };
    const std::vector<Family> families = {
        {"muxer", MuxCalls(), writer}, {"reader", ReadCalls(), reader}, {"editor", EditCalls(), editor}};
    // Not a handle of ours at all: a host's own object.
    uint64_t foreign[8] = {0x1122334455667788ull, 0, 0, 0, 0, 0, 0, 0};
    for (const Family& family : families) {
        for (const HandleCall& c : family.calls) {
            for (const Family& other : families) {
                // A family's own handle is left out because its calls would work, and the destroy
                // at the end of its list would free the object.
                if (other.own == family.own) continue;
                EXPECT_EQ(c.call(other.own), E_FAIL) << c.name << " on a " << other.name << " handle";
            }
            EXPECT_EQ(c.call(foreign), E_FAIL) << c.name << " on a foreign pointer";
            // Null has its own code, distinct from the E_FAIL of a handle that is not recognised.
            EXPECT_EQ(c.call(nullptr), E_POINTER) << c.name;
        }
    }
    // Each object still works after all of that.
    double duration = 0;
    unsigned long video = 0, audio = 0;
    EXPECT_EQ(TsReadGetProperty(reader, &duration, &video, &audio), 0);
    // The three frames that SetUp wrote.
    EXPECT_EQ(video, 3u);
    EXPECT_EQ(TsEditSetInterval(editor, 0.0, 1.0, 0, 0), 0);
    EXPECT_EQ(TsEditTransform(editor), 0);
    unsigned char frame[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(TsWriteVideo(writer, 0.0, frame, sizeof frame, 1, 0.0), 0);
}

TEST_F(HandleKinds, ADestroyedHandleIsRefused) {
    // Best effort by nature (the memory has gone back), but the tag is cleared
    // before it goes, so a second destroy right after the first is refused.
    ASSERT_EQ(TsReadDestroy(reader), 0);
    EXPECT_EQ(TsReadDestroy(reader), E_FAIL);
    // Without this, TearDown would destroy the reader again and fail on the E_FAIL.
    reader = nullptr;
    ASSERT_EQ(TsEditDestroy(editor), 0);
    EXPECT_EQ(TsEditDestroy(editor), E_FAIL);
    editor = nullptr;
    ASSERT_EQ(TsDestroy(writer), 0);
    EXPECT_EQ(TsDestroy(writer), E_FAIL);
    writer = nullptr;
}

}  // namespace
