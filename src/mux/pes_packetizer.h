// The PES packetizer of one stream: frames into PES packets split over
// transport packets, with the stream's continuity counter, the delimiter and
// parameter-set rules of H.264, and the frame count and times the summary
// packet reports. Its pure steps are testable on a byte array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "mux/ts_packet.h"

namespace ts188 {

constexpr size_t kPesHeaderSize = 14;
constexpr size_t kDelimiterSize = 6;  // 00 00 00 01 09 F

// Position of the start code that follows a picture parameter set at byte 6 of
// a non-key H.264 frame (bytes 6..p-1 are then dropped), or 0 for no drop.
uint32_t FindParameterSetDrop(const uint8_t* data, uint32_t size);

// Whether an H.264 frame begins with a start code whose NAL header byte is
// not an access unit delimiter (0x09), so a delimiter has to be inserted.
bool NeedsDelimiter(const uint8_t* data, uint32_t size);

// The five-byte PTS coding: '0010', bits 32..30, marker, 29..15, marker, 14..0, marker.
void PutPts(uint8_t* p, int64_t pts);

// The 14-byte PES header: start code, stream_id, PES_packet_length, flags, PTS.
void PutPesHeader(uint8_t* p, uint8_t streamId, uint16_t pesPacketLength, int64_t pts);

// Upper bound of the transport packets one frame of `size` bytes needs.
inline size_t MaxPacketsForFrame(size_t size) { return size / 184 + 3; }

namespace detail {

// The PID bytes of a stream's packets.
struct PesRoute {
    uint8_t firstByte1;  // payload_unit_start_indicator 1, PID 12..8
    uint8_t byte1;       // PID 12..8
    uint8_t byte2;       // PID 7..0
};

// Splits one PES packet over transport packets and hands each to `emit`.
// `dropAt` is the position after a dropped parameter set (0: none); with
// `delimiter`, an access unit delimiter of flag byte `delimiterFlag` follows
// the PES header.
template <typename Emit>
void SplitPes(const PesRoute& s, int32_t& continuity, const uint8_t* pesHeader, const uint8_t* data, uint32_t size,
              uint32_t dropAt, bool delimiter, uint8_t delimiterFlag, Emit&& emit) {
    uint32_t remaining = dropAt ? size - (dropAt - 6) : size;
    const uint8_t* read = data;
    bool first = true;
    uint8_t packet[kPacketSize];
    while (remaining != 0) {
        // The threshold counts only the PES header; the delimiter and the
        // copied bytes 0-5 of a drop come on top of it.
        const uint32_t threshold = first ? 170 : 184;
        const bool last = remaining < threshold;
        uint32_t stuffing = last ? threshold - remaining - 1 : 0;  // adaptation_field_length
        if (first && last) {
            const uint32_t extras = (delimiter ? kDelimiterSize : 0) + (dropAt ? 6 : 0);
            const uint32_t headerEnd = (stuffing == 0 ? 5 : 5 + stuffing) + kPesHeaderSize + extras;
            // A frame too short for the delimiter arithmetic goes whole into
            // this packet, the adaptation field taking up the rest.
            if (headerEnd > kPacketSize)
                stuffing = 183 - (kPesHeaderSize + (delimiter ? kDelimiterSize : 0) + remaining);
        }
        packet[0] = kSyncByte;
        packet[1] = first ? s.firstByte1 : s.byte1;
        packet[2] = s.byte2;
        packet[3] = (last ? 0x30 : 0x10) | NextContinuity(continuity);  // adaptation_field_control
        size_t h = 4;
        if (last) {
            packet[4] = static_cast<uint8_t>(stuffing);  // adaptation_field_length
            h = 5;
            if (stuffing > 0) {
                packet[5] = 0x00;  // no flags
                std::memset(packet + 6, 0xFF, stuffing - 1);
                h = 5 + stuffing;
            }
        }
        if (first) {
            std::memcpy(packet + h, pesHeader, kPesHeaderSize);
            h += kPesHeaderSize;
            if (delimiter) {
                const uint8_t aud[kDelimiterSize] = {0, 0, 0, 1, 0x09, delimiterFlag};
                std::memcpy(packet + h, aud, kDelimiterSize);
                h += kDelimiterSize;
            }
            if (dropAt) {
                std::memcpy(packet + h, data, 6);
                h += 6;
                remaining -= 6;
                read = data + dropAt;
            }
        }
        uint32_t copy = static_cast<uint32_t>(kPacketSize - h);
        if (copy > remaining) copy = remaining;  // never past the frame
        std::memcpy(packet + h, read, copy);
        read += copy;
        remaining -= copy;
        emit(packet);
        first = false;
    }
}

}  // namespace detail

class PesPacketizer {
public:
    enum class Stream { kVideo, kAudio };

    explicit PesPacketizer(Stream stream)
        : route_(stream == Stream::kVideo ? detail::PesRoute{0x50, 0x10, 0x11}
                                          : detail::PesRoute{0x41, 0x01, 0x0F}) {}

    // One video frame whose time is final; each transport packet goes to
    // `emit(const uint8_t*)`. `h264` turns on the delimiter and drop rules.
    template <typename Emit>
    void PacketizeVideo(double seconds, const uint8_t* data, uint32_t size, int32_t key, bool h264,
                        Emit&& emit) {
        NoteFrame(seconds);
        const uint32_t dropAt = (h264 && key == 0) ? FindParameterSetDrop(data, size) : 0;
        const bool delimiter = h264 && NeedsDelimiter(data, size);
        uint8_t header[kPesHeaderSize];
        PutPesHeader(header, 0xE0, 0, To90kHz(seconds));  // video PES_packet_length 0: unbounded
        detail::SplitPes(route_, continuity_, header, data, size, dropAt, delimiter,
                         key ? 0x10 : 0x30, emit);
    }

    // One audio frame (at most 65527 bytes) whose time is final.
    template <typename Emit>
    void PacketizeAudio(double seconds, const uint8_t* data, uint32_t size, Emit&& emit) {
        NoteFrame(seconds);
        uint8_t header[kPesHeaderSize];
        PutPesHeader(header, 0xC0, static_cast<uint16_t>(size + 8), To90kHz(seconds));
        detail::SplitPes(route_, continuity_, header, data, size, 0, false, 0, emit);
    }

    // The next continuity counter value (0 to 15).
    int32_t Continuity() const { return continuity_; }
    uint64_t FrameCount() const { return frameCount_; }
    double StartTime() const { return startTime_; }  // of the first frame; 0 before it
    double EndTime() const { return endTime_; }      // of the latest frame
    double Span() const { return endTime_ - startTime_; }

private:
    void NoteFrame(double seconds) {
        if (startPending_) {
            startTime_ = seconds;
            startPending_ = false;
        }
        ++frameCount_;
        endTime_ = seconds;
    }

    detail::PesRoute route_;
    int32_t continuity_ = 0;
    bool startPending_ = true;
    double startTime_ = 0.0;
    double endTime_ = 0.0;
    uint64_t frameCount_ = 0;  // a long run passes 2^31 frames
};

}  // namespace ts188
