// A live encoder's H.264 elementary stream (Annex B, one slice per picture,
// as `ffmpeg ... -c:v libx264 -f h264 -` writes it) from standard input into
// a live HLS folder and a recording:
//
//   ffmpeg -re -i cam.mp4 -an -c:v libx264 -f h264 - | live_pipe_hls out 127.0.0.1:8080
//
// With --media-time the muxer's clock follows the frames' times instead of
// the wall clock, for a recorded stream piped in faster than real time.
#include <ts188.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Splits the byte stream into access units: a new one begins at a delimiter,
// parameter set or SEI, or at a slice, once the current one holds a slice.
class AccessUnits {
  public:
    // The next access unit, start codes included; false at the end of input.
    bool Next(std::vector<unsigned char>& au, bool& key) {
        au.clear();
        key = false;
        bool slice = false;
        for (;;) {
            const size_t start = FindStartCode(pos_);
            if (start == npos) return !au.empty() && TakeRest(au);
            const int type = buffer_[start + 3] & 0x1F;
            const bool begins = type == 9 || type == 7 || type == 8 || type == 6 ||
                                type == 1 || type == 5;
            if (slice && begins) {
                Consume(au, start);
                return true;
            }
            Consume(au, start + 3);
            if (type == 1 || type == 5) slice = true;
            if (type == 5) key = true;
        }
    }

  private:
    static constexpr size_t npos = static_cast<size_t>(-1);

    // The position of the next 00 00 01 at or after `from` that has a NAL
    // header byte behind it, reading more input as needed.
    size_t FindStartCode(size_t from) {
        for (;;) {
            for (size_t i = from; i + 3 < buffer_.size(); ++i)
                if (buffer_[i] == 0 && buffer_[i + 1] == 0 && buffer_[i + 2] == 1) return i;
            if (!Fill()) return npos;
        }
    }
    bool Fill() {
        unsigned char block[65536];
        const size_t n = std::fread(block, 1, sizeof block, stdin);
        buffer_.insert(buffer_.end(), block, block + n);
        return n > 0;
    }
    // Moves the bytes before `end` into the access unit.
    void Consume(std::vector<unsigned char>& au, size_t end) {
        au.insert(au.end(), buffer_.begin() + static_cast<long>(pos_),
                  buffer_.begin() + static_cast<long>(end));
        pos_ = end;
        if (pos_ > (1u << 20)) {
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(pos_));
            pos_ = 0;
        }
    }
    bool TakeRest(std::vector<unsigned char>& au) {
        Consume(au, buffer_.size());
        return true;
    }

    std::vector<unsigned char> buffer_;
    size_t pos_ = 0;
};

int OnSegment(unsigned long sequence, const char* segmentPath, double duration,
              int startsWithKey, int isLast, const char* playlistPath, void*) {
    std::printf("segment %lu: %s, %.3f s%s%s, listed in %s\n", sequence, segmentPath, duration,
                startsWithKey ? ", starts with a key frame" : "", isLast ? ", the last" : "",
                playlistPath);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool mediaTime = false;
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--media-time") == 0)
            mediaTime = true;
        else
            args.push_back(argv[i]);
    }
    if (args.empty() || args.size() > 2) {
        std::fprintf(stderr,
                     "usage: live_pipe_hls DIR [HOST[:PORT]] [--media-time] <stream.h264\n");
        return 2;
    }
    const std::string dir = args[0];
    const char* host = args.size() > 1 ? args[1].c_str() : nullptr;  // null: this machine
    const std::string record = dir + "/rec.ts", segments = dir + "/cam.ts",
                      playlist = dir + "/live.m3u8";

    void* mux = nullptr;
    if (TsCreate(record.c_str(), segments.c_str(), playlist.c_str(), "/cam", host, &mux, nullptr,
                 nullptr, 0) < 0) {
        std::fprintf(stderr, "live_pipe_hls: cannot create the outputs in %s\n", dir.c_str());
        return 1;
    }
    TsSetType(mux, CODECTYPE_H264);
    TsSetFileSegmentDuration(mux, 2000);
    if (mediaTime) TsSetClockSource(mux, TS188_CLOCK_MEDIA_TIME);
    // Each finished segment, once the playlist lists it: where a host would
    // upload it or add it to its own index. It runs on the muxer's clock
    // thread, so it only prints.
    TsSetSegmentCallBack(mux, &OnSegment, nullptr);

    AccessUnits input;
    std::vector<unsigned char> au;
    bool key = false;
    unsigned long frames = 0;
    const double frameSeconds = 1.0 / 25;  // the encoder's rate
    while (input.Next(au, key)) {
        if (TsWriteVideo(mux, frames * frameSeconds, au.data(), au.size(), key ? 1 : 0, 0.0) < 0) {
            std::fprintf(stderr, "live_pipe_hls: frame %lu could not be written\n", frames);
            break;
        }
        ++frames;
    }
    const long finished = TsDestroy(mux);
    std::printf("live_pipe_hls: %lu frames into %s\n", frames, playlist.c_str());
    return finished < 0 ? 1 : 0;
}
