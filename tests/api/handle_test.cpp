// Handles are keys of the table of live objects: a handle of another family,
// one already destroyed (even when its memory went to a new object), one
// never handed out or one that points at unmapped memory is refused with
// E_FAIL exactly, and the objects that are live stay whole.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include "support/test_support.h"
#include "ts188.h"

namespace {

using ts188test::TempDir;

int Ignore(unsigned char*, unsigned long, void*) { return 0; }

// Every exported function that takes a handle, called on `h`.
struct HandleCall {
    const char* name;
    std::function<long(void*)> call;
};

std::vector<HandleCall> MuxCalls() {
    static unsigned char frame[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    return {
        {"TsSetType", [](void* h) { return TsSetType(h, CODECTYPE_H264); }},
        {"TsSetAudioType", [](void* h) { return TsSetAudioType(h, AUDIOCODECTYPE_AAC); }},
        {"TsSetUserPrivate", [](void* h) { return TsSetUserPrivate(h); }},
        {"TsSetFileSegmentDuration", [](void* h) { return TsSetFileSegmentDuration(h, 2000); }},
        {"TsSetCallBack", [](void* h) { return TsSetCallBack(h, &Ignore, nullptr); }},
        {"TsSetSegmentCallBack", [](void* h) { return TsSetSegmentCallBack(h, nullptr, nullptr); }},
        {"TsSetSegmentMode", [](void* h) { return TsSetSegmentMode(h, 0); }},
        {"TsWriteVideo", [](void* h) { return TsWriteVideo(h, 0.0, frame, sizeof frame, 1, 0.0); }},
        {"TsWriteAudio", [](void* h) { return TsWriteAudio(h, 0.0, frame, sizeof frame, 0.0); }},
        {"TsSetClockSource", [](void* h) { return TsSetClockSource(h, TS188_CLOCK_MEDIA_TIME); }},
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
             unsigned long size = 0;
             return TsReadGetVideoSample(h, 0, nullptr, &size, nullptr, nullptr);
         }},
        {"TsReadGetAudioSample",
         [](void* h) {
             unsigned long size = 0;
             return TsReadGetAudioSample(h, 0, nullptr, &size, nullptr);
         }},
        {"TsReadGetStreamCount",
         [](void* h) {
             unsigned long count = 0;
             return TsReadGetStreamCount(h, &count);
         }},
        {"TsReadGetStream",
         [](void* h) {
             TsStreamInfo info{};
             info.size = sizeof info;
             return TsReadGetStream(h, 0, &info);
         }},
        {"TsReadGetSampleOffset",
         [](void* h) {
             long long offset = 0;
             return TsReadGetSampleOffset(h, TS188_INDEXED_VIDEO, 0, &offset);
         }},
        {"TsReadGetSampleFlags",
         [](void* h) {
             int flags = 0;
             return TsReadGetSampleFlags(h, TS188_INDEXED_VIDEO, 0, &flags);
         }},
        {"TsReadDestroy", [](void* h) { return TsReadDestroy(h); }},
    };
}

std::vector<HandleCall> EditCalls() {
    return {
        {"TsEditSetInterval", [](void* h) { return TsEditSetInterval(h, 0.0, 1.0, 0.0, 0.0); }},
        {"TsEditTransform", [](void* h) { return TsEditTransform(h); }},
        {"TsEditGetError", [](void* h) { return TsEditGetError(h, nullptr, 0); }},
        {"TsEditDestroy", [](void* h) { return TsEditDestroy(h); }},
    };
}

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
        ASSERT_EQ(TsDestroy(mux), 0);

        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &writer, nullptr, nullptr, 0), 0);
        ASSERT_EQ(TsReadCreate(source.c_str(), &reader), 0);
        ASSERT_EQ(TsEditCreate(source.c_str(), dir.File("cut.ts").c_str(), &editor), 0);
    }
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
                if (other.own == family.own) continue;
                EXPECT_EQ(c.call(other.own), E_FAIL) << c.name << " on a " << other.name << " handle";
            }
            EXPECT_EQ(c.call(foreign), E_FAIL) << c.name << " on a foreign pointer";
            EXPECT_EQ(c.call(nullptr), E_POINTER) << c.name;
        }
    }
    // Each object still works after all of that.
    double duration = 0;
    unsigned long video = 0, audio = 0;
    EXPECT_EQ(TsReadGetProperty(reader, &duration, &video, &audio), 0);
    EXPECT_EQ(video, 3u);
    EXPECT_EQ(TsEditSetInterval(editor, 0.0, 1.0, 0, 0), 0);
    EXPECT_EQ(TsEditTransform(editor), 0);
    unsigned char frame[] = {0, 0, 0, 1, 0x65, 0x88};
    EXPECT_EQ(TsWriteVideo(writer, 0.0, frame, sizeof frame, 1, 0.0), 0);
}

