// Whether a video PES starts a key frame, judged from its elementary stream
// bytes as they arrive packet by packet: the bytes of one PES are fed in file
// order until the search is decided. The bytes of all feeds form one
// sequence, so a start code split across two packets counts; the search
// keeps a few bytes of state for that and allocates nothing.
//
// H.264: the first slice decides (IDR key, non-IDR not), unless a
// recovery-point SEI comes before it, which makes the entry key (the access
// points of open-GOP and intra-refresh streams). H.265: the first VCL NAL
// unit decides (IRAP key, the others not). MPEG-2 video: the first picture
// header decides (I picture key). Any other stream type: no key frame.
#pragma once

#include <cstdint>

#include "read/packet_view.h"

namespace ts188 {

enum class KeySearch : uint8_t { kUndecided, kKey, kNotKey };

class KeyFrameSearch {
  public:
    // At each video PES start, before its first bytes.
    void Begin(uint32_t streamType);
    // The next elementary stream bytes of the PES; once decided, the same
    // answer is returned and the bytes are not looked at.
    KeySearch Feed(ByteSpan data);
    KeySearch State() const { return state_; }
    // At the next PES start of the stream or the end of the file: 1 for a key
    // frame, 0 otherwise (an undecided search is no key frame).
    int32_t Settle() const { return state_ == KeySearch::kKey ? 1 : 0; }

  private:
    // Where the byte sequence stands.
    enum class Step : uint8_t {
        kScan,         // looking for 00 00 01
        kNalHeader,    // H.264/H.265: the byte after a start code
        kSei,          // H.264: inside an SEI NAL unit
        kCode,         // MPEG-2: the start code's value byte
        kPictureSkip,  // MPEG-2: the picture header's first byte
        kPictureType,  // MPEG-2: the byte with picture_coding_type
    };
    // Inside an SEI NAL unit: which field of the current message comes.
    enum class SeiField : uint8_t { kType, kSize, kPayload };

    // From `i` on, in the scanning step: the position after the next start
    // code, or data.size() when none completes in `data`.
    size_t ScanForStartCode(const uint8_t* d, size_t i, size_t n);
    // From `i` on, inside an SEI NAL unit: the position after the bytes
    // taken (up to the next start code, the decision or the end of `data`).
    size_t SeiBytes(const uint8_t* d, size_t i, size_t n);
    void NalHeader(uint8_t header);
    void MpegCode(uint8_t code);
    // One byte of an SEI NAL unit (emulation prevention already removed).
    void SeiByte(uint8_t b);

    uint32_t streamType_ = 0;
    KeySearch state_ = KeySearch::kUndecided;
    Step step_ = Step::kScan;
    // Zero bytes just before the current position, up to 2: a start code
    // (or an emulation prevention byte) may follow them in the next feed.
    uint8_t zeros_ = 0;
    SeiField seiField_ = SeiField::kType;
    uint32_t seiValue_ = 0;  // payloadType or payloadSize so far; saturates
    uint32_t seiLeft_ = 0;   // payload bytes still to pass
};

}  // namespace ts188
