#include "mux/callback_delivery.h"

#include <cstring>
#include <limits>
#include <utility>

#include "mux/ts_packet.h"

namespace ts188 {

bool CallbackDelivery::Buffers::Allocate() {
    return videoPacket.Allocate(kVideoFrameBuffer) && audioPacket.Allocate(kAudioFrameBuffer) &&
           pending.Allocate(kPendingStep) &&
           videoDelivery.Allocate(kPendingStep + kVideoFrameBuffer) &&
           audioDelivery.Allocate(kPendingStep + kAudioFrameBuffer);
}

bool CallbackDelivery::Install(TsOutputCallback cb, void* user, Buffers& buffers) {
    if (callback || videoPacketBuffer) return false;  // installed once only
    videoPacketBuffer = std::move(buffers.videoPacket);
    audioPacketBuffer = std::move(buffers.audioPacket);
    pendingTables = std::move(buffers.pending);
    videoDeliveryBuffer = std::move(buffers.videoDelivery);
    audioDeliveryBuffer = std::move(buffers.audioDelivery);
    pendingCapacity = kPendingStep;
    callbackUser = user;
    callback = cb;
    return true;
}

uint8_t* CallbackDelivery::FrameBuffer(Stream stream, size_t packets, bool& noMemory) {
    if (!callback) return nullptr;
    if (stream == Stream::kAudio) return audioPacketBuffer.data();  // any audio frame fits
    const size_t bytes = packets * kPacketSize;
    if (bytes > std::numeric_limits<uint32_t>::max()) {
        noMemory = true;  // no block of the callback could carry it
        return nullptr;
    }
    if (bytes > videoPacketBuffer.size()) {
        // The delivery buffer first: a failure then leaves both consistent.
        if (!videoDeliveryBuffer.Grow(pendingCapacity + bytes, 0) ||
            !videoPacketBuffer.Grow(bytes, 0)) {
            noMemory = true;
            return nullptr;
        }
    }
    return videoPacketBuffer.data();
}

void CallbackDelivery::DeliverFrame(Stream stream, const uint8_t* frame, uint32_t fill) {
    ByteBuffer& delivery = stream == Stream::kVideo ? videoDeliveryBuffer : audioDeliveryBuffer;
    if (uint64_t{pendingLength} + fill > std::numeric_limits<uint32_t>::max()) {
        // One block would not fit the callback's 32-bit size: the pending
        // packets go first in a block of their own, order kept.
        callback(pendingTables.data(), pendingLength, callbackUser);
        pendingLength = 0;
    }
    if (pendingLength != 0) {
        std::memcpy(delivery.data(), pendingTables.data(), pendingLength);
        if (fill) std::memcpy(delivery.data() + pendingLength, frame, fill);
        callback(delivery.data(), pendingLength + fill, callbackUser);
        pendingLength = 0;
    } else {
        callback(const_cast<uint8_t*>(frame), fill, callbackUser);
    }
}

bool CallbackDelivery::AppendPending(const uint8_t* packet) {
    if (pendingLength + kPacketSize > pendingCapacity) {
        const size_t grown = size_t{pendingCapacity} + kPendingStep;
        if (!pendingTables.Grow(grown, pendingLength) ||
            !videoDeliveryBuffer.Grow(grown + videoPacketBuffer.size(), 0) ||
            !audioDeliveryBuffer.Grow(grown + audioPacketBuffer.size(), 0))
            return false;
        pendingCapacity = static_cast<uint32_t>(grown);
    }
    std::memcpy(pendingTables.data() + pendingLength, packet, kPacketSize);
    pendingLength += kPacketSize;
    return true;
}

void CallbackDelivery::Release() {
    videoPacketBuffer.Release();
    audioPacketBuffer.Release();
    pendingTables.Release();
    videoDeliveryBuffer.Release();
    audioDeliveryBuffer.Release();
}

}  // namespace ts188
