// A clock whose timer can't start (no thread to be had): the first write
// says so, and every frame is written all the same.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <system_error>
#include <thread>

#include "mux/writer_fixture.h"
#include "ts188.h"

using namespace ts188;
using namespace ts188test;

namespace {

const Bytes kVideo = Hex("00 00 00 01 09 10 22 22 22 22");
const Bytes kAudio = Hex("FF F1 11 11");

int gStarts = 0;
bool NoThread(PeriodicTimer&, std::chrono::milliseconds, PeriodicTimer::Callback) {
    ++gStarts;
    return false;
}

}  // namespace

TEST(ClockStart, TimerThatCannotStartIsReportedByTheFirstWriteOnly) {
    for (bool videoFirst : {true, false}) {
        SCOPED_TRACE(videoFirst ? "video first" : "audio first");
        gStarts = 0;
        TsWriter w(TsWriter::ClockDrive::kOwnTimer, &NoThread);
        ASSERT_TRUE(w.Open(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0));
        CallbackSink sink;
        ASSERT_TRUE(w.InstallCallback(&CallbackSink::Receive, &sink));
        auto video = [&](double t) { return w.WriteVideo(t, kVideo.data(), 10, 1, 0); };
        auto audio = [&](double t) { return w.WriteAudio(t, kAudio.data(), 4, 0); };
        EXPECT_FALSE(videoFirst ? video(0) : audio(0));
        EXPECT_EQ(gStarts, 1);
        // The first frame went out behind the first tables.
        ASSERT_EQ(sink.blocks.size(), 1u);
        EXPECT_EQ(Pids(sink.blocks[0]), (std::vector<uint16_t>{0x0000, 0x0110, 0x0100,
                                                               uint16_t(videoFirst ? 0x1011 : 0x010F)}));
        // Later frames of both streams are written and succeed; the start
        // is not tried again, and no tick adds table or clock packets.
        std::this_thread::sleep_for(std::chrono::milliseconds(70));
        EXPECT_TRUE(audio(0.02));
        EXPECT_TRUE(video(0.04));
        EXPECT_TRUE(audio(0.04));
        EXPECT_EQ(gStarts, 1);
        ASSERT_EQ(sink.blocks.size(), 4u);
        EXPECT_EQ(Pids(sink.blocks[1]), (std::vector<uint16_t>{0x010F}));
        EXPECT_EQ(Pids(sink.blocks[2]), (std::vector<uint16_t>{0x1011}));
        EXPECT_TRUE(w.Finish());
    }
}

#if !defined(_WIN32)
// The same through the exported functions with the system refusing the
// thread: a child process that gives up root (which the process limit does
// not bind) runs under RLIMIT_NPROC 0.
TEST(ClockStart, ThreadLimitOfTheSystem) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(77);
        const rlimit none{0, 0};
        if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(77);
        try {
            std::thread probe([] {});
            probe.join();
            ::_exit(78);  // the limit is not enforced here
        } catch (const std::system_error&) {
        }
        void* h = nullptr;
        CallbackSink sink;
        if (TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) != 0) ::_exit(1);
        if (TsSetCallBack(h, &CallbackSink::Receive, &sink) != 0) ::_exit(2);
        unsigned char* v = const_cast<unsigned char*>(kVideo.data());
        unsigned char* a = const_cast<unsigned char*>(kAudio.data());
        if (TsWriteVideo(h, 0, v, 10, 1, 0) != E_FAIL) ::_exit(3);
        if (TsWriteAudio(h, 0, a, 4, 0) != 0) ::_exit(4);
        if (TsWriteVideo(h, 0.04, v, 10, 0, 0) != 0) ::_exit(5);
        if (sink.blocks.size() != 3 || sink.blocks[0].size() != 4 * 188u) ::_exit(6);
        if (TsDestroy(h) != 0) ::_exit(7);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "can't drop root or set RLIMIT_NPROC here";
    if (WEXITSTATUS(status) == 78) GTEST_SKIP() << "RLIMIT_NPROC is not enforced here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed (see the child's exits)";
}
#endif
