// The muxer's own throughput: one caller writes both streams, interleaved
// by time, from frames already in memory (no input reading, no splitting).
// Three ways: through the exported functions into a recording file, the
// same into /dev/null (the library's work without the file system's), and
// the library's writer with its clock driven by the media time, as
// `ts188 mux --fast` runs it, into /dev/null.
//
//   mux_throughput VIDEO.h264 AUDIO.adts [LOOPS [RECORD.ts]]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "mux/ts_writer.h"
#include "bench_clip.h"
#include "ts188.h"

namespace {

using ts188bench::Clip;
using ts188bench::Load;

// Both clips looped `loops` times, merged by time (video first at equal
// times); `tick` runs before each frame with the frame's time.
template <typename Video, typename Audio, typename TickTo>
void Feed(const Clip& video, const Clip& audio, int loops, Video&& v, Audio&& a, TickTo&& tick) {
    size_t vi = 0, ai = 0;
    // Totals over all passes, so one index gives both the pass (quotient) and the frame in it
    // (remainder): with 100 frames, index 250 is frame 50 of the third pass, timed at 2 * duration
    // + times[50]. Both divisions need clips with at least one frame, which Load ensures.
    const size_t vn = video.frames.size() * loops, an = audio.frames.size() * loops;
    while (vi < vn || ai < an) {
        const size_t vf = vi % video.frames.size(), af = ai % audio.frames.size();
        // A finished stream gets a time beyond any real one, so it loses the comparison below and
        // the other stream drains. The loop condition keeps both from being finished here.
        const double vt = vi < vn ? (vi / video.frames.size()) * video.duration + video.times[vf] : 1e300;
        const double at = ai < an ? (ai / audio.frames.size()) * audio.duration + audio.times[af] : 1e300;
        if (vt <= at) {
            tick(vt);
            v(vt, video.frames[vf], video.keys[vf]);
            ++vi;
        } else {
            tick(at);
            a(at, audio.frames[af]);
            ++ai;
        }
    }
}

// Gives 0 when the path can't be examined or isn't a regular file, and Report leaves out its
// output rate for 0.
unsigned long long FileSize(const char* path) {
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
}

void Report(const char* name, double seconds, unsigned long long in, unsigned long long frames,
            unsigned long long out) {
    std::printf("%-36s %7.3f s  %8.1f MB/s in  %9.0f frames/s", name, seconds, in / 1e6 / seconds,
                frames / seconds);
    if (out) std::printf("  %8.1f MB/s out", out / 1e6 / seconds);
    std::printf("\n");
}

// Seconds from just before the first write until TsDestroy returns; creating the muxer is not
// timed.
double Through(const char* record, const Clip& video, const Clip& audio, int loops) {
    void* h = nullptr;
    if (TsCreate(record, nullptr, nullptr, nullptr, nullptr, &h, nullptr, nullptr, 0) < 0) {
        std::fprintf(stderr, "TsCreate failed for %s\n", record);
        std::exit(1);
    }
    TsSetFileSegmentDuration(h, 0);
    const auto begin = std::chrono::steady_clock::now();
    Feed(
        video, audio, loops,
        [&](double t, const std::vector<unsigned char>& f, bool key) {
            TsWriteVideo(h, t, const_cast<unsigned char*>(f.data()), f.size(), key ? 1 : 0, 0.0);
        },
        [&](double t, const std::vector<unsigned char>& f) {
            TsWriteAudio(h, t, const_cast<unsigned char*>(f.data()), f.size(), 0.0);
        },
        [](double) {});
    // Inside the timed stretch, so that the work of closing counts, as Finish does in
    // MediaClocked.
    TsDestroy(h);
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

double MediaClocked(const Clip& video, const Clip& audio, int loops) {
    ts188::TsWriter w(ts188::TsWriter::ClockDrive::kCaller);
    if (!w.Open("/dev/null", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0)) std::exit(1);
    w.SetSegmentDuration(0);
    bool started = false;
    unsigned long long ticks = 0;
    const auto begin = std::chrono::steady_clock::now();
    Feed(
        video, audio, loops,
        [&](double t, const std::vector<unsigned char>& f, bool key) {
            w.WriteVideo(t, f.data(), uint32_t(f.size()), key ? 1 : 0, 0.0);
        },
        [&](double t, const std::vector<unsigned char>& f) {
            w.WriteAudio(t, f.data(), uint32_t(f.size()), 0.0);
        },
        [&](double t) {
            // The first frame is written before any tick. Skipping it loses none, since the count
            // below is held against the absolute time and the next frame catches up.
            if (started) {
                // Brings the tick count up to the whole 0.03 s periods in t: 0.04 gives one tick,
                // 0.08 a second, 0.12 the third and fourth. The small margin keeps a quotient
                // rounded to just under 4 from delaying that fourth tick to a later frame.
                while (double(ticks + 1) <= t / 0.03 + 1e-9) {
                    w.Tick();
                    ++ticks;
                }
            }
            started = true;
        });
    w.Finish();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: mux_throughput VIDEO.h264 AUDIO.adts [LOOPS [RECORD.ts]]\n");
        return 2;
    }
    const int loops = argc > 3 ? std::atoi(argv[3]) : 300;
    const char* record = argc > 4 ? argv[4] : "mux_throughput.ts";
    Clip video, audio;
    if (!Load(argv[1], ts188cli::StreamFormat::kH264, video) ||
        !Load(argv[2], ts188cli::StreamFormat::kAdts, audio))
        return 1;
    // Input bytes and frames of all passes, the same for the three runs, so their rates compare
    // directly.
    const unsigned long long in = (video.bytes + audio.bytes) * loops;
    const unsigned long long frames = (video.frames.size() + audio.frames.size()) * loops;
    std::printf("%d loops: %.1f MB of frames, %llu frames, one writing thread\n", loops, in / 1e6,
                frames);
    // Clears a file left by an earlier run, so its size can't be reported for this one.
    std::remove(record);
    // Kept in a variable because the order in which arguments are evaluated is unspecified: inside
    // the Report call, FileSize could run before the recording is written.
    const double toFile = Through(record, video, audio, loops);
    Report((std::string("exported functions, into ") + record).c_str(), toFile, in, frames,
           FileSize(record));
    // Only after Report, whose arguments read the file's size.
    std::remove(record);
    Report("exported functions, into /dev/null", Through("/dev/null", video, audio, loops), in,
           frames, 0);
    Report("media-time clock (--fast), /dev/null", MediaClocked(video, audio, loops), in, frames,
           0);
    return 0;
}
