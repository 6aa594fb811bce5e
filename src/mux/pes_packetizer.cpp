#include "mux/pes_packetizer.h"

#include <cstring>

#include "mux/ts_packet.h"
#include "mux/ts_writer.h"

namespace ts188 {

namespace {

constexpr uint8_t kNalDelimiter = 0x09;
constexpr uint8_t kNalPictureParameterSet = 8;

// What differs between the video and the audio stream of the packetizer.
struct PesStream {
    uint8_t firstByte1;  // payload_unit_start_indicator 1, PID 12..8
    uint8_t byte1;       // PID 12..8
    uint8_t byte2;       // PID 7..0
    int32_t& continuity;
};

bool StartCodeAt(const uint8_t* d, uint32_t p) {
    return d[p] == 0 && d[p + 1] == 0 && (d[p + 2] == 1 || (d[p + 2] == 0 && d[p + 3] == 1));
}

}  // namespace

uint32_t FindParameterSetDrop(const uint8_t* d, uint32_t size) {
    if (size < 11) return 0;
    if (!(d[6] == 0 && d[7] == 0 && d[8] == 0 && d[9] == 1)) return 0;
    if ((d[10] & 0x1F) != kNalPictureParameterSet) return 0;
    for (uint32_t p = 11; size - p >= 4; ++p) {
        if (StartCodeAt(d, p)) return p;
    }
    return 0;  // no slice after the parameter set: keep everything
}

bool NeedsDelimiter(const uint8_t* d, uint32_t size) {
    if (size < 4 || d[0] != 0 || d[1] != 0) return false;
    if (d[2] == 1) return d[3] != kNalDelimiter;
    if (size < 5) return false;
    return d[2] == 0 && d[3] == 1 && d[4] != kNalDelimiter;
}

void PutPts(uint8_t* p, int64_t value) {
    const uint64_t pts = static_cast<uint64_t>(value) & 0x1FFFFFFFFull;
    p[0] = static_cast<uint8_t>(0x21 | ((pts >> 29) & 0x0E));  // '0010', PTS 32..30, marker
    p[1] = static_cast<uint8_t>(pts >> 22);                    // PTS 29..22
    p[2] = static_cast<uint8_t>(((pts >> 14) & 0xFE) | 1);     // PTS 21..15, marker
    p[3] = static_cast<uint8_t>(pts >> 7);                     // PTS 14..7
    p[4] = static_cast<uint8_t>(((pts << 1) & 0xFE) | 1);      // PTS 6..0, marker
}

void PutPesHeader(uint8_t* p, uint8_t streamId, uint16_t pesPacketLength, int64_t pts) {
    p[0] = 0x00;  // packet_start_code_prefix
    p[1] = 0x00;
    p[2] = 0x01;
    p[3] = streamId;
    Put16(p + 4, pesPacketLength);  // PES_packet_length
    p[6] = 0x81;  // '10', scrambling 00, priority 0, alignment 0, copyright 0, original_or_copy 1
    p[7] = 0x80;  // PTS_DTS_flags '10', no other optional field
    p[8] = 0x05;  // PES_header_data_length
    PutPts(p + 9, pts);
}

namespace {

// Splits one PES packet over transport packets and hands each to `emit`.
// `dropAt` is the position after a dropped parameter set (0: none); with
// `delimiter`, an access unit delimiter of flag byte `delimiterFlag` follows
// the PES header.
template <typename Emit>
void SplitPes(PesStream s, const uint8_t* pesHeader, const uint8_t* data, uint32_t size,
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
        packet[3] = (last ? 0x30 : 0x10) | NextContinuity(s.continuity);  // adaptation_field_control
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
                const uint8_t aud[kDelimiterSize] = {0, 0, 0, 1, kNalDelimiter, delimiterFlag};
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

}  // namespace

bool TsWriter::ReserveVideoFrame(size_t packets) {
    const size_t bytes = packets * kPacketSize;
    if (bytes <= videoPacketBuffer.size()) return true;
    // The delivery buffer first: a failure then leaves both consistent.
    Hold<Lock> hold(callbackLock);
    if (!videoDeliveryBuffer.Grow(pendingCapacity + bytes, 0)) return false;
    return videoPacketBuffer.Grow(bytes, 0);
}

namespace {

// Step 1 of both operations: first time, frame count, last time.
void NoteFrame(bool& startPending, double& startTime, double& endTime, int32_t& count,
               double seconds) {
    if (startPending) {
        startTime = seconds;
        startPending = false;
    }
    ++count;
    endTime = seconds;
}

}  // namespace

// Where each packet of one frame goes: the recording (one write per frame),
// the callback's frame buffer when there is one, the current segment file.
struct TsWriter::FrameOutputs {
    TsWriter& writer;
    PacketBatch& batch;
    uint8_t* frameBuffer;  // null: no callback copy
    uint32_t fill = 0;

    void operator()(const uint8_t* packet) {
        if (writer.recordFile && !batch.Add(writer.recordFile, packet)) writer.writeFailed = true;
        if (frameBuffer) {
            std::memcpy(frameBuffer + fill, packet, kPacketSize);
            fill += kPacketSize;
        }
        writer.WriteToSegment(packet);
    }

    void End(ByteBuffer& delivery) {
        if (writer.recordFile && !batch.Flush(writer.recordFile)) writer.writeFailed = true;
        if (frameBuffer) writer.DeliverFrame(frameBuffer, fill, delivery);
    }
};

void TsWriter::WriteVideoPes(double seconds, const uint8_t* data, uint32_t size, int32_t key) {
    NoteFrame(videoStartPending, videoStartTime, videoEndTime, videoFrameCount, seconds);
    const bool h264 = videoCodec == CODECTYPE_H264;
    const uint32_t dropAt = (h264 && key == 0) ? FindParameterSetDrop(data, size) : 0;
    const bool delimiter = h264 && NeedsDelimiter(data, size);
    const bool deliver = callback != nullptr;
    const bool copyOut = deliver && ReserveVideoFrame(MaxPacketsForFrame(size));
    if (deliver && !copyOut) writeFailed = true;  // no memory for the callback copy

    uint8_t header[kPesHeaderSize];
    PutPesHeader(header, 0xE0, 0, To90kHz(seconds));  // video PES_packet_length 0: unbounded
    FrameOutputs out{*this, videoBatch, copyOut ? videoPacketBuffer.data() : nullptr};
    SplitPes(PesStream{0x50, 0x10, 0x11, videoCc}, header, data, size, dropAt, delimiter,
             key ? 0x10 : 0x30, out);
    out.End(videoDeliveryBuffer);
}

void TsWriter::WriteAudioPes(double seconds, const uint8_t* data, uint32_t size) {
    NoteFrame(audioStartPending, audioStartTime, audioEndTime, audioFrameCount, seconds);
    uint8_t header[kPesHeaderSize];
    PutPesHeader(header, 0xC0, static_cast<uint16_t>(size + 8), To90kHz(seconds));
    FrameOutputs out{*this, audioBatch, callback ? audioPacketBuffer.data() : nullptr};
    SplitPes(PesStream{0x41, 0x01, 0x0F, audioCc}, header, data, size, 0, false, 0, out);
    out.End(audioDeliveryBuffer);
}

}  // namespace ts188
