// The callback output: one block of whole packets per frame, the table and
// clock packets emitted since the previous frame in front of it.
#include <cstring>

#include "mux/ts_packet.h"
#include "mux/ts_writer.h"

namespace ts188 {

namespace {
constexpr uint32_t kVideoFrameBuffer = 4147200;  // 22,059 whole packets
constexpr uint32_t kAudioFrameBuffer = 192000;   // 1,021 whole packets
constexpr uint32_t kPendingStep = 9400;          // 50 packets
}  // namespace

bool TsWriter::InstallCallback(TsOutputCallback cb, void* user) {
    if (callback || videoPacketBuffer) return false;  // installed once only
    ByteBuffer video, audio, pending, videoDelivery, audioDelivery;
    if (!video.Allocate(kVideoFrameBuffer) || !audio.Allocate(kAudioFrameBuffer) ||
        !pending.Allocate(kPendingStep) ||
        !videoDelivery.Allocate(kPendingStep + kVideoFrameBuffer) ||
        !audioDelivery.Allocate(kPendingStep + kAudioFrameBuffer))
        return false;
    Hold<Lock> hold(callbackLock);
    videoPacketBuffer = std::move(video);
    audioPacketBuffer = std::move(audio);
    pendingTables = std::move(pending);
    videoDeliveryBuffer = std::move(videoDelivery);
    audioDeliveryBuffer = std::move(audioDelivery);
    pendingCapacity = kPendingStep;
    callbackUser = user;
    callback = cb;  // visible to the packet writers only now that the buffers exist
    return true;
}

void TsWriter::AppendPending(const uint8_t* packet) {
    Hold<Lock> hold(callbackLock);
    if (pendingLength + kPacketSize > pendingCapacity) {
        const size_t grown = size_t{pendingCapacity} + kPendingStep;
        if (!pendingTables.Grow(grown, pendingLength) ||
            !videoDeliveryBuffer.Grow(grown + videoPacketBuffer.size(), 0) ||
            !audioDeliveryBuffer.Grow(grown + audioPacketBuffer.size(), 0)) {
            writeFailed = true;  // out of memory: this table packet misses the callback
            return;
        }
        pendingCapacity = static_cast<uint32_t>(grown);
    }
    std::memcpy(pendingTables.data() + pendingLength, packet, kPacketSize);
    pendingLength += kPacketSize;
}

void TsWriter::DeliverFrame(const uint8_t* frame, uint32_t fill, ByteBuffer& delivery) {
    Hold<Lock> hold(callbackLock);
    if (pendingLength != 0) {
        std::memcpy(delivery.data(), pendingTables.data(), pendingLength);
        if (fill) std::memcpy(delivery.data() + pendingLength, frame, fill);
        callback(delivery.data(), pendingLength + fill, callbackUser);
        pendingLength = 0;
    } else {
        callback(const_cast<uint8_t*>(frame), fill, callbackUser);
    }
}

}  // namespace ts188
