#include "read/key_frame_search.h"

#include <algorithm>
#include <cstring>

#include "read/key_frame_detect.h"

namespace ts188 {

namespace {

constexpr uint32_t kStreamTypeH265 = 0x24;

constexpr uint8_t kH264NonIdrSlice = 1;
constexpr uint8_t kH264IdrSlice = 5;
constexpr uint8_t kH264Sei = 6;
constexpr uint32_t kRecoveryPoint = 6;  // SEI payloadType
constexpr uint8_t kH265FirstIrap = 16;  // BLA_W_LP
constexpr uint8_t kH265LastIrap = 23;   // RSV_IRAP_VCL23
constexpr uint8_t kMpeg2PictureStart = 0x00;
constexpr uint8_t kMpeg2IPicture = 1;

// payloadType and payloadSize are sums of bytes; a damaged stream must not
// wrap them.
constexpr uint32_t kSeiValueCap = 1u << 24;
uint32_t AddCapped(uint32_t value, uint8_t b) {
    const uint32_t sum = value + b;
    return sum > kSeiValueCap ? kSeiValueCap : sum;
}

}  // namespace

void KeyFrameSearch::Begin(uint32_t streamType) {
    streamType_ = streamType;
    const bool known = streamType == kStreamTypeH264 || streamType == kStreamTypeH265 ||
                       streamType == kStreamTypeMpeg2Video;
    // Nothing to look for in other streams: decided before the first byte.
    state_ = known ? KeySearch::kUndecided : KeySearch::kNotKey;
    step_ = Step::kScan;
    zeros_ = 0;
    seiField_ = SeiField::kType;
    seiValue_ = 0;
    seiLeft_ = 0;
}

KeySearch KeyFrameSearch::Feed(ByteSpan data) {
    const uint8_t* d = data.data();
    const size_t n = data.size();
    size_t i = 0;
    while (i < n && state_ == KeySearch::kUndecided) {
        switch (step_) {
            case Step::kScan:
                i = ScanForStartCode(d, i, n);
                break;
            case Step::kNalHeader:
                NalHeader(d[i++]);
                break;
            case Step::kSei:
                i = SeiBytes(d, i, n);
                break;
            case Step::kCode:
                MpegCode(d[i++]);
                break;
            case Step::kPictureSkip:
                ++i;  // temporal_reference, high bits
                step_ = Step::kPictureType;
                break;
            case Step::kPictureType:
                // picture_coding_type: bits 5..3 of the second byte after the code
                state_ = ((d[i++] >> 3) & 0x07) == kMpeg2IPicture ? KeySearch::kKey
                                                                    : KeySearch::kNotKey;
                break;
        }
    }
    return state_;
}

size_t KeyFrameSearch::ScanForStartCode(const uint8_t* d, size_t i, size_t n) {
    const Step found = streamType_ == kStreamTypeMpeg2Video ? Step::kCode : Step::kNalHeader;
    // Zeros that the previous feed ended in: byte by byte until they are
    // done with.
    while (zeros_ > 0 && i < n) {
        const uint8_t b = d[i++];
        if (b == 0) {
            zeros_ = 2;  // a second (or further) zero
        } else if (b == 1 && zeros_ >= 2) {
            zeros_ = 0;
            step_ = found;
            return i;
        } else {
            zeros_ = 0;
        }
    }
    // Within this feed: a byte above 1 at i + 2 rules out a start code at i,
    // i + 1 and i + 2.
    size_t from = i;  // bytes before it are no part of a start code
    while (i + 3 <= n) {
        const uint8_t third = d[i + 2];
        if (third > 1) {
            i += 3;
        } else if (third == 1 && d[i + 1] == 0 && d[i] == 0) {
            i += 3;
            // The header byte in this feed too: most NAL units decide
            // nothing and the scan goes on right here.
            if (found != Step::kNalHeader || i == n) {
                step_ = found;
                return i;
            }
            NalHeader(d[i++]);
            if (step_ != Step::kScan || state_ != KeySearch::kUndecided) return i;
            from = i;
        } else {
            ++i;
        }
    }
    // Fewer than three bytes left, none of them ending a start code: the
    // zeros they end in may begin one in the next feed.
    if (n > from && d[n - 1] == 0) zeros_ = (n - 1 > from && d[n - 2] == 0) ? 2 : 1;
    return n;
}

size_t KeyFrameSearch::SeiBytes(const uint8_t* d, size_t i, size_t n) {
    // The raw bytes still end the NAL unit at the next start code; the
    // message fields are read with the emulation prevention bytes (00 00 03)
    // taken out, so payloadSize counts what the encoder counted.
    while (i < n && state_ == KeySearch::kUndecided) {
        // Inside a payload, a run of bytes other than zero holds no start
        // code and no emulation prevention byte: passed over at once (an
        // encoder's version string makes most of a key frame's SEI).
        if (seiField_ == SeiField::kPayload && zeros_ == 0) {
            const size_t most = std::min<size_t>(n - i, seiLeft_);
            const void* zero = std::memchr(d + i, 0, most);
            const size_t run =
                zero ? static_cast<size_t>(static_cast<const uint8_t*>(zero) - (d + i)) : most;
            if (run > 0) {
                i += run;
                seiLeft_ -= static_cast<uint32_t>(run);
                if (seiLeft_ == 0) seiField_ = SeiField::kType;
                continue;
            }
        }
        const uint8_t b = d[i++];
        if (zeros_ >= 2 && b == 0x01) {
            zeros_ = 0;
            step_ = Step::kNalHeader;
            break;
        }
        if (zeros_ >= 2 && b == 0x03) {
            zeros_ = 0;
            continue;
        }
        zeros_ = b != 0 ? 0 : static_cast<uint8_t>(zeros_ < 2 ? zeros_ + 1 : 2);
        SeiByte(b);
    }
    return i;
}

void KeyFrameSearch::NalHeader(uint8_t header) {
    zeros_ = 0;  // the header byte is no part of the next start code
    step_ = Step::kScan;
    if (streamType_ == kStreamTypeH265) {
        const uint8_t type = (header >> 1) & 0x3F;
        if (type >= kH265FirstIrap && type <= kH265LastIrap) {
            state_ = KeySearch::kKey;
        } else if (type < kH265FirstIrap) {
            state_ = KeySearch::kNotKey;
        }
        // parameter sets, delimiter, SEI and the rest: search on
        return;
    }
    const uint8_t type = header & 0x1F;
    if (type == kH264IdrSlice) {
        state_ = KeySearch::kKey;
    } else if (type == kH264NonIdrSlice) {
        state_ = KeySearch::kNotKey;
    } else if (type == kH264Sei) {
        step_ = Step::kSei;
        seiField_ = SeiField::kType;
        seiValue_ = 0;
    }
}

void KeyFrameSearch::MpegCode(uint8_t code) {
    // Any other start code is passed over with its value byte.
    zeros_ = 0;
    step_ = code == kMpeg2PictureStart ? Step::kPictureSkip : Step::kScan;
}

// sei_message(): payloadType and payloadSize, each a run of 0xFF bytes (255
// each) plus a last byte, then payloadSize bytes. The rbsp trailing bits and
// the zeros before the next start code read as messages of other types,
// which decide nothing.
void KeyFrameSearch::SeiByte(uint8_t b) {
    switch (seiField_) {
        case SeiField::kType:
            seiValue_ = AddCapped(seiValue_, b);
            if (b == 0xFF) return;
            if (seiValue_ == kRecoveryPoint) {
                state_ = KeySearch::kKey;
                return;
            }
            seiField_ = SeiField::kSize;
            seiValue_ = 0;
            return;
        case SeiField::kSize:
            seiValue_ = AddCapped(seiValue_, b);
            if (b == 0xFF) return;
            seiLeft_ = seiValue_;
            seiValue_ = 0;
            seiField_ = seiLeft_ > 0 ? SeiField::kPayload : SeiField::kType;
            return;
        case SeiField::kPayload:
            if (--seiLeft_ == 0) seiField_ = SeiField::kType;
            return;
    }
}

}  // namespace ts188
