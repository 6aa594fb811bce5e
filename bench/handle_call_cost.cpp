// What a call through the exported interface costs when the work behind it
// is small: TsWriteVideo of 16-byte frames (no file, no callback), and a
// call that is refused right after its handle is looked up (TsSetCallBack
// after the first frame). Both in one thread, then in two threads at once,
// each on its own muxer, so that a lock the calls share would show.
//
//   handle_call_cost [CALLS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ts188.h"

namespace {

using Clock = std::chrono::steady_clock;

int Ignore(unsigned char*, unsigned long, void*) { return 0; }

void* NewMuxer() {
    void* h = nullptr;
    if (TsCreate(nullptr, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) < 0) {
        std::fprintf(stderr, "TsCreate failed\n");
        std::exit(1);
    }
    unsigned char key[] = {0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00, 0x10, 0x20, 0x30, 0x40};
    if (TsWriteVideo(h, 0.0, key, sizeof key, 1, 0.0) < 0) std::exit(1);
    return h;
}

// Nanoseconds a call, the best of three runs of `calls` calls.
template <typename Call>
double NsPerCall(long calls, Call&& call) {
    double best = 1e300;
    for (int run = 0; run < 3; ++run) {
        const auto begin = Clock::now();
        for (long i = 0; i < calls; ++i) call(i);
        const double ns = std::chrono::duration<double, std::nano>(Clock::now() - begin).count();
        best = std::min(best, ns / calls);
    }
    return best;
}

double WriteSmallFrames(void* h, long calls) {
    static unsigned char frame[16] = {0, 0, 0, 1, 0x41, 0x9A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    double t = 0.04;  // goes on across the runs: each muxer sees its times in order
    const double ns = NsPerCall(calls, [&](long) {
        TsWriteVideo(h, t, frame, sizeof frame, 0, 0.0);
        t += 0.04;
    });
    return ns;
}

double RefusedCall(void* h, long calls) {
    return NsPerCall(calls, [&](long) { TsSetCallBack(h, &Ignore, nullptr); });
}

template <typename Measure>
void InThreads(int threads, long calls, const char* name, Measure measure) {
    std::vector<void*> muxers;
    for (int i = 0; i < threads; ++i) muxers.push_back(NewMuxer());
    std::vector<double> ns(threads);
    std::vector<std::thread> running;
    for (int i = 0; i < threads; ++i)
        running.emplace_back([&, i] { ns[i] = measure(muxers[i], calls); });
    for (auto& t : running) t.join();
    for (void* h : muxers) TsDestroy(h);
    double worst = 0;
    for (double v : ns) worst = std::max(worst, v);
    std::printf("%-40s %d thread%s  %8.1f ns/call\n", name, threads, threads > 1 ? "s" : " ",
                worst);
}

}  // namespace

int main(int argc, char** argv) {
    const long calls = argc > 1 ? std::atol(argv[1]) : 1000000;
    for (int threads : {1, 2}) {
        InThreads(threads, calls, "TsWriteVideo, 16-byte frames", WriteSmallFrames);
        InThreads(threads, calls, "TsSetCallBack refused (lookup only)", RefusedCall);
    }
    return 0;
}
