// ts188 info: what a transport stream file holds, as the library reads it:
// duration, sample counts, every program and stream of the file (the two the
// index uses marked), and with --samples one line per sample with the offset
// of its first packet. Uses the exported interface alone.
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
#include "tools/plot/recording_plot.h"
#include "ts188.h"

namespace ts188cli {
namespace {

constexpr const char* kUsage = "info FILE [--samples] [--json] [--plot OUT.svg]";
// One version of one program's map, as listed: consecutive entries of the
// stream list that share program, map PID and version.
struct ListedProgram {
    unsigned long number = 0;
    unsigned long pmtPid = 0;
    int version = -1;  // -1: the PAT names it, but no map was found
    std::vector<TsStreamInfo> streams;
};

struct Listing {
    std::vector<ListedProgram> programs;  // in PAT order; a new map version follows the old
    // The streams the reader indexes (the latest map's); pid 0 when none.
    TsStreamInfo video{}, audio{};
};

Listing ListStreams(void* reader) {
    Listing l;
    unsigned long count = 0;
    if (TsReadGetStreamCount(reader, &count) != 0) return l;
    for (unsigned long i = 0; i < count; ++i) {
        TsStreamInfo info{};
        info.size = sizeof info;
        if (TsReadGetStream(reader, i, &info) != 0) break;
        if (l.programs.empty() || l.programs.back().number != info.program ||
            l.programs.back().pmtPid != info.pmtPid || l.programs.back().version != info.mapVersion)
            l.programs.push_back({info.program, info.pmtPid, info.mapVersion, {}});
        if (info.pid == 0 && info.streamType == 0) continue;  // a program without streams
        l.programs.back().streams.push_back(info);
        if (info.indexed == TS188_INDEXED_VIDEO) l.video = info;
        if (info.indexed == TS188_INDEXED_AUDIO) l.audio = info;
    }
    return l;
}

const char* IndexedName(int indexed) {
    return indexed == TS188_INDEXED_VIDEO   ? "video"
           : indexed == TS188_INDEXED_AUDIO ? "audio"
                                            : nullptr;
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
    long long offset;
    bool noPts;  // its PES header had no time: it has the previous timed one's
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

// The codec's name as listed; "none" where there is no stream.
const char* CodecOf(const TsStreamInfo& st) { return st.streamType == 0 ? "none" : st.codec; }

// Every sample's line; false when a sample the summary counts never came.
bool ListSamples(void* h, unsigned long videoCount, unsigned long audioCount,
                 std::vector<Sample>& list) {
    for (const bool video : {true, false}) {
        const unsigned long count = video ? videoCount : audioCount;
        for (unsigned long i = 0; i < count; ++i) {
            Sample s{video ? "video" : "audio", i, 0.0, 0, 0, -1, false};
            if (!FetchWithWait(h, video, i, s)) return false;
            long long offset = -1;
            if (TsReadGetSampleOffset(h, video ? TS188_INDEXED_VIDEO : TS188_INDEXED_AUDIO, i,
                                      &offset) == 0)
                s.offset = offset;
            int flags = 0;
            if (TsReadGetSampleFlags(h, video ? TS188_INDEXED_VIDEO : TS188_INDEXED_AUDIO, i,
                                     &flags) == 0)
                s.noPts = (flags & TS188_SAMPLE_NO_PTS) != 0;
            list.push_back(s);
        }
    }
    return true;
}

struct Report {
    std::string path;
    double duration = 0;
    unsigned long videoCount = 0, audioCount = 0;
    Listing listing;
    std::vector<Sample> samples;
};

void PrintJson(const Report& r) {
    std::printf("{\"file\": %s, \"duration\": %.6f,\n", JsonString(r.path).c_str(), r.duration);
    const TsStreamInfo* streams[] = {&r.listing.video, &r.listing.audio};
    const unsigned long counts[] = {r.videoCount, r.audioCount};
    for (int k = 0; k < 2; ++k) {
        std::printf(" \"%s\": {\"pid\": %lu, \"stream_type\": %lu, \"codec\": %s, \"samples\": %lu},\n",
                    k == 0 ? "video" : "audio", streams[k]->pid, streams[k]->streamType,
                    JsonString(CodecOf(*streams[k])).c_str(), counts[k]);
    }
    std::printf(" \"programs\": [");
    const std::vector<ListedProgram>& programs = r.listing.programs;
    for (size_t i = 0; i < programs.size(); ++i) {
        const ListedProgram& p = programs[i];
        std::printf("%s\n  {\"program\": %lu, \"pmt_pid\": %lu, \"version\": %d, \"streams\": [",
                    i ? "," : "", p.number, p.pmtPid, p.version);
        for (size_t k = 0; k < p.streams.size(); ++k) {
            const TsStreamInfo& st = p.streams[k];
            const char* indexed = IndexedName(st.indexed);
            std::printf("%s\n   {\"pid\": %lu, \"stream_type\": %lu, \"codec\": %s, "
                        "\"language\": %s, \"indexed\": %s}",
                        k ? "," : "", st.pid, st.streamType, JsonString(CodecOf(st)).c_str(),
                        JsonString(st.language).c_str(),
                        indexed ? JsonString(indexed).c_str() : "null");
        }
        std::printf("%s]}", p.streams.empty() ? "" : "\n  ");
    }
    std::printf("%s],\n", programs.empty() ? "" : "\n ");
    std::printf(" \"samples\": [");
    for (size_t i = 0; i < r.samples.size(); ++i) {
        const Sample& s = r.samples[i];
        std::printf("%s\n  {\"stream\": \"%s\", \"index\": %lu, \"time\": %.6f, \"key\": %d, "
                    "\"size\": %lu, \"offset\": %lld, \"pts\": %s}",
                    i ? "," : "", s.stream, s.index, s.time, s.key, s.size, s.offset,
                    s.noPts ? "false" : "true");
    }
    std::printf("%s]}\n", r.samples.empty() ? "" : "\n ");
}

void PrintText(const Report& r, bool samples) {
    std::printf("file\t%s\nduration\t%.6f\n", r.path.c_str(), r.duration);
    std::printf("video\t%lu samples\t%s\tpid 0x%04lX\n", r.videoCount, CodecOf(r.listing.video),
                r.listing.video.pid);
    std::printf("audio\t%lu samples\t%s\tpid 0x%04lX\n", r.audioCount, CodecOf(r.listing.audio),
                r.listing.audio.pid);
    // Every program and stream; the two that the index uses are marked.
    for (const ListedProgram& p : r.listing.programs) {
        std::printf("program\t%lu\tpmt 0x%04lX\t", p.number, p.pmtPid);
        if (p.version < 0)
            std::printf("no map found\n");
        else
            std::printf("version %d\n", p.version);
        for (const TsStreamInfo& st : p.streams) {
            const char* indexed = IndexedName(st.indexed);
            std::printf("\tstream\tpid 0x%04lX\ttype 0x%02lX\t%s\t%s%s%s\n", st.pid, st.streamType,
                        CodecOf(st), st.language[0] ? st.language : "-",
                        indexed ? "\tindexed " : "", indexed ? indexed : "");
        }
    }
    if (!samples) return;
    std::printf("stream\tindex\ttime\tkey\tsize\toffset\n");
    for (const Sample& s : r.samples)
        std::printf("%s\t%lu\t%.6f\t%d\t%lu\t%lld%s\n", s.stream, s.index, s.time, s.key, s.size,
                    s.offset, s.noPts ? "\tno PTS" : "");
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
    args.Flag("samples", &samples, "one line per sample: stream, index, time, key, size, offset, and \"no PTS\" where its PES header gave no time");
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
    Report report;
    report.path = path;
    TsReadGetProperty(h, &report.duration, &report.videoCount, &report.audioCount);
    const ReaderCalls reader{TsReadGetProperty, TsReadGetVideoSample, TsReadGetAudioSample};
    const bool plotted = plot.empty() || WriteRecordingPlot(h, reader, path, plot);
    report.listing = ListStreams(h);
    const bool complete =
        !samples || ListSamples(h, report.videoCount, report.audioCount, report.samples);
    TsReadDestroy(h);

    if (json)
        PrintJson(report);
    else
        PrintText(report, samples);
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
