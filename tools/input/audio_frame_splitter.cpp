/*
 * Finds the length, duration in samples and sample rate of the frame at the start of a buffer from
 * its header alone. Both splitters first test the sync bits, then refuse reserved or unusable
 * field values, then compute the frame length and leave it to a shared helper to decide between a
 * frame, a request for more bytes and an error. They keep no state between calls, so a call
 * repeated with a longer buffer parses the header afresh.
 */
#include "audio_frame_splitter.h"

namespace ts188cli {

namespace {

// Indexed by the 4-bit rate index; 13 to 15 have no entry and must be refused before the lookup.
constexpr uint32_t kAdtsSampleRates[13] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                           22050, 16000, 12000, 11025, 8000,  7350};
constexpr uint32_t kAacSamplesPerBlock = 1024;

// Bitrates in kbit/s by [MPEG-1 ? 0 : 1][layer I, II, III][bitrate_index].
constexpr uint16_t kMpegBitrates[2][3][15] = {
    {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
     {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
     {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
    {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
     {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
// MPEG-2 halves these rates and MPEG-2.5 quarters them, so 44100 becomes 22050 or 11025.
constexpr uint32_t kMpeg1SampleRates[3] = {44100, 48000, 32000};

// A header that can't be read whole: more bytes, or an error at the end.
SplitResult ShortHeader(bool final, const char* what) {
    return final ? SplitResult::Error(what, 0) : SplitResult::NeedMore();
}

// A frame is returned only when all its bytes are in the buffer; a partial one asks for more
// input, or is an error once the input has ended.
SplitResult ShortFrame(size_t size, size_t frameLength, bool final) {
    if (size >= frameLength) return SplitResult::Frame(frameLength, true);
    return final ? SplitResult::Error("last frame cut off at the end of the input", 0)
                 : SplitResult::NeedMore();
}

}  // namespace

SplitResult SplitAdts(const uint8_t* d, size_t size, bool final) {
    if (size == 0) return final ? SplitResult::End() : SplitResult::NeedMore();
    if (size < 2 && !final) return SplitResult::NeedMore();
    if (size < 2 || d[0] != 0xFF || (d[1] & 0xF0) != 0xF0) {
        return SplitResult::Error("no ADTS sync word (FFF)", 0);
    }
    // In ADTS these two bits are always 0, while MPEG audio uses them for a nonzero layer, so this
    // tells the two formats apart when the sync bits match both.
    if ((d[1] & 0x06) != 0) return SplitResult::Error("ADTS header with a layer other than 0", 0);
    if (size < 7) return ShortHeader(final, "ADTS header cut off at the end of the input");
    const bool crcPresent = (d[1] & 0x01) == 0;  // protection_absent 0
    const size_t headerLength = crcPresent ? 9 : 7;
    const int rateIndex = (d[2] >> 2) & 0x0F;  // sampling_frequency_index
    if (rateIndex > 12) return SplitResult::Error("invalid ADTS sampling_frequency_index", 0);
    // The 13-bit length spans three bytes and counts the header too. With the low bits of d[3] 0,
    // d[4] 0x2E and d[5] 0xE0 it is 46 * 8 + 7 = 375 bytes.
    const size_t frameLength =
        (static_cast<size_t>(d[3] & 0x03) << 11) | (static_cast<size_t>(d[4]) << 3) | (d[5] >> 5);
    // A length of 0 would otherwise yield an empty frame, and a caller that steps by frame length
    // would never advance.
    if (frameLength < headerLength) {
        return SplitResult::Error("ADTS frame_length shorter than its header", 0);
    }
    // The field holds the block count less one: 0 gives 1024 samples, 3 gives 4096.
    const uint32_t blocks = (d[6] & 0x03) + 1u;  // number_of_raw_data_blocks_in_frame + 1
    SplitResult r = ShortFrame(size, frameLength, final);
    if (r.status == SplitStatus::kFrame) {
        r.samples = blocks * kAacSamplesPerBlock;
        r.sampleRate = kAdtsSampleRates[rateIndex];
    }
    return r;
}

SplitResult SplitMpegAudio(const uint8_t* d, size_t size, bool final) {
    if (size == 0) return final ? SplitResult::End() : SplitResult::NeedMore();
    if (size < 2 && !final) return SplitResult::NeedMore();
    if (size < 2 || d[0] != 0xFF || (d[1] & 0xE0) != 0xE0) {
        return SplitResult::Error("no MPEG audio frame sync (FFE)", 0);
    }
    const int version = (d[1] >> 3) & 0x03;    // 0 MPEG-2.5, 1 reserved, 2 MPEG-2, 3 MPEG-1
    const int layerBits = (d[1] >> 1) & 0x03;  // 1 layer III, 2 layer II, 3 layer I
    if (version == 1) return SplitResult::Error("reserved MPEG audio version", 0);
    if (layerBits == 0) return SplitResult::Error("reserved MPEG audio layer", 0);
    // The first two bytes have been judged by now, so data that is not MPEG audio is refused
    // without waiting for a whole header.
    if (size < 4) return ShortHeader(final, "MPEG audio header cut off at the end of the input");
    const int bitrateIndex = d[2] >> 4;
    const int rateIndex = (d[2] >> 2) & 0x03;
    const uint32_t padding = (d[2] >> 1) & 0x01;
    if (bitrateIndex == 0) return SplitResult::Error("free-format MPEG audio is not supported", 0);
    if (bitrateIndex == 15) return SplitResult::Error("invalid MPEG audio bitrate_index", 0);
    if (rateIndex == 3) return SplitResult::Error("invalid MPEG audio sampling_frequency", 0);

    const bool mpeg1 = version == 3;
    const int layer = 4 - layerBits;  // 1, 2 or 3
    // Index 15 has been refused above, which keeps the lookup inside the 15 columns; the layer is
    // shifted to start at 0.
    const uint32_t bitrate = kMpegBitrates[mpeg1 ? 0 : 1][layer - 1][bitrateIndex] * 1000u;
    uint32_t sampleRate = kMpeg1SampleRates[rateIndex];
    if (version == 2) sampleRate /= 2;
    if (version == 0) sampleRate /= 4;

    size_t frameLength;
    uint32_t samples;
    if (layer == 1) {
        frameLength = (12 * bitrate / sampleRate + padding) * 4;
        samples = 384;
    } else if (layer == 2 || mpeg1) {
        // For example 128 kbit/s at 44100 Hz: 18432000 / 44100 rounds down to 417 bytes, and the
        // padding bit makes it 418.
        frameLength = 144 * bitrate / sampleRate + padding;
        samples = 1152;
    } else {  // layer III of MPEG-2 and 2.5: half the samples
        frameLength = 72 * bitrate / sampleRate + padding;
        samples = 576;
    }
    if (frameLength < 4) return SplitResult::Error("MPEG audio frame shorter than its header", 0);
    SplitResult r = ShortFrame(size, frameLength, final);
    if (r.status == SplitStatus::kFrame) {
        r.samples = samples;
        r.sampleRate = sampleRate;
    }
    return r;
}

// A buffer shorter than 10 bytes also gives 0, so the caller has to supply the full tag header
// before it can take 0 to mean no tag.
size_t Id3v2TagSize(const uint8_t* d, size_t size) {
    if (size < 10 || d[0] != 'I' || d[1] != 'D' || d[2] != '3') return 0;
    // The size is four 7-bit bytes; a set top bit means this is no tag.
    if ((d[6] | d[7] | d[8] | d[9]) & 0x80) return 0;
    // Each byte adds 7 bits: 00 00 02 01 is 2 * 128 + 1 = 257. The stored size leaves out the
    // 10-byte header and the optional footer, so the result is 267, or 277 with a footer.
    const size_t body = (static_cast<size_t>(d[6]) << 21) | (static_cast<size_t>(d[7]) << 14) |
                        (static_cast<size_t>(d[8]) << 7) | d[9];
    const bool footer = (d[5] & 0x10) != 0;
    return 10 + body + (footer ? 10 : 0);
}

}  // namespace ts188cli
