// ts188 info: what a transport stream file holds, as the library reads it:
// duration, sample counts, every program and stream of the file (the two the
// index uses marked), and with --samples one line per sample. Uses the
// public interface; the programs, stream types and file offsets, which that
// interface does not give, come from the library's own stream walker over
// the file's tables and PES start packets.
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
#include "read/parse_pat.h"
#include "read/parse_pes_header.h"
#include "read/parse_pmt.h"
#include "read/stream_table.h"
#include "read/stream_walker.h"
#include "tools/plot/recording_plot.h"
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

// One stream of a program map, as listed.
struct ListedStream {
    uint32_t pid = 0;
    uint32_t type = 0;
    uint32_t descriptorCodec = 0;  // the tag that names the codec of a private stream, or 0
    std::string language;          // ISO 639 code, when the map gives one
    const char* indexed = nullptr;  // "video" or "audio": the stream the reader indexes
};

// One version of one program's map.
struct ListedProgram {
    uint32_t number = 0;
    uint32_t pmtPid = 0;
    int version = -1;  // -1: the PAT names it, but no map was found
    std::vector<ListedStream> streams;
};

struct FileWalk {
    bool ok = false;
    // The program the reader indexes, chosen as the reader chooses it.
    uint32_t pmtPid = 0;
    uint32_t programNumber = 0;
    StreamInfo video, audio;  // the streams the reader indexes (the latest map's)
    std::vector<ListedProgram> programs;  // in PAT order; a new map version follows the old
};

const char* TypeName(uint32_t type, uint32_t descriptorCodec = 0) {
    switch (type) {
        case 0x01:
            return "MPEG-1 video";
        case 0x02:
            return "MPEG-2 video";
        case 0x10:
            return "MPEG-4 video";
        case 0x1B:
            return "H.264";
        case 0x24:
            return "H.265";
        case 0x03:
            return "MPEG-1 audio";
        case 0x04:
            return "MPEG-2 audio";
        case 0x0F:
            return "AAC (ADTS)";
        case 0x11:
            return "AAC (LATM)";
        case 0x81:
            return "AC-3";
        case 0x87:
            return "E-AC-3";
        case 0x15:
            return "metadata";
        case 0x86:
            return "SCTE-35 splice";
        case 0x05:
        case 0x06:
            switch (descriptorCodec) {
                case 0x6A:
                    return "AC-3";
                case 0x7A:
                    return "E-AC-3";
                case 0x56:
                    return "teletext";
                case 0x59:
                    return "DVB subtitles";
                default:
                    return "private data";
            }
        case 0:
            return "none";
        default:
            return "unknown";
    }
}

