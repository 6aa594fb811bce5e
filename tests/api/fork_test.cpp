// fork() from a process that runs muxers: the child starts with no clock
// thread, no object and no lock of the parent. Its calls on the parent's
// handles are refused at once, and the muxers it creates itself work, clock
// included. (POSIX only: Windows has no fork. Not in the ThreadSanitizer set,
// which does not follow a multi-threaded fork.)
#if !defined(_WIN32)

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "mux/ts_packet.h"
#include "support/test_support.h"
#include "ts188.h"

#if defined(__SANITIZE_ADDRESS__)
#define TS188_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TS188_TEST_ASAN 1
#endif
#endif

namespace {

// The address sanitizer's allocator (GCC 12's) takes no care of fork(): a
// child forked while another thread is inside malloc waits for that lock
// forever, whatever the library does. Under it the host's writing threads
// are held between their calls at each fork, and the forks begin once the
// threads have started (a thread's start allocates there); the clocks still
// tick.
#if defined(TS188_TEST_ASAN)
constexpr bool kHoldWritersAtFork = true;
#else
constexpr bool kHoldWritersAtFork = false;
#endif

using namespace std::chrono;
using ts188test::TempDir;

unsigned char gKey[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10};
unsigned char gDelta[] = {0, 0, 0, 1, 0x41, 0x9A, 0x02, 0x03};
unsigned char gAudio[] = {0xFF, 0xF1, 0x50, 0x80, 0x01, 0x1F, 0xFC, 0x21, 0x21};

int Ignore(unsigned char*, unsigned long, void*) { return 0; }

int ClockPackets(const ts188test::Bytes& file) {
    int n = 0;
    for (size_t at = 0; at + ts188::kPacketSize <= file.size(); at += ts188::kPacketSize) {
        const uint8_t* p = &file[at];
        if (ts188test::Pid(p) == ts188::kPcrPid && (p[3] & 0x20) && p[4] >= 7 && (p[5] & 0x10)) ++n;
    }
    return n;
}

// What a child does; its exit status says what went wrong (0: nothing).
enum ChildFailure {
    kParentMuxerAccepted = 10,
    kParentReaderAccepted,
    kCreateFailed,
    kWriteFailed,
    kDestroyFailed,
    kNoClock,
};

int ChildLife(void* parentMuxer, void* parentReader, const std::string& record, bool waitForTicks) {
    if (TsWriteVideo(parentMuxer, 100.0, gDelta, sizeof gDelta, 0, 0.0) != E_FAIL ||
        TsSetCallBack(parentMuxer, &Ignore, nullptr) != E_FAIL || TsDestroy(parentMuxer) != E_FAIL)
        return kParentMuxerAccepted;
    double d = 0;
    unsigned long v = 0, a = 0;
    if (TsReadGetProperty(parentReader, &d, &v, &a) != E_FAIL || TsReadDestroy(parentReader) != E_FAIL)
        return kParentReaderAccepted;

    void* mux = nullptr;
    if (TsCreate(record.c_str(), nullptr, nullptr, nullptr, nullptr, &mux, nullptr, nullptr, 0) != 0)
        return kCreateFailed;
    if (TsWriteVideo(mux, 0.0, gKey, sizeof gKey, 1, 0.0) != 0 ||
        TsWriteAudio(mux, 0.0, gAudio, sizeof gAudio, 0.0) != 0)
        return kWriteFailed;
    // The child's clock ticks: a clock packet at once and one every 30 ms.
    if (waitForTicks) std::this_thread::sleep_for(milliseconds(100));
    if (TsWriteVideo(mux, 0.04, gDelta, sizeof gDelta, 0, 0.0) != 0) return kWriteFailed;
    if (TsDestroy(mux) != 0) return kDestroyFailed;
    if (ClockPackets(ts188test::ReadFile(record)) < (waitForTicks ? 3 : 1)) return kNoClock;
    return 0;
}

// The child's exit status, or -1 when it did not end within `limit` (it is
// then killed).
int WaitForChild(pid_t pid, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0) return -2;
        if (steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(microseconds(500));
    }
}

// Ten muxers ticking and written to from two threads while the process
// forks 300 times: no child hangs, each refuses the parent's handles and
// runs a muxer of its own (every tenth long enough to see its clock tick).
TEST(Fork, ChildrenOfABusyParentRunMuxersOfTheirOwn) {
    TempDir dir;
    std::vector<void*> muxers(10);
    for (size_t i = 0; i < muxers.size(); ++i) {
        ASSERT_EQ(TsCreate(dir.File("parent" + std::to_string(i) + ".ts").c_str(), nullptr, nullptr,
                           nullptr, nullptr, &muxers[i], nullptr, nullptr, 0),
                  0);
        if (i % 2) {
            ASSERT_EQ(TsSetCallBack(muxers[i], &Ignore, nullptr), 0);
        }
        ASSERT_EQ(TsWriteVideo(muxers[i], 0.0, gKey, sizeof gKey, 1, 0.0), 0);
    }
    void* reader = nullptr;
    ASSERT_EQ(TsReadCreate(dir.File("parent0.ts").c_str(), &reader), 0);

    std::atomic<bool> stop{false};
    std::mutex between;  // held by a writer during a round of writes
    std::vector<std::thread> feeders;
    for (int stream = 0; stream < 2; ++stream) {
        feeders.emplace_back([&, stream] {
            for (int n = 1; !stop; ++n) {
                std::unique_lock<std::mutex> round(between, std::defer_lock);
                if (kHoldWritersAtFork) round.lock();
                for (void* h : muxers) {
                    if (stream) {
                        EXPECT_EQ(TsWriteAudio(h, n * 0.021, gAudio, sizeof gAudio, 0.0), 0);
                    } else {
                        EXPECT_EQ(TsWriteVideo(h, n * 0.04, gDelta, sizeof gDelta, 0, 0.0), 0);
                    }
                }
                if (round.owns_lock()) round.unlock();
                std::this_thread::sleep_for(microseconds(300));
            }
        });
    }

    if (kHoldWritersAtFork) std::this_thread::sleep_for(milliseconds(100));
    constexpr int kForks = 300;
    int hung = 0;
    for (int i = 0; i < kForks; ++i) {
        const std::string record = dir.File("child" + std::to_string(i) + ".ts");
        const bool waitForTicks = i % 10 == 0;
        std::unique_lock<std::mutex> held(between, std::defer_lock);
        if (kHoldWritersAtFork) held.lock();
        const pid_t pid = fork();
        ASSERT_GE(pid, 0) << "fork failed";
        if (held.owns_lock()) held.unlock();
        if (pid == 0) _exit(ChildLife(muxers[i % muxers.size()], reader, record, waitForTicks));
        const int status = WaitForChild(pid, seconds(10));
        if (status == -1) ++hung;
        EXPECT_EQ(status, 0) << "child " << i << (status == -1 ? " hung" : " failed");
        if (hung > 2) break;
    }
    stop = true;
    for (auto& t : feeders) t.join();
    for (void* h : muxers) EXPECT_EQ(TsDestroy(h), 0);
    EXPECT_EQ(TsReadDestroy(reader), 0);
}

}  // namespace

#endif  // !_WIN32
