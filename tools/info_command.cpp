// ts188 info: what a transport stream file holds, as the library reads it:
// duration, sample counts, stream types, and with --samples one line per
// sample. Uses the public interface; the stream types and the file offsets,
// which that interface does not give, come from the library's own stream
// walker over the file's tables and PES start packets.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "arg_parser.h"
#include "command_registry.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_walker.h"
#include "recording_plot.h"
#include "ts188.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage = "info FILE [--samples] [--json] [--plot OUT.svg]";
constexpr size_t kPacket = 188;

struct StreamInfo {
    uint32_t pid = 0;
    uint32_t type = 0;
    std::vector<int64_t> offsets;  // PES start packets, in file order
};

struct FileWalk {
    bool ok = false;
    uint32_t pmtPid = 0;
    StreamInfo video, audio;
};

const char* TypeName(uint32_t type) {
    switch (type) {
        case 0x02:
            return "MPEG-2 video";
        case 0x1B:
            return "H.264";
        case 0x24:
            return "H.265";
        case 0x03:
            return "MPEG-1 audio";
        case 0x0F:
            return "AAC (ADTS)";
        default:
            return "none";
    }
}

// What the listing needs of the walk: the last stream of each kind that a
// PMT names, and, with `offsets`, the PES starts that the reader indexes.
struct ListingConsumer : ts188::WalkConsumer {
    FileWalk& w;
    bool offsets;
    bool progress;
    int64_t total;
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    ListingConsumer(FileWalk& walk, bool withOffsets, bool showProgress, int64_t size)
        : w(walk), offsets(withOffsets), progress(showProgress), total(size) {}

    bool KeepWalking(int64_t offset) {
        if (progress && total > 0 && offset > 0 && (offset & 0xFFFFF) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last > std::chrono::milliseconds(200)) {
                std::fprintf(stderr, "\rlisting samples: %3d%%",
                             static_cast<int>(offset * 100 / total));
                last = now;
            }
        }
        return true;
    }
    bool OnPat(const ts188::TableSection&, uint32_t pmtPid) {
        w.pmtPid = pmtPid;
        return true;
    }
    bool OnPmt(const ts188::TableSection& section) {
        ts188::PmtSection pmt;
        if (!ts188::ParsePmt(section.bytes, pmt)) return true;
        for (size_t i = 0; i < pmt.streamCount; ++i) {
            const uint32_t type = pmt.streams[i].type, pid = pmt.streams[i].pid;
            if (type == 0x02 || type == 0x1B || type == 0x24) {
                w.video.type = type;
                w.video.pid = pid;
            } else if (type == 0x03 || type == 0x0F) {
                w.audio.type = type;
                w.audio.pid = pid;
            }
        }
        // Without the sample list the types are all there is to find.
        return offsets || !(w.video.type && w.audio.type);
    }
    bool OnEsStart(const ts188::EsPacket& es) {
        if (!offsets || !es.inPacket || !ts188::ParsePesHeader(es.payload).ok) return true;
        if (es.pid == w.video.pid && w.video.type != 0x24)  // H.265 is not indexed
            w.video.offsets.push_back(es.offset);
        else if (es.pid == w.audio.pid)
            w.audio.offsets.push_back(es.offset);
        return true;
    }
};

// Finds the program's tables and, when `offsets` is set, every PES start of
// the video and audio PIDs. The walk ends quietly where the reader's scan
// would fail (a packet without sync byte, a short last packet).
FileWalk Walk(const std::string& path, bool offsets, bool progress) {
    FileWalk w;
    FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return w;
    std::setvbuf(f, nullptr, _IOFBF, 1 << 20);
    struct stat st {};
    const int64_t total = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
    constexpr size_t kBlockPackets = 512;
    std::vector<uint8_t> block(kBlockPackets * kPacket);
    ts188::StreamWalker walker(f, block.data(), kBlockPackets);
    ListingConsumer consumer(w, offsets, progress, total);
    walker.Run(consumer);
    if (progress) std::fprintf(stderr, "\r%24s\r", "");
    std::fclose(f);
    w.ok = true;
    return w;
}

// How far the library's index scan has read: the largest position of our own
// descriptors on the file (Linux); -1 when that can't be seen.
int64_t ScanPosition(const struct stat& file) {
    int64_t best = -1;
#if defined(__linux__)
    for (int fd = 3; fd < 1024; ++fd) {
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_ino != file.st_ino || st.st_dev != file.st_dev) continue;
        const off_t at = ::lseek(fd, 0, SEEK_CUR);  // stdio's buffer runs a little ahead
        if (at > best) best = at;
    }
#else
    (void)file;  // no inode numbers to match descriptors by
#endif
    return best;
}

// TsReadCreate, with a progress line on a terminal while a large file without
// summary is being indexed.
long OpenReader(const std::string& path, void** handle) {
    struct stat st {};
    if (!isatty(STDERR_FILENO) || ::stat(path.c_str(), &st) != 0)
        return TsReadCreate(path.c_str(), handle);
    std::atomic<bool> done{false};
    long result = 0;
    std::thread opener([&] {
        result = TsReadCreate(path.c_str(), handle);
        done = true;
    });
    bool shown = false;
    const auto begin = std::chrono::steady_clock::now();
    while (!done) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const double elapsed =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        if (done || elapsed < 0.3) continue;
        const int64_t at = ScanPosition(st);
        if (at >= 0 && st.st_size > 0)
            std::fprintf(stderr, "\rindexing: %3d%% of %.0f MB",
                         static_cast<int>(at * 100 / st.st_size), st.st_size / 1e6);
        else
            std::fprintf(stderr, "\rindexing: %.1f s", elapsed);
        shown = true;
    }
    opener.join();
    if (shown) std::fprintf(stderr, "\r%32s\r", "");
    return result;
}

