/*
 * Turns the bytes of one stream file into timed frames: the splitter chosen in Open finds where
 * the frame at the front of the reader's window ends, and Next adds its time, key flag and file
 * offset. Open has to come first because it sets the splitter. A frame is a pointer into the
 * window, so its bytes are released only when the following frame is asked for. Once an error text
 * is set, Next returns false without reading on.
 */
#include "elementary_source.h"

#include "annexb_splitter.h"
#include "audio_frame_splitter.h"
#include "mpeg2_splitter.h"

namespace ts188cli {

namespace {
bool IsVideo(StreamFormat f) {
    return f == StreamFormat::kH264 || f == StreamFormat::kHevc || f == StreamFormat::kMpeg2Video;
}
}  // namespace

bool ElementaryStreamSource::Open(const std::string& path, StreamFormat format, double fps) {
    path_ = path;
    format_ = format;
    fps_ = fps;
    switch (format) {
        case StreamFormat::kH264:
            split_ = SplitH264;
            break;
        case StreamFormat::kHevc:
            split_ = SplitHevc;
            break;
        case StreamFormat::kMpeg2Video:
            split_ = SplitMpeg2Video;
            break;
        case StreamFormat::kAdts:
            split_ = SplitAdts;
            break;
        case StreamFormat::kMpegAudio:
            split_ = SplitMpegAudio;
            break;
    }
    std::string error;
    if (!reader_.Open(path, error)) return Fail(error);
    return true;
}

bool ElementaryStreamSource::Fail(const std::string& what) {
    error_ = path_ + ": " + what;
    return false;
}

// Drops what may precede the first frame: leading zero bytes of a video
// stream (keeping a four-byte start code whole), an ID3v2 tag of audio.
bool ElementaryStreamSource::SkipPrefix() {
    std::string error;
    // An ID3v2 header takes ten bytes, so it is whole in the window after this loop. A shorter
    // file leaves through eof and goes on with what it has.
    while (reader_.available() < 16 && !reader_.eof()) {
        if (!reader_.ReadMore(error)) return Fail(error);
    }
    if (IsVideo(format_)) {
        // MPEG-2 start codes are three bytes; H.264/H.265 ones may be four.
        const size_t keep = format_ == StreamFormat::kMpeg2Video ? 2 : 3;
        for (;;) {
            const uint8_t* d = reader_.data();
            size_t zeros = 0;
            while (zeros < reader_.available() && d[zeros] == 0) ++zeros;
            if (zeros < reader_.available() || reader_.eof()) {
                // Five zeros before the 01 of an H.264 stream: keep is 3, two are dropped and the
                // window begins 00 00 00 01. For MPEG-2 three are dropped, as its splitter accepts
                // only 00 00 01 at offset 0.
                if (zeros > keep) reader_.Consume(zeros - keep);
                return true;
            }
            // A window of zeros only: look further, keeping the zeros that
            // may belong to the first start code.
            if (zeros > keep) reader_.Consume(zeros - keep);
            if (!reader_.ReadMore(error)) return Fail(error);
        }
    }
    // A size beyond the window is fine: Consume skips the rest on later reads, so a large tag need
    // not fit in the buffer.
    reader_.Consume(Id3v2TagSize(reader_.data(), reader_.available()));
    return true;
}

bool ElementaryStreamSource::Next(Frame& frame) {
    if (!error_.empty()) return false;
    if (!started_) {
        started_ = true;
        if (!SkipPrefix()) return false;
    }
    // The last frame is dropped only now, because the caller could use its bytes until this call.
    // Clearing pending_ at once keeps a further call after the end from dropping them twice.
    reader_.Consume(pending_);
    pending_ = 0;
    std::string error;
    for (;;) {
        const SplitResult r = split_(reader_.data(), reader_.available(), reader_.eof());
        switch (r.status) {
            case SplitStatus::kNeedMore:
                if (reader_.eof())
                    return Fail("internal error: splitter wants bytes after the end");
                // Reading may grow the buffer, so the loop fetches data() afresh and the splitter
                // looks again from the start of the frame.
                if (!reader_.ReadMore(error)) return Fail(error);
                continue;
            case SplitStatus::kEnd:
                return false;
            case SplitStatus::kError:
                return Fail(std::string(r.error) + " (byte offset " +
                            std::to_string(reader_.position() + r.errorOffset) + ", frame " +
                            std::to_string(count_) + ")");
            case SplitStatus::kFrame:
                break;
        }
        frame.data = reader_.data();
        frame.size = static_cast<uint32_t>(r.size);  // the window is far below 4 GiB
        frame.key = r.key;
        frame.offset = reader_.position();
        if (IsVideo(format_)) {
            // Computed from the count instead of adding up durations, so rounding errors don't
            // accumulate: at 25 fps frame 50 is at 2.0 s.
            frame.time = static_cast<double>(count_) / fps_;
            frame.duration = 1.0 / fps_;
        } else {
            if (r.sampleRate != rate_) {
                // At a change from 48000 to 44100 Hz after 96000 samples, 2.0 s are banked and
                // counting restarts at the new rate. Before the first frame rate_ is 0 and there
                // is nothing to bank.
                if (rate_ != 0) bankedSeconds_ += static_cast<double>(samplesAtRate_) / rate_;
                rate_ = r.sampleRate;
                samplesAtRate_ = 0;
            }
            frame.time = bankedSeconds_ + static_cast<double>(samplesAtRate_) / rate_;
            frame.duration = static_cast<double>(r.samples) / rate_;
            samplesAtRate_ += r.samples;
        }
        pending_ = r.size;
        ++count_;
        return true;
    }
}

}  // namespace ts188cli
