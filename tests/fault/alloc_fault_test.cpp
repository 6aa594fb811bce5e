// Every exported function when memory runs out: the N-th and every later
// operator new of a run fails, for each N from 1 until a run gets through
// without a failure. Each run drives one family's whole life through the
// exported functions and must come back with result codes only, no exception,
// no crash, no file left open and no block left allocated.
//
// The global operator new and delete of this executable are replaced, so the
// sweep lives in an executable of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <malloc.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
#define TS188_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TS188_TEST_ASAN 1
#endif
#endif
#if defined(TS188_TEST_ASAN)
#include <sanitizer/lsan_interface.h>
#endif

#include "support/test_support.h"
#include "ts188.h"

// ---- the failing allocator --------------------------------------------------

namespace {

// 0: disarmed. Otherwise the number of the first allocation that fails.
std::atomic<uint64_t> gFailFrom{0};
// Whether only that one fails (memory comes back after a passing shortage).
std::atomic<bool> gFailOnce{false};
std::atomic<uint64_t> gAllocations{0};
std::atomic<bool> gInjected{false};
// Blocks handed out and not yet returned, whether armed or not.
std::atomic<int64_t> gLiveBlocks{0};

// The first allocation of a run that fails; a place for a breakpoint.
[[gnu::noinline]] void FirstFailure() { asm volatile(""); }

bool NextFails() {
    const uint64_t from = gFailFrom.load(std::memory_order_relaxed);
    if (from == 0) return false;
    const uint64_t number = gAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number < from) return false;
    if (number > from && gFailOnce.load(std::memory_order_relaxed)) return false;
    if (!gInjected.exchange(true, std::memory_order_relaxed)) FirstFailure();
    return true;
}