// The MPEG-2 sections' CRC: over a whole section, CRC included, it is 0.
uint32_t SectionCrc(const uint8_t* p, size_t n) {
    uint32_t crc = 0xFFFFFFFF;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(p[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}

// A whole section of `tableId` at the start of `bytes` (table_id up to the
// CRC), or an empty span: too short, another table, or a bad CRC.
ts188::ByteSpan WholeSection(ts188::ByteSpan bytes, uint8_t tableId) {
    if (bytes.size() < 12 || bytes[0] != tableId) return {};
    const size_t total = 3 + ((static_cast<size_t>(bytes[1] & 0x0F) << 8) | bytes[2]);
    if (total < 12 || total > bytes.size() || SectionCrc(bytes.data(), total) != 0) return {};
    return bytes.first(total);
}

// The PAT's programs in loop order (program_number 0 names the network PID).
std::vector<ListedProgram> ParsePrograms(ts188::ByteSpan bytes) {
    std::vector<ListedProgram> programs;
    const ts188::ByteSpan s = WholeSection(bytes, 0x00);
    for (size_t at = 8; at + 4 + 4 <= s.size(); at += 4) {
        ListedProgram p;
        p.number = static_cast<uint32_t>(s[at] << 8 | s[at + 1]);
        p.pmtPid = static_cast<uint32_t>((s[at + 2] & 0x1F) << 8 | s[at + 3]);
        if (p.number != 0) programs.push_back(p);
    }
    return programs;
}

// A program map: its number, version and streams with what their
// descriptors say; false when `bytes` holds no whole map.
bool ParseMap(ts188::ByteSpan bytes, ListedProgram& out) {
    const ts188::ByteSpan s = WholeSection(bytes, 0x02);
    // A map that is not yet in force (current_next_indicator 0) is passed
    // over, by the reader too.
    if (s.empty() || (s[5] & 0x01) == 0) return false;
    out.number = static_cast<uint32_t>(s[3] << 8 | s[4]);
    out.version = (s[5] >> 1) & 0x1F;
    out.streams.clear();
    const size_t end = s.size() - 4;  // before the CRC
    size_t at = 12 + ((static_cast<size_t>(s[10] & 0x0F) << 8) | s[11]);
    while (at + 5 <= end) {
        ListedStream st;
        st.type = s[at];
        st.pid = static_cast<uint32_t>((s[at + 1] & 0x1F) << 8 | s[at + 2]);
        const size_t infoEnd = at + 5 + ((static_cast<size_t>(s[at + 3] & 0x0F) << 8) | s[at + 4]);
        if (infoEnd > end) break;
        for (size_t d = at + 5; d + 2 <= infoEnd && d + 2 + s[d + 1] <= infoEnd; d += 2 + s[d + 1]) {
            const uint8_t tag = s[d], length = s[d + 1];
            if (tag == 0x0A && length >= 3)  // ISO_639_language_descriptor
                for (size_t k = 0; k < 3; ++k) {
                    const char c = static_cast<char>(s[d + 2 + k]);
                    if (c >= 0x20 && c < 0x7F) st.language += c;
                }
            else if (tag == 0x6A || tag == 0x7A || tag == 0x56 || tag == 0x59)
                st.descriptorCodec = tag;
            else if (tag == 0x05 && length >= 4 && !std::memcmp(&s[d + 2], "AC-3", 4))
                st.descriptorCodec = 0x6A;  // the registration descriptor of ATSC AC-3
        }
        out.streams.push_back(st);
        at = infoEnd;
    }
    return true;
}

// The listing's walk: every program the PAT names and every version of its
// map, whether or not the walker follows it (a map the walker does not
// follow reaches us as a packet of another PID); and, with `offsets`, the PES
// starts of the streams that the reader indexes: the PAT's first program,
// the first video and the first audio stream of its latest map.
struct ListingConsumer : ts188::WalkConsumer {
    FileWalk& w;
    bool offsets;
    bool progress;
    int64_t total;
    bool havePat = false;
    const ts188::StreamWalker* walker = nullptr;  // which map PID it follows
    std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();

    ListingConsumer(FileWalk& walk, bool withOffsets, bool showProgress, int64_t size)
        : w(walk), offsets(withOffsets), progress(showProgress), total(size) {}

    bool KeepWalking(int64_t offset) {
        if (progress && total > 0 && offset > 0 && (offset & 0xFFFFF) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - last > std::chrono::milliseconds(200)) {
                std::fprintf(stderr, "\rlisting streams: %3d%%",
                             static_cast<int>(offset * 100 / total));
                last = now;
            }
        }
        return true;
    }
    bool OnPat(const ts188::TableSection& section, uint32_t pmtPid) {
        // The walker's choice is the reader's: its first PAT that names a
        // program, the first program in loop order.
        if (pmtPid != 0 && w.pmtPid == 0) {
            w.pmtPid = pmtPid;
            if (const auto program = ts188::ParsePatProgram(section.bytes))
                w.programNumber = program->number;
        }
        if (havePat) return true;
        w.programs = ParsePrograms(section.bytes);
        havePat = !w.programs.empty();
        return true;
    }
    void TakeMap(uint32_t pid, ts188::ByteSpan bytes) {
        ListedProgram map;
        if (!ParseMap(bytes, map)) return;
        // The latest entry of that program: filled if still empty, else a new
        // version goes after it.
        size_t at = w.programs.size();
        for (size_t i = 0; i < w.programs.size(); ++i)
            if (w.programs[i].pmtPid == pid && w.programs[i].number == map.number) at = i;
        if (at == w.programs.size()) return;  // a map the PAT does not name
        ListedProgram& latest = w.programs[at];
        if (latest.version == map.version) return;
        const bool first = latest.number == w.programNumber && latest.pmtPid == w.pmtPid;
        map.pmtPid = pid;
        if (first) {
            bool video = false, audio = false;
            for (ListedStream& st : map.streams) {
                if (!video && ts188::IsIndexedVideo(st.type)) {
                    video = true;
                    st.indexed = "video";
                    w.video.pid = st.pid;
                    w.video.type = st.type;
                } else if (!audio && ts188::IsIndexedAudio(st.type)) {
                    audio = true;
                    st.indexed = "audio";
                    w.audio.pid = st.pid;
                    w.audio.type = st.type;
                }
            }
            if (!video) w.video.pid = w.video.type = 0;
            if (!audio) w.audio.pid = w.audio.type = 0;
        }
        if (latest.version < 0)
            latest = map;
        else
            w.programs.insert(w.programs.begin() + static_cast<long>(at) + 1, map);
    }
    bool OnPmt(const ts188::TableSection& section) {
        TakeMap(walker->PmtPid(), section.bytes);
        return true;
    }
    bool OnEsStart(const ts188::EsPacket& es) {
        if (es.inPacket && !es.payload.empty()) {
            for (const ListedProgram& p : w.programs)
                if (p.pmtPid == es.pid) {
                    const size_t pointer = es.payload[0];
                    if (1 + pointer <= es.payload.size())
                        TakeMap(es.pid, es.payload.subspan(1 + pointer));
                    return true;
                }
        }
        if (!offsets || !es.inPacket || !ts188::ParsePesHeader(es.payload).ok) return true;
        if (es.pid == w.video.pid && w.video.pid)
            w.video.offsets.push_back(es.offset);
        else if (es.pid == w.audio.pid && w.audio.pid)
            w.audio.offsets.push_back(es.offset);
        return true;
    }
};

// Lists the programs and, when `offsets` is set, finds every PES start of
// the indexed video and audio PIDs. The walk ends quietly where the walker
// gives up on the file.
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
    consumer.walker = &walker;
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
    const FileWalk walk = Walk(path, samples, isatty(STDERR_FILENO));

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
        std::printf(" \"programs\": [");
        for (size_t i = 0; i < walk.programs.size(); ++i) {
            const ListedProgram& p = walk.programs[i];
            std::printf("%s\n  {\"program\": %u, \"pmt_pid\": %u, \"version\": %d, \"streams\": [",
                        i ? "," : "", p.number, p.pmtPid, p.version);
            for (size_t k = 0; k < p.streams.size(); ++k) {
                const ListedStream& st = p.streams[k];
                std::printf("%s\n   {\"pid\": %u, \"stream_type\": %u, \"codec\": %s, "
                            "\"language\": %s, \"indexed\": %s}",
                            k ? "," : "", st.pid, st.type,
                            JsonString(TypeName(st.type, st.descriptorCodec)).c_str(),
                            JsonString(st.language).c_str(),
                            st.indexed ? JsonString(st.indexed).c_str() : "null");
            }
            std::printf("%s]}", p.streams.empty() ? "" : "\n  ");
        }
        std::printf("%s],\n", walk.programs.empty() ? "" : "\n ");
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
        // Every program and stream; the two that the index uses are marked.
        for (const ListedProgram& p : walk.programs) {
            std::printf("program\t%u\tpmt 0x%04X\t", p.number, p.pmtPid);
            if (p.version < 0)
                std::printf("no map found\n");
            else
                std::printf("version %d\n", p.version);
            for (const ListedStream& st : p.streams)
                std::printf("\tstream\tpid 0x%04X\ttype 0x%02X\t%s\t%s%s%s\n", st.pid, st.type,
                            TypeName(st.type, st.descriptorCodec),
                            st.language.empty() ? "-" : st.language.c_str(),
                            st.indexed ? "\tindexed " : "", st.indexed ? st.indexed : "");
        }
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