// Every function of every family on `h`, none of which may take it.
void ExpectRefusedEverywhere(void* h, const std::string& what) {
    for (const auto& calls : {MuxCalls(), ReadCalls(), EditCalls()}) {
        for (const HandleCall& c : calls) EXPECT_EQ(c.call(h), E_FAIL) << c.name << " on " << what;
    }
}

void* Forged(uint64_t value) { return reinterpret_cast<void*>(static_cast<uintptr_t>(value)); }

TEST_F(HandleKinds, ADestroyedHandleIsRefusedEvenOnceItsMemoryIsReused) {
    // The same kind of object is created right after the destroy, so that it
    // is likely to get the memory of the one destroyed: the old handle still
    // names nothing, and a second destroy can't take the new reader.
    for (int round = 0; round < 20; ++round) {
        void* stale = reader;
        ASSERT_EQ(TsReadDestroy(reader), 0);
        reader = nullptr;
        ASSERT_EQ(TsReadCreate(source.c_str(), &reader), 0);
        ASSERT_NE(reader, stale);
        ExpectRefusedEverywhere(stale, "a destroyed reader");
        double duration = 0;
        unsigned long video = 0, audio = 0;
        ASSERT_EQ(TsReadGetProperty(reader, &duration, &video, &audio), 0);
        EXPECT_EQ(video, 3u);
    }
    for (void** h : {&editor, &writer}) {
        void* stale = *h;
        ASSERT_EQ(h == &editor ? TsEditDestroy(*h) : TsDestroy(*h), 0);
        *h = nullptr;
        ExpectRefusedEverywhere(stale, "a destroyed handle");
    }
}

TEST(Handles, NoHandleIsGivenTwice) {
    std::set<void*> given;
    for (int i = 0; i < 3000; ++i) {
        void* h = nullptr;
        ASSERT_EQ(TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0), 0);
        ASSERT_TRUE(given.insert(h).second) << "handle given twice after " << i << " muxers";
        ASSERT_EQ(TsDestroy(h), 0);
    }
}

TEST_F(HandleKinds, MadeUpHandlesAreRefused) {
    std::vector<std::pair<std::string, void*>> madeUp = {
        {"1", Forged(1)},
        {"2", Forged(2)},
        {"0x1000", Forged(0x1000)},
        {"0xFFFFFFFF", Forged(0xFFFFFFFFull)},
        {"all ones", Forged(~uint64_t{0})},
        {"the top bit", Forged(uint64_t{1} << 63)},
    };
    // Neighbours of live handles: each with one bit flipped, and one above
    // and below.
    for (void* live : {writer, reader, editor}) {
        const uint64_t key = reinterpret_cast<uintptr_t>(live);
        for (int bit = 0; bit < 64; ++bit)
            madeUp.emplace_back("a live handle with bit " + std::to_string(bit) + " flipped",
                                Forged(key ^ (uint64_t{1} << bit)));
        madeUp.emplace_back("a live handle + 1", Forged(key + 1));
        madeUp.emplace_back("a live handle - 1", Forged(key - 1));
    }
    // A host's memory that looks like an object of ours: a kind tag of the
    // old layout at its start, the rest zero. It is not read.
    alignas(64) static uint64_t lookalike[64];
    for (uint64_t tag : {0x7473313838574D58ull, 0x7473313838524458ull, 0x7473313838454458ull}) {
        std::memset(lookalike, 0, sizeof lookalike);
        lookalike[0] = tag;
        ExpectRefusedEverywhere(lookalike, "memory that starts with a kind tag");
    }
    for (const auto& [what, h] : madeUp) ExpectRefusedEverywhere(h, what);

    double duration = 0;
    unsigned long video = 0, audio = 0;
    EXPECT_EQ(TsReadGetProperty(reader, &duration, &video, &audio), 0);
    EXPECT_EQ(TsEditTransform(editor), 0);
}

// An address where nothing is mapped: the lookup never reads through it (a
// read there would end the process).
TEST(Handles, AnUnmappedAddressIsRefused) {
#if defined(_WIN32)
    void* page = VirtualAlloc(nullptr, 65536, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    ASSERT_NE(page, nullptr);
    ASSERT_TRUE(VirtualFree(page, 0, MEM_RELEASE));
#else
    void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    ASSERT_EQ(munmap(page, 4096), 0);
#endif
    ExpectRefusedEverywhere(page, "an unmapped page");
    ExpectRefusedEverywhere(static_cast<char*>(page) + 8, "inside an unmapped page");
}

}  // namespace