void* Take(std::size_t size) noexcept {
    if (NextFails()) return nullptr;
    void* p = std::malloc(size ? size : 1);
    if (p) gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void* TakeAligned(std::size_t size, std::align_val_t align) noexcept {
    if (NextFails()) return nullptr;
    const std::size_t a = static_cast<std::size_t>(align);
    void* p = nullptr;
#if defined(_WIN32)
    p = _aligned_malloc(size ? size : 1, a);
#else
    if (posix_memalign(&p, a < sizeof(void*) ? sizeof(void*) : a, size ? size : 1) != 0)
        p = nullptr;
#endif
    if (p) gLiveBlocks.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void Give(void* p) noexcept {
    if (!p) return;
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
    std::free(p);
}

void GiveAligned(void* p) noexcept {
    if (!p) return;
    gLiveBlocks.fetch_sub(1, std::memory_order_relaxed);
#if defined(_WIN32)
    _aligned_free(p);
#else
    std::free(p);
#endif
}

void* TakeOrThrow(std::size_t size) {
    if (void* p = Take(size)) return p;
    throw std::bad_alloc();
}

void* TakeAlignedOrThrow(std::size_t size, std::align_val_t align) {
    if (void* p = TakeAligned(size, align)) return p;
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return TakeOrThrow(size); }
void* operator new[](std::size_t size) { return TakeOrThrow(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Take(size); }
void* operator new(std::size_t size, std::align_val_t a) { return TakeAlignedOrThrow(size, a); }
void* operator new[](std::size_t size, std::align_val_t a) { return TakeAlignedOrThrow(size, a); }
void* operator new(std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return TakeAligned(size, a);
}
void* operator new[](std::size_t size, std::align_val_t a, const std::nothrow_t&) noexcept {
    return TakeAligned(size, a);
}
void operator delete(void* p) noexcept { Give(p); }
void operator delete[](void* p) noexcept { Give(p); }
void operator delete(void* p, std::size_t) noexcept { Give(p); }
void operator delete[](void* p, std::size_t) noexcept { Give(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Give(p); }
void operator delete(void* p, std::align_val_t) noexcept { GiveAligned(p); }
void operator delete[](void* p, std::align_val_t) noexcept { GiveAligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { GiveAligned(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { GiveAligned(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { GiveAligned(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    GiveAligned(p);
}

namespace {

using namespace ts188test;

void Arm(uint64_t failFrom, bool once) {
    gAllocations = 0;
    gFailOnce = once;
    gInjected = false;
    gFailFrom = failFrom;
}

// True when the run that just ended had an allocation fail.
bool Disarm() {
    gFailFrom = 0;
    return gInjected.load();
}

// ---- what one run records -----------------------------------------------

// Filled while the allocator is armed, so it allocates nothing.
struct CallLog {
    static constexpr int kMaxCalls = 256;
    long results[kMaxCalls] = {};
    const char* calls[kMaxCalls] = {};
    bool racy[kMaxCalls] = {};  // may fail even with memory to spare
    int count = 0;
    // A create call that failed must leave its handle output alone.
    bool handleTouched = false;
    bool escaped = false;

    long Note(const char* call, long result, bool mayRace = false) {
        if (count < kMaxCalls) {
            calls[count] = call;
            results[count] = result;
            racy[count] = mayRace;
            ++count;
        }
        return result;
    }
};

#define CALL(run, expr) (run).Note(#expr, (expr))
#define RACY_CALL(run, expr) (run).Note(#expr, (expr), true)

// The results a run may report, given that memory ran out somewhere.
bool Acceptable(long result) { return result == 0 || result == E_FAIL || result == E_POINTER; }

int CountBytes(unsigned char*, unsigned long size, void* user) {
    static_cast<std::atomic<unsigned long>*>(user)->fetch_add(size);
    return 0;
}

// ---- synthetic frames ----------------------------------------------------

std::vector<unsigned char> VideoFrame(bool key, size_t size) {
    std::vector<unsigned char> f = {0, 0, 0, 1, 0x09, 0x10};
    if (key) {
        const unsigned char sps[] = {0, 0, 0, 1, 0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x02, 0x80};
        const unsigned char pps[] = {0, 0, 0, 1, 0x68, 0xCE, 0x3C, 0x80};
        f.insert(f.end(), sps, sps + sizeof sps);
        f.insert(f.end(), pps, pps + sizeof pps);
    }
    const unsigned char slice[] = {0, 0, 0, 1, static_cast<unsigned char>(key ? 0x65 : 0x41)};
    f.insert(f.end(), slice, slice + sizeof slice);
    f.resize(size, 0x5A);
    return f;
}

std::vector<unsigned char> AdtsFrame(size_t size) {
    std::vector<unsigned char> f(size, 0x21);
    const size_t len = size;
    f[0] = 0xFF;
    f[1] = 0xF1;
    f[2] = 0x4C;
    f[3] = static_cast<unsigned char>(0x80 | ((len >> 11) & 0x3));
    f[4] = static_cast<unsigned char>((len >> 3) & 0xFF);
    f[5] = static_cast<unsigned char>(((len & 7) << 5) | 0x1F);
    f[6] = 0xFC;
    return f;
}

struct Frames {
    std::vector<unsigned char> key = VideoFrame(true, 3000);
    std::vector<unsigned char> delta = VideoFrame(false, 700);
    std::vector<unsigned char> audio = AdtsFrame(300);
};

// Video at 25 frames a second (a key frame every 10) and audio at 1024
// samples of 48 kHz, in time order.
void WriteFrames(CallLog& run, void* h, const Frames& frames, int videoFrames) {
    int audio = 0;
    for (int v = 0; v < videoFrames; ++v) {
        const double vt = v * 0.04;
        const std::vector<unsigned char>& f = v % 10 == 0 ? frames.key : frames.delta;
        CALL(run,
             TsWriteVideo(h, vt, const_cast<unsigned char*>(f.data()), f.size(), v % 10 == 0, 0.0));
        for (; audio * (1024.0 / 48000.0) <= vt; ++audio) {
            CALL(run, TsWriteAudio(h, audio * (1024.0 / 48000.0),
                                   const_cast<unsigned char*>(frames.audio.data()),
                                   frames.audio.size(), 0.0));
        }
    }
}

// ---- the sweep -----------------------------------------------------------

constexpr uint64_t kMaxRounds = 20000;

// Runs `life` once unarmed (it must succeed throughout), then once for every
// N from 1 with the N-th and later allocations failing, until a run has no
// allocation fail; then the same with only the N-th failing, so that the
// objects go on working after a failure. Stops after a few faulty rounds so
// that one fault does not bury the report.
template <typename Life>
void Sweep(Life life) {
    {
        CallLog clean;
        life(clean);
        for (int i = 0; i < clean.count; ++i) {
            if (clean.racy[i]) continue;
            ASSERT_EQ(clean.results[i], 0) << "without a fault: " << clean.calls[i];
        }
    }
    // TS188_FAULT_ROUND=N runs round N alone, to look at it in a debugger
    // (break in FirstFailure).
    const char* only = std::getenv("TS188_FAULT_ROUND");
    const uint64_t first = only ? std::strtoull(only, nullptr, 10) : 1;
    int faulty = 0;
    for (const bool once : {false, true}) {
        const char* mode = once ? "only the N-th allocation fails" : "the N-th and later fail";
        uint64_t n = first;
        for (; n < kMaxRounds && faulty < 5; ++n) {
            const int filesBefore = CountOpenFiles();
            const int64_t blocksBefore = gLiveBlocks.load();
            CallLog run;
            Arm(n, once);
            try {
                life(run);
            } catch (...) {
                run.escaped = true;
            }
            const bool injected = Disarm();
            const int filesAfter = CountOpenFiles();
            const int64_t blocksAfter = gLiveBlocks.load();

            bool ok = true;
            EXPECT_FALSE(run.escaped) << mode << ", N=" << n << ": an exception left the interface";
            ok = ok && !run.escaped;
            EXPECT_FALSE(run.handleTouched)
                << mode << ", N=" << n << ": a failed create wrote its handle";
            ok = ok && !run.handleTouched;
            for (int i = 0; i < run.count; ++i) {
                EXPECT_TRUE(Acceptable(run.results[i]))
                    << mode << ", N=" << n << ": " << run.calls[i] << " returned "
                    << run.results[i];
                ok = ok && Acceptable(run.results[i]);
            }
            if (filesBefore >= 0) {
                EXPECT_EQ(filesAfter, filesBefore)
                    << mode << ", N=" << n << ": file descriptors leaked";
                ok = ok && filesAfter == filesBefore;
            }
            EXPECT_EQ(blocksAfter, blocksBefore)
                << mode << ", N=" << n << ": blocks of operator new leaked";
            ok = ok && blocksAfter == blocksBefore;
            if (!ok) ++faulty;
            if (!injected || only) break;
        }
        EXPECT_LT(n, kMaxRounds) << mode
                                 << ": the life never got through without a failing allocation";
    }
#if defined(TS188_TEST_ASAN)
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "LeakSanitizer found leaks";
#endif
}

class AllocFault : public ::testing::Test {
  protected:
    TempDir dir;
    Frames frames;
};

TEST_F(AllocFault, MuxerLife) {
    const std::string record = dir.File("record.ts");
    const std::string segments = dir.File("seg%03d.ts");
    const std::string playlist = dir.File("live.m3u8");
    const std::string fixed = dir.File("fixed.m3u8");
    std::atomic<unsigned long> delivered{0};
    bool resume = false;
    Sweep(
        [&](CallLog& run) {
            void* h = nullptr;
            const long created =
                CALL(run, TsCreate(record.c_str(), segments.c_str(), playlist.c_str(), "/live/seg",
                                   "127.0.0.1", &h, fixed.c_str(), "/fixed", resume));
            // Later lives continue the numbering of the playlist the first left.
            resume = true;
            if (created != 0) {
                run.handleTouched = h != nullptr;
                return;
            }
            CALL(run, TsSetType(h, CODECTYPE_H264));
            CALL(run, TsSetAudioType(h, AUDIOCODECTYPE_AAC));
            CALL(run, TsSetUserPrivate(h));
            CALL(run, TsSetFileSegmentDuration(h, 2000));
            CALL(run, TsSetCallBack(h, &CountBytes, &delivered));
            WriteFrames(run, h, frames, 24);
            CALL(run, TsDestroy(h));
        });
}

// A small stream that ends in a summary packet, so that the reader answers
// from the summary and indexes in the background.
std::string WriteSummaryStream(const TempDir& dir, const Frames& frames, const char* name) {
    const std::string path = dir.File(name);
    void* h = nullptr;
    EXPECT_EQ(TsCreate(path.c_str(), nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0),
              0);
    if (!h) return path;
    EXPECT_EQ(TsSetUserPrivate(h), 0);
    CallLog run;
    WriteFrames(run, h, frames, 30);
    EXPECT_EQ(TsDestroy(h), 0);
    return path;
}

TEST_F(AllocFault, ReaderLife) {
    const std::string source = WriteSummaryStream(dir, frames, "source.ts");
    std::vector<unsigned char> buffer(64 << 10);
    Sweep([&](CallLog& run) {
        void* h = nullptr;
        if (CALL(run, TsReadCreate(source.c_str(), &h)) != 0) {
            run.handleTouched = h != nullptr;
            return;
        }
        double duration = 0;
        unsigned long video = 0, audio = 0, size = 0;
        double time = 0;
        int key = 0;
        CALL(run, TsReadGetProperty(h, &duration, &video, &audio));
        // A fetch fails (E_FAIL) while the background scan is behind it.
        RACY_CALL(run, TsReadGetVideoSample(h, 0, nullptr, &size, &time, &key));
        RACY_CALL(run, TsReadGetVideoSample(h, 0, buffer.data(), &size, &time, &key));
        RACY_CALL(run, TsReadGetAudioSample(h, 0, nullptr, &size, &time));
        RACY_CALL(run, TsReadGetAudioSample(h, 0, buffer.data(), &size, &time));
        CALL(run, TsReadDestroy(h));  // while the scan may still run
    });
}

TEST_F(AllocFault, EditorLife) {
    const std::string source = WriteSummaryStream(dir, frames, "source.ts");
    const std::string cut = dir.File("cut.ts");
    Sweep([&](CallLog& run) {
        void* h = nullptr;
        if (CALL(run, TsEditCreate(source.c_str(), cut.c_str(), &h)) != 0) {
            run.handleTouched = h != nullptr;
            return;
        }
        CALL(run, TsEditSetInterval(h, 0.2, 0.8, 0, 0));
        CALL(run, TsEditTransform(h));
        CALL(run, TsEditDestroy(h));
    });
}

TEST_F(AllocFault, ProbeLives) {
    const std::string source = WriteSummaryStream(dir, frames, "source.ts");
    Sweep([&](CallLog& run) {
        int stereo = -1;
        int interleaved = -1;
        CALL(run, TsIs3D(source.c_str(), &stereo));
        CALL(run, TsIsInterleave(source.c_str(), &interleaved));
    });
}

}  // namespace