struct Sample {
    const char* stream;
    unsigned long index;
    double time;
    int key;
    unsigned long size;
    int64_t offset;
};

// With a summary the index grows in the background: a sample that the scan
// has not reached yet fails for a while. Gives up when nothing moves for 3 s.
bool FetchWithWait(void* h, bool video, unsigned long i, Sample& s) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (;;) {
        const long r = video ? TsReadGetVideoSample(h, i, nullptr, &s.size, &s.time, &s.key)
                             : TsReadGetAudioSample(h, i, nullptr, &s.size, &s.time);
        if (r == 0) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

int RunInfo(int argc, char** argv) {
    std::string path;
    std::vector<char*> rest = {argv[0]};
    for (int i = 1; i < argc; ++i) {
        if (path.empty() && argv[i][0] != '-')
            path = argv[i];
        else
            rest.push_back(argv[i]);
    }
    bool samples = false, json = false;
    ArgParser args("info FILE");
    args.Flag("samples", &samples, "one line per sample: stream, index, time, key, size, offset");
    args.Flag("json", &json, "print JSON instead of text");
    std::string plot;
    args.Text("plot", "OUT.svg", &plot,
              "also draw bitrate, key frames, gaps and time jumps as SVG");
    if (const auto status = args.ParseOrAnswer(static_cast<int>(rest.size()), rest.data()))
        return *status;
    if (path.empty()) return args.UsageError("no FILE given");

    void* h = nullptr;
    const long opened = OpenReader(path, &h);
    if (opened != 0) {
        std::fprintf(stderr, "ts188 info: %s can't be read as a transport stream (0x%08lX)\n",
                     path.c_str(), static_cast<unsigned long>(opened) & 0xFFFFFFFFul);
        return 1;
    }
    double duration = 0;
    unsigned long videoCount = 0, audioCount = 0;
    TsReadGetProperty(h, &duration, &videoCount, &audioCount);
    const ReaderCalls reader{TsReadGetProperty, TsReadGetVideoSample, TsReadGetAudioSample};
    const bool plotted = plot.empty() || WriteRecordingPlot(h, reader, path, plot);
    const FileWalk walk = Walk(path, samples, samples && isatty(STDERR_FILENO));

    std::vector<Sample> list;
    bool complete = true;
    if (samples) {
        for (const bool video : {true, false}) {
            const unsigned long count = video ? videoCount : audioCount;
            const auto& offsets = video ? walk.video.offsets : walk.audio.offsets;
            for (unsigned long i = 0; i < count; ++i) {
                Sample s{video ? "video" : "audio", i, 0.0, 0, 0, -1};
                if (!FetchWithWait(h, video, i, s)) {
                    complete = false;  // a summary that promised more than the file holds
                    break;
                }
                if (i < offsets.size()) s.offset = offsets[i];
                list.push_back(s);
            }
        }
    }
    TsReadDestroy(h);

    if (json) {
        std::printf("{\"file\": %s, \"duration\": %.6f,\n", JsonString(path).c_str(), duration);
        const StreamInfo* streams[] = {&walk.video, &walk.audio};
        const unsigned long counts[] = {videoCount, audioCount};
        for (int k = 0; k < 2; ++k) {
            std::printf(
                " \"%s\": {\"pid\": %u, \"stream_type\": %u, \"codec\": %s, \"samples\": %lu},\n",
                k == 0 ? "video" : "audio", streams[k]->pid, streams[k]->type,
                JsonString(TypeName(streams[k]->type)).c_str(), counts[k]);
        }
        std::printf(" \"samples\": [");
        for (size_t i = 0; i < list.size(); ++i) {
            const Sample& s = list[i];
            std::printf(
                "%s\n  {\"stream\": \"%s\", \"index\": %lu, \"time\": %.6f, \"key\": %d, "
                "\"size\": %lu, \"offset\": %" PRId64 "}",
                i ? "," : "", s.stream, s.index, s.time, s.key, s.size, s.offset);
        }
        std::printf("%s]}\n", list.empty() ? "" : "\n ");
    } else {
        std::printf("file\t%s\nduration\t%.6f\n", path.c_str(), duration);
        std::printf("video\t%lu samples\t%s\tpid 0x%04X\n", videoCount, TypeName(walk.video.type),
                    walk.video.pid);
        std::printf("audio\t%lu samples\t%s\tpid 0x%04X\n", audioCount, TypeName(walk.audio.type),
                    walk.audio.pid);
        if (samples) {
            std::printf("stream\tindex\ttime\tkey\tsize\toffset\n");
            for (const Sample& s : list)
                std::printf("%s\t%lu\t%.6f\t%d\t%lu\t%" PRId64 "\n", s.stream, s.index, s.time,
                            s.key, s.size, s.offset);
        }
    }
    if (!plotted) return 1;
    if (!complete) {
        std::fprintf(stderr, "ts188 info: fewer samples in the file than its summary counts\n");
        return 1;
    }
    return 0;
}

const RegisterCommand registered({"info", kUsage, RunInfo});

}  // namespace
}  // namespace ts188cli
