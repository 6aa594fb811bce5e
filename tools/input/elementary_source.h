// Frames of one elementary stream file with their times: video frames timed
// by a frame rate, audio frames by the samples in their headers.
#pragma once

#include <cstdint>
#include <string>

#include "block_reader.h"
#include "frame_split.h"

namespace ts188cli {

enum class StreamFormat { kH264, kHevc, kMpeg2Video, kAdts, kMpegAudio };

struct Frame {
    uint8_t* data = nullptr;  // valid until the next call of Next()
    uint32_t size = 0;
    bool key = false;
    double time = 0.0;      // seconds from the first frame
    double duration = 0.0;  // seconds
    uint64_t offset = 0;    // in the file
};

class ElementaryStreamSource {
  public:
    explicit ElementaryStreamSource(size_t maxFrame = BlockReader::kDefaultMaxWindow,
                                    size_t blockSize = BlockReader::kBlockSize)
        : reader_(maxFrame, blockSize) {}

    // `fps` times the frames of a video format; audio ignores it.
    bool Open(const std::string& path, StreamFormat format, double fps);

    // The next frame. False at the end of the input (error() empty) or on
    // malformed input or a read error (error() says what and where).
    bool Next(Frame& frame);

    const std::string& error() const { return error_; }
    uint64_t frames() const { return count_; }

  private:
    bool Fail(const std::string& what);
    bool SkipPrefix();

    BlockReader reader_;
    std::string path_;
    StreamFormat format_ = StreamFormat::kH264;
    SplitFunction split_ = nullptr;
    double fps_ = 25.0;
    size_t pending_ = 0;  // size of the frame handed out last
    bool started_ = false;
    uint64_t count_ = 0;
    // Audio clock: seconds up to the last rate change plus samples since.
    double bankedSeconds_ = 0.0;
    uint64_t samplesAtRate_ = 0;
    uint32_t rate_ = 0;
    std::string error_;
};

}  // namespace ts188cli
